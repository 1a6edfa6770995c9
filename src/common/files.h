// Whole-file reads and writes. Files that must never be seen half-written, or
// that lie in a folder someone else may also write (the installation folder:
// config.ini, helper files, device answers, the unit file, status.json), go
// through writeFileAtomic / writeFileReplace, which never write through a
// symbolic link; writeFile is the plain open-and-truncate write.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>
#include <string_view>

#include "common/result.h"

namespace tesmora {

// "open /x/y: no such file or directory" — the operation, the path and the
// lower-cased system text. A missing file gives ErrorKind::NotFound; no space,
// quota, a read-only file system or an I/O error give ErrorKind::Storage.
Error osError(std::string_view op, std::string_view path, int err);

Result<std::string> readFile(const std::string& path);

// The same for a file that must not hold more than maxBytes: a larger one is
// not read, and fails with "file too large (N bytes, limit 16 MiB)" (the limit
// in MiB when it is a whole number of them, else in bytes).
Result<std::string> readFile(const std::string& path, std::size_t maxBytes);

// readFile for a file that must be a regular file of at most maxBytes: a FIFO,
// a device or a link to one is refused without blocking ("read PATH: not a
// regular file"), a longer file too ("read PATH: file too large (N bytes,
// limit M bytes)"). A missing file keeps ErrorKind::NotFound. With
// Links::Refuse a symbolic link is refused too (the open fails with ELOOP),
// for folders another account may write.
enum class Links { Follow, Refuse };
Result<std::string> readRegularFile(const std::string& path, size_t maxBytes, Links links = Links::Follow);

// Truncates (or creates) and writes the whole file with the given mode.
VoidResult writeFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Whether writeFileAtomic flushes the folder itself, or leaves that to one
// syncFolder call after several files of one folder were written.
enum class FolderSync { Now, Later };

// Replace by rename: writes a new file in the same folder (created exclusively,
// never through a link, with mode less the file-creation mask, owned by this
// process), flushes it to disk, renames it over path and flushes the folder.
// Whatever path was (a file of another owner, a link, a dangling link) is
// replaced, never written through. A crash leaves the old file or the new one.
// The temporary file has a short name of its own (see isOwnTempName), so any
// name the folder can hold can be written this way.
VoidResult writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644,
                           FolderSync sync = FolderSync::Now);

// The first half of writeFileAtomic: a new file in dir under a temporary name
// (see isOwnTempName), written and flushed; its path. The caller renames it
// into place or removes it.
Result<std::string> writeTempFile(const std::string& dir, std::string_view data, mode_t mode = 0644);

// Flushes a folder's entries (renames, new files) to disk.
VoidResult syncFolder(const std::string& dir);

// True for the names of the temporary files above (".tesmora-<hex>.tmp") and of
// the older ones (".<name>.tmp<digits>"): what a crash in the middle of a write
// leaves behind.
bool isOwnTempName(std::string_view name);

// The same without the flushes: readers see the old content or the new one,
// never a half-written file; a crash may lose the newest write.
VoidResult writeFileReplace(const std::string& path, std::string_view data, mode_t mode = 0644);

// For a file or folder this process is about to run, replace or trust (checked
// without following a final link): fails unless it is owned by this process's
// account or by root and nobody else can write it (no group or other write
// bit). Errors: "PATH is owned by another account (uid N)", "PATH can be
// written by other accounts (mode 0775)", "PATH is a symbolic link", or the
// lstat error.
VoidResult checkPrivate(const std::string& path);

// Creates the folder and its parents (mode 0755 for each one created).
VoidResult makeDirs(const std::string& path, mode_t mode = 0755);

bool pathExists(const std::string& path);

// rename(2) with the error text "rename OLD NEW: cause".
VoidResult renamePath(const std::string& from, const std::string& to);

// rename(2) that never replaces an existing file: fails with "file exists"
// when the target is taken (checked before the rename where the file system
// cannot refuse replacement itself).
VoidResult renameNoReplace(const std::string& from, const std::string& to);

// The names in dir (without "." and ".."), sorted; empty when it cannot be read.
std::vector<std::string> listFolder(const std::string& dir);

// Calls each with every name in dir (without "." and ".."), in the folder's
// order, holding none of them: for counting a folder of tens of thousands of
// names without a copy of them all. Nothing when it cannot be read.
void forEachName(const std::string& dir, const std::function<void(std::string_view)>& each);

// The text of a symbolic link ("/proc/self/exe": the running program).
Result<std::string> readLink(const std::string& path);

// Moves a file (or a symbolic link, as it is) to `to`, never over an existing
// one, also onto another file system: where rename cannot (EXDEV) the file is
// copied into a temporary name in to's folder (with its mode and its "user."
// extended attributes where that file system keeps them), flushed, renamed
// into place, the folder flushed, and only then the source removed. A failure
// at any point leaves the source where it was and nothing under `to`; a crash
// may leave a temporary file (isOwnTempName) in to's folder.
VoidResult moveFile(const std::string& from, const std::string& to);

}  // namespace tesmora

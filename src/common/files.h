// Whole-file reads and writes. Every write of a whole file goes through
// writeFile; files that must never be seen half-written (archived inputs,
// the installed executable) go through writeFileAtomic.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tesmora {

// "open /x/y: no such file or directory" — the operation, the path and the
// lower-cased system text. A missing file gives ErrorKind::NotFound.
Error osError(std::string_view op, std::string_view path, int err);

Result<std::string> readFile(const std::string& path);

// The same for a file that must not hold more than maxBytes: a larger one is
// not read, and fails with "file too large (N bytes, limit 16 MiB)" (the limit
// in MiB when it is a whole number of them, else in bytes).
Result<std::string> readFile(const std::string& path, std::size_t maxBytes);

// Truncates (or creates) and writes the whole file with the given mode.
VoidResult writeFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Writes to a temporary file in the same folder, flushes it to disk, renames it
// over path and flushes the folder. A crash leaves the old file or the new one.
VoidResult writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// The same without the flushes: readers see the old content or the new one,
// never a half-written file; a crash may lose the newest write.
VoidResult writeFileReplace(const std::string& path, std::string_view data, mode_t mode = 0644);

// Creates the folder and its parents (mode 0755 for each one created).
VoidResult makeDirs(const std::string& path, mode_t mode = 0755);

bool pathExists(const std::string& path);

// rename(2) with the error text "rename OLD NEW: cause".
VoidResult renamePath(const std::string& from, const std::string& to);

// rename(2) that never replaces an existing file: fails with "file exists"
// when the target is taken (checked before the rename where the file system
// cannot refuse replacement itself).
VoidResult renameNoReplace(const std::string& from, const std::string& to);

}  // namespace tesmora

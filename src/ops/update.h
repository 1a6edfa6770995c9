// The installation folder's executable and helper files, and the in-place
// update that a newer copy of the program performs on it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "ops/service.h"  // unitExecStart

namespace tesmora {

// The outcome of running another program file.
struct ProgramRun {
  bool ok = false;     // started and ended with exit status 0
  std::string error;   // why not: "exit status 3", "signal: killed", "start /x: ..."
  std::string output;  // standard output, when captured
};

// Runs program with the single argument arg (no shell), standard input empty,
// standard output captured or discarded, standard error discarded or (with
// withErrors) captured with it; waits for it without a time limit.
ProgramRun runProgram(const std::string& program, const std::string& arg, bool captureOutput,
                      bool withErrors = false);

// Where the update looks. Run as root, the installed unit's ExecStart names
// the program; otherwise, and when no unit is installed, the folder
// defaultDataDir() returns, with a program named "tesmora.exe" or "tesmora".
// program is "" when nothing is installed there; folder is where it looked.
struct InstallationSearch {
  std::string program;
  std::string folder;
};
InstallationSearch findInstallation();

// The installation folder and its program must belong to this account or
// root and be writable by nobody else, before anything there is run or
// replaced: "refusing the installation in DIR: <checkPrivate's reason>".
VoidResult checkInstallation(const std::string& program);

// What "<dir>/tesmora.exe version" prints, trimmed; "" when it cannot be learnt.
std::string installedVersion(const std::string& dir);

// The same for a program file, run by this process's account.
std::string programVersion(const std::string& program);

// Replaces dest with a copy of the running executable. The copy is written
// beside dest under a temporary name (mode 0755), flushed and renamed over
// dest, so a failure part-way leaves the old file intact. Refuses a dest that
// is the running executable itself. Errors: "locate self: …", the read or
// write error, "source and destination are the same file: …".
VoidResult copySelfTo(const std::string& dest);

// The running executable's bytes, read while this process may still read
// where it lies; refuses when dest is that file itself (errors as above).
Result<std::string> selfBytesFor(const std::string& dest);

// Puts program (bytes) in place of dest as copySelfTo does; a regular file
// standing at dest is kept beside it as "<dest>.previous" (replacing an
// older one).
VoidResult replaceProgram(const std::string& dest, std::string_view program);

// Where the replaced program is kept.
std::string previousProgramPath(const std::string& program);

// The helper files as written: name and text (CRLF line ends).
struct HelperFile {
  const char* name;
  std::string text;
};
std::vector<HelperFile> helperFiles();

// Writes start.bat, stop.bat, status.bat, setup.bat and README.txt into dir
// (0644). A file that cannot be written is a warning on the start-up logger.
void generateHelperScripts(const std::string& dir);

// Stops the installed service (a refused stop ends the update before anything
// is replaced), copies this program over it, rewrites the helper files,
// restarts the service and reports success only when the service manager's
// main process runs the new file. When the service cannot be controlled (no
// config.ini in the folder, no unit installed) the two service steps say so
// and only the files are replaced.
//
// Run as root on an installation of another account, the service is stopped
// and restarted by this process (root runs nothing of the owner's) and every
// file is written by a child that became the owner. Every error ends with
// what to run instead.
VoidResult updateInPlace(const std::string& program);

}  // namespace tesmora

// The installation folder's executable and helper files, and the in-place
// update that a newer copy of the program performs on it.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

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

// The installation folder and its tesmora.exe must belong to this account or
// root and be writable by nobody else, before anything there is run or
// replaced: "refusing the installation in DIR: <checkPrivate's reason>".
VoidResult checkInstallation(const std::string& dir);

// What "<dir>/tesmora.exe version" prints, trimmed; "" when it cannot be learnt.
std::string installedVersion(const std::string& dir);

// Replaces dest with a copy of the running executable. The copy is written
// beside dest under a temporary name (mode 0755), flushed and renamed over
// dest, so a failure part-way leaves the old file intact. Refuses a dest that
// is the running executable itself. Errors: "locate self: …", the read or
// write error, "source and destination are the same file: …".
VoidResult copySelfTo(const std::string& dest);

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
VoidResult updateInPlace(const std::string& dir);

}  // namespace tesmora

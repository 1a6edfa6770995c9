// The console words on the error folder: `failed` lists a day's failed files
// with whether the device may have them, `retry` moves failed files back into
// the inbox.
//
// These words may run as root in folders another account writes, so the day
// folder is opened without following a link, every name is looked at with
// lstat semantics, only plain files are moved (a rename never follows the
// name it moves), and a name with '/' or one of "." and ".." is refused.
#pragma once

#include <string>
#include <vector>

#include "common/logger.h"
#include "common/timefmt.h"
#include "config/config.h"

namespace tesmora {

// `failed [YYYY-MM-DD]`: one line per failed file of the day (today when no
// date): time, name, "sent: …", reason. Exit 0, or 1 for an argument that is
// not a date.
int listFailedWord(const Config& cfg, const std::vector<std::string>& args, TimePoint now);

// `retry NAME… | --all [YYYY-MM-DD]` with `--outcome-checked`: each named
// failed file of the day (today when no date), or every one with --all, is
// moved from the error folder into the inbox, never over a file there; its
// N.error.txt is renamed N.error.txt.retried-<YYYYMMDD-hhmmss> so the history
// stays. A file whose outcome is unknown (or whose error file does not say)
// is refused unless --outcome-checked is given. Each move is logged on log
// (when given) and on the console. Exit 0 when every file was re-queued, 1
// when one was refused or a name is not in the error folder.
int retryWord(const Config& cfg, const std::vector<std::string>& args, TimePoint now, Logger* log);

}  // namespace tesmora

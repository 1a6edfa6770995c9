// Where a file ends: the dated archive folder (with the result lines the ERP
// reads back, the device's answer and the receipt files) or the dated error
// folder (with N.error.txt giving the reason). Both create their day folder
// when missing and never write over an earlier file of the same name: that
// one is kept under a time-stamped name. Everything a filed file needs (the
// result lines, the saved answer and receipt files, the reason) is written
// before it moves; a failed write or move (a full disk, a folder that
// refuses it) leaves the file where it lies, with an error line and the last
// error of status.json (PipelineObserver::fileStuck), and answers false: the
// caller tries again later. The folders may lie on other file systems
// (moveFile).
//
// One Disposition serves every run: the set-aside and the move of one name
// happen as one step under its lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/day_folders.h"
#include "agent/outcomes.h"
#include "common/logger.h"
#include "common/shared_sync.h"
#include "common/timefmt.h"
#include "config/config.h"
#include "device/records.h"

namespace tesmora {

// What a run knows of the file it archives, to spare the looks that cannot
// find anything; the defaults know nothing, and every look is made.
struct ArchiveHints {
  // The input as the run read it, for the result lines (ArchiveMove::prepare
  // takes it only while the file still has its length).
  std::optional<std::string> input;
  // No note of its submission was ever a side file: every note was an
  // attribute on the file, and it was not recovered from an earlier start
  // (a recovered file may carry a side file from there).
  bool noSideNote = false;
  // No earlier filing of this file was cut short (none failed in this run,
  // none before a restart): side files of N in the day folder without their
  // N cannot be its own. When N is not there, its side files then go into
  // place without a look for earlier ones first; one found in the way (the
  // rename never replaces) sets every earlier one aside after all. An
  // earlier side file of a kind this filing does not write (an image),
  // alone without its N and without the earlier answer, is not looked for
  // then: the answer goes in first and is set aside last, so only a filing
  // cut short leaves one so (never a first filing), or a hand in the folder.
  bool firstFiling = false;
};

class Disposition {
 public:
  // clock picks the day folder and the set-aside stamp; outcomes hears of
  // every file filed (fileProcessed / fileFailed).
  Disposition(Logger& log, Clock clock, PipelineObserver& outcomes)
      : log_(log), clock_(std::move(clock)), outcomes_(outcomes) {}

  // True when filed; its submission note is removed then. sent: whether the
  // device may have it, for the Sent line of N.error.txt (day_folders.h has
  // the layout).
  // inPlace: no writer can hold the file (claimed under a lease), so the
  // result lines may be appended to it; else the archive is a new copy.
  bool archiveFile(const Config& cfg, const std::string& path, const InvoiceResponse& answer, bool inPlace = true,
                   ArchiveHints hints = {});
  bool moveToError(const Config& cfg, const std::string& path, const std::string& reason, SentState sent);

 private:
  // Logs line (and where the file stays), tells the outcomes; false.
  bool stuck(const std::string& name, const std::string& line, std::string_view where);

  Logger& log_;
  Clock clock_;
  PipelineObserver& outcomes_;
  std::mutex mu_;  // the set-aside of an earlier N and the move of N, as one step
  // Archives of a burst going into one day folder share its flushes.
  SharedFolderSync folderSync_;
};

}  // namespace tesmora

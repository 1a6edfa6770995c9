// Where a file ends: the dated archive folder (with the result lines the ERP
// reads back, the device's answer and the receipt files) or the dated error
// folder (with N.error.txt giving the reason). Both create their day folder
// when missing and never write over an earlier file of the same name: that
// one is kept under a time-stamped name. A failed move is logged and leaves
// the file where it lies (the processing folder), for the next start.
//
// One Disposition serves every run: the set-aside and the move of one name
// happen as one step under its lock.
#pragma once

#include <mutex>
#include <string>

#include "agent/day_folders.h"
#include "agent/outcomes.h"
#include "common/logger.h"
#include "common/shared_sync.h"
#include "common/timefmt.h"
#include "config/config.h"
#include "device/records.h"

namespace tesmora {

class Disposition {
 public:
  // clock picks the day folder and the set-aside stamp; outcomes hears of
  // every file filed (fileProcessed / fileFailed).
  Disposition(Logger& log, Clock clock, PipelineObserver& outcomes)
      : log_(log), clock_(std::move(clock)), outcomes_(outcomes) {}

  void archiveFile(const Config& cfg, const std::string& path, const InvoiceResponse& answer);
  // sent: whether the device may have it, for the Sent line of N.error.txt
  // (day_folders.h has the layout).
  void moveToError(const Config& cfg, const std::string& path, const std::string& reason, SentState sent);

 private:
  Logger& log_;
  Clock clock_;
  PipelineObserver& outcomes_;
  std::mutex mu_;  // the set-aside of an earlier N and the move of N, as one step
  // Archives of a burst going into one day folder share its flushes.
  SharedFolderSync folderSync_;
};

}  // namespace tesmora

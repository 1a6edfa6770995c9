// The status record and its file status.json (beside config.ini). The ERP's
// integrators and monitoring scripts read this file; its keys and layout are
// fixed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/day_folders.h"
#include "common/result.h"
#include "common/timefmt.h"
#include "common/version.h"

namespace tesmora {

struct Status {
  std::string Version = kVersion;
  std::string StatusWord = "initializing";  // "status"
  TimePoint StartTime{};
  std::string LastProcessed;
  TimePoint LastProcessedTime{};
  int64_t FilesProcessed = 0;
  int64_t FilesError = 0;
  int32_t CurrentlyProcessing = 0;
  std::string LastError;  // left out of the file while empty
  TimePoint ConfigLoaded{};
  std::vector<std::string> DeviceWarnings;  // left out while empty
  // The device as the scheduler last saw it: "unknown" (not contacted since
  // the start), "ready", "unreachable" or "not_ready", since when, and the
  // failure while not ready.
  std::string Device = "unknown";
  TimePoint DeviceSince{};
  std::string DeviceLastError;  // left out while empty
  int64_t FilesWaiting = 0;     // queued, or waiting for the writer, the device or a retry
  // Written at each write of the file: a monitor tells a stale file (an agent
  // killed) from a live one by this time and by whether the pid still runs.
  TimePoint UpdatedAt{};
  int64_t Pid = 0;
  // "started_at": StartTime again, under the name the other new keys use.
  // Today's inputs in the day folders, counted at each write.
  DayCounts Today;
  // "file_notifications": "available" while the inbox is watched,
  // "unavailable (<reason>)" while it is scanned instead; left out until the
  // watch was first tried.
  std::string FileNotifications;
};

// The document written to status.json: two-space indent, keys in record
// order, no trailing newline.
Result<std::string> statusToJson(const Status& status);

// The device's state word as a person reads it: "not contacted yet" for
// "unknown", the word itself otherwise.
std::string deviceStateText(const std::string& word);

// "file_notifications" for the inbox watch: "available" (reason empty) or
// "unavailable (<reason>)".
std::string fileNotificationsWord(const std::string& unavailableReason);

}  // namespace tesmora

/*
 * Turns a Status record into the text of status.json, whose keys come out in the order they are
 * assigned here because ordered_json keeps it, so moving an assignment changes the file's layout.
 */
#include "agent/status.h"

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace tesmora {

Result<std::string> statusToJson(const Status& s) {
  nlohmann::ordered_json doc;
  doc["version"] = s.Version;
  doc["status"] = s.StatusWord;
  doc["start_time"] = rfc3339Local(s.StartTime);
  doc["last_processed"] = s.LastProcessed;
  doc["last_processed_time"] = rfc3339Local(s.LastProcessedTime);
  doc["files_processed"] = s.FilesProcessed;
  doc["files_error"] = s.FilesError;
  doc["currently_processing"] = s.CurrentlyProcessing;
  if (!s.LastError.empty()) doc["last_error"] = s.LastError;
  doc["config_loaded"] = rfc3339Local(s.ConfigLoaded);
  if (!s.DeviceWarnings.empty()) doc["device_warnings"] = s.DeviceWarnings;
  // Built as an object of its own, so the device's last_error stays apart from the agent's
  // last_error at the top level.
  nlohmann::ordered_json device;
  device["state"] = s.Device;
  device["since"] = rfc3339Local(s.DeviceSince);
  if (!s.DeviceLastError.empty()) device["last_error"] = s.DeviceLastError;
  doc["device"] = device;
  doc["files_waiting"] = s.FilesWaiting;
  doc["updated_at"] = rfc3339Local(s.UpdatedAt);
  doc["pid"] = s.Pid;
  doc["started_at"] = rfc3339Local(s.StartTime);
  nlohmann::ordered_json today;
  today["date"] = s.Today.date;
  today["fiscalised"] = s.Today.fiscalised;
  today["failed"] = s.Today.failed;
  doc["today"] = today;
  if (!s.FileNotifications.empty()) doc["file_notifications"] = s.FileNotifications;
  return writeJson(doc, JsonLayout::Indented);
}

std::string deviceStateText(const std::string& word) { return word == "unknown" ? "not contacted yet" : word; }

// An empty reason means available, so a failure must come with some text: "no watches" becomes
// "unavailable (no watches)".
std::string fileNotificationsWord(const std::string& unavailableReason) {
  return unavailableReason.empty() ? "available" : "unavailable (" + unavailableReason + ")";
}

}  // namespace tesmora

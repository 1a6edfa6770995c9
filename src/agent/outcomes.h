// What the road of a file reports to its owner: how each file ended, what the
// device warned of, and the telemetry events it asks for. The Agent counts
// them, keeps status.json and sends the events; tests record them.
#pragma once

#include <string>
#include <vector>

namespace tesmora {

class PipelineObserver {
 public:
  virtual ~PipelineObserver() = default;

  // name is archived (with its answer). Reported before the closing log line.
  virtual void fileProcessed(const std::string& name) = 0;
  // name is in the error folder with reason. Reported before the log line.
  virtual void fileFailed(const std::string& name, const std::string& reason) = 0;
  // A move or a write the file's filing needs failed (a full disk, a folder on
  // a file system that refuses it): the file stays where it lies and is tried
  // again; error is the last error of status.json. Not counted as failed.
  virtual void fileStuck(const std::string& name, const std::string& error) = 0;
  // The device's warning codes from its last good status answer.
  virtual void deviceWarnings(std::vector<std::string> codes) = 0;
  // The device fiscalised a file (sent now or found by a lookup): the daily
  // heartbeat is due if not sent today.
  virtual void fiscalized(const std::string& terminalID) = 0;
  // A send failed for good: an error event with the reason.
  virtual void sendFailed(const std::string& terminalID, const std::string& reason) = 0;
};

}  // namespace tesmora

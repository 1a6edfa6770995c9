// The system-service layer: registration record, foreground run, and the five
// control words over systemd (a unit file plus systemctl).
//
// The unit folder is /etc/systemd/system unless TESMORA_UNIT_DIR names another
// (packagers and tests); systemd counts as present when /run/systemd/system
// exists or TESMORA_UNIT_DIR is set. systemctl is found on PATH.
#pragma once

#include <functional>
#include <string>

#include "common/result.h"

namespace tesmora {

struct ServiceConfig {
  std::string Name;
  std::string DisplayName;
  std::string Description;
};

ServiceConfig tesmoraService();

class ServiceManager {
 public:
  // Fails with "Config.Name field is required" when the record has no name.
  static Result<ServiceManager> create(ServiceConfig config, std::string executable);

  // Calls start, waits for SIGINT or SIGTERM, calls stop and returns.
  VoidResult runForeground(const std::function<void()>& start, const std::function<void()>& stop);

  // "start", "stop", "restart", "install", "uninstall". Every failure is
  // "Failed to <word> <display name>: <cause>".
  VoidResult control(const std::string& word);

  // The unit file text written by install.
  std::string unitFileText() const;
  std::string unitFilePath() const;

 private:
  ServiceManager(ServiceConfig config, std::string executable);
  VoidResult controlUnchecked(const std::string& word);

  ServiceConfig config_;
  std::string executable_;
};

}  // namespace tesmora

// The system-service layer: registration record, foreground run, and the five
// control words over systemd (a unit file plus systemctl).
//
// The unit folder is /etc/systemd/system unless TESMORA_UNIT_DIR names another
// (packagers and tests); systemd counts as present when /run/systemd/system
// exists or TESMORA_UNIT_DIR is set. systemctl is found on PATH.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tesmora {

struct ServiceConfig {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  // Folders the service writes (working folders, log). PrivateTmp= is left out
  // of the unit when one of them lies in /tmp or /var/tmp.
  std::vector<std::string> Folders;
};

ServiceConfig tesmoraService();

// The account the installed service runs as: the executable's owner, with
// its primary group (the file's group when the account is unknown).
struct ServiceAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;  // the account name, or the number when unknown
};
Result<ServiceAccount> serviceAccountOf(const std::string& executable);

// The installed tesmora.service whose ExecStart runs executable -- the unit
// install writes, or a package's in /usr/lib/systemd/system or
// /lib/systemd/system: what a command run by hand needs to act as the
// service does. Fields are "" when the unit does not say.
struct InstalledUnit {
  std::string path;
  std::string user;         // User=
  std::string group;        // Group=
  std::string configPath;   // ExecStart's --config PATH
  std::string stateFolder;  // /var/lib/<the first StateDirectory= name>
};
std::optional<InstalledUnit> installedUnitRunning(const std::string& executable);

// The account the service runs executable as: the installed unit's User=
// (and Group=), and without such a unit, or without User= in it, the
// executable's owner.
Result<ServiceAccount> serviceAccountRunning(const std::string& executable);

// The unit a package installed for the service (in /usr/lib/systemd/system
// or /lib/systemd/system), "" when there is none. install leaves it alone and
// writes no unit of its own beside it.
std::string packagedUnitPath();

// The words of a unit's ExecStart= command (quoted as install writes them,
// or bare; "%%" read as "%"), the program first; empty when there is none.
std::vector<std::string> unitExecWords(const std::string& unitText);
// The installed program's path: the first of those words, or "".
std::string unitExecStart(const std::string& unitText);

class ServiceManager {
 public:
  // Fails with "Config.Name field is required" when the record has no name.
  static Result<ServiceManager> create(ServiceConfig config, std::string executable);

  // Calls start, waits for SIGINT or SIGTERM, calls stop and returns.
  // start, then waits for SIGINT or SIGTERM and stops; a SIGHUP calls reload
  // and waits on.
  VoidResult runForeground(const std::function<void()>& start, const std::function<void()>& stop,
                           const std::function<void()>& reload = {});

  // "start", "stop", "restart", "install", "uninstall". Every failure is
  // "Failed to <word> <display name>: <cause>".
  //
  // install: the service runs as the account that owns the executable
  // (User=, Group=); install refuses an owner uid without an account, and a
  // program an account other than its owner can change (its mode, or a folder
  // on its path); when root owns it, also a folder or config.ini another
  // account can write. It also refuses an executable path the unit file
  // cannot hold. Nothing is written on refusal. The same unit already in place
  // is installed again; a different one is refused. With no systemd running
  // (packaging, TESMORA_UNIT_DIR) the written unit is the result: a failing
  // systemctl is reported on standard error and install succeeds.
  //
  // The unit is Type=notify with WatchdogSec= (ServiceNotify in the agent)
  // and RestartPreventExitStatus=78 (not configured: kExitNotConfigured).
  // uninstall stops the service first; a stop that fails while the service
  // is still active ends the uninstall with that error.
  VoidResult control(const std::string& word);

  // The unit file text written by install (account and hardening included),
  // or why this executable cannot be installed.
  Result<std::string> unitFileText() const;
  std::string unitFilePath() const;
  std::string unitName() const;

  // The service manager's view of the running service: whether it is active
  // and its main process id (0 when none).
  struct MainProcess {
    bool active = false;
    long pid = 0;
  };
  Result<MainProcess> mainProcess() const;

 private:
  ServiceManager(ServiceConfig config, std::string executable);
  VoidResult controlUnchecked(const std::string& word);

  ServiceConfig config_;
  std::string executable_;
};

}  // namespace tesmora

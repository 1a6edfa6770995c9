// Root acting for an installation's owner. A shop's installation (the folder
// that holds the program and its config.ini) belongs to the shop's account;
// root run on it with sudo must neither trust that account's files nor leave
// root-owned files there. So every command but the service-control words
// becomes the owner, for good, before it reads or writes anything there, and
// the update does its file work in a child that became the owner.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tesmora {

// An account to become: ids, supplementary groups, and the login's name and
// home folder (HOME, USER and LOGNAME are set to them).
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string name;
  std::string home;
};

// The account of uid (its primary group and its groups), or an error when uid
// has no account: "uid N has no account".
Result<Account> accountOf(uid_t uid);

// Who owns the installation in dir: the folder's owner, or, for a folder root
// owns, the owner of the running program's file; std::nullopt when both are
// root's. Ownership is read from descriptors (fstat), never from a path that
// could be swapped between the check and the use. An owner uid with no account
// fails: "the installation in DIR belongs to uid N, which has no account …".
Result<std::optional<Account>> installationOwner(const std::string& dir);

// The folder's owner alone (the installation an update replaces: whatever
// lies in it must then belong to that account or to root).
Result<std::optional<Account>> folderOwner(const std::string& dir);

// Switches this process for good to the account: supplementary groups, then
// group, then user (real, effective and saved ids), sets HOME, USER and
// LOGNAME, and makes sure root cannot be regained. Call it while the process
// has one thread (before the agent starts any, or in a child of fork).
VoidResult becomeAccount(const Account& account);

// Runs work in a child process that became the account, without a
// controlling terminal, and returns what work returned: its text on success,
// its error otherwise. With no account, work runs here in this process.
Result<std::string> runAsAccount(const std::optional<Account>& account,
                                 const std::function<Result<std::string>()>& work);

// When this process runs as root and the installation in dir belongs to
// another account: becomes that account. A no-op otherwise.
VoidResult actAsInstallationOwner(const std::string& dir);

// When this process runs as root: becomes the account named (the User= of
// the installed unit at unitPath, which the error names). A no-op otherwise.
VoidResult actAsServiceAccount(const std::string& name, const std::string& unitPath);

}  // namespace tesmora

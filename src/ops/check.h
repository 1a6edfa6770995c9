// `tesmora check`: the setup looked at without any fiscal effect. It reads
// config.ini (every issue with its line), looks at the folders as the
// service's account would (creating none of them), and asks the device for
// its status with one GET (no PIN unlock, no submission). A device on https
// whose certificate is not trusted gets two TLS handshakes more, no request
// over them, to print the "PinnedPublicKey = sha256//<base64>" line of the key
// it showed. Nothing is written: no log file, no status file, no folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "ops/account.h"  // Account: whose rights are looked at
#include "ops/installation.h"

namespace tesmora {

// How a folder the agent writes stands for an account.
struct FolderVerdict {
  bool ok = false;
  std::string text;  // "writable", "missing; it will be created in /srv (writable)", or why not
};

// Whether the account can write into path, or create it: an existing folder
// must be writable and searchable by it; a missing one needs its nearest
// existing parent to be. Decided from the owners and modes (for the process's
// own account, by asking the kernel, which also knows read-only mounts and
// ACLs).
FolderVerdict folderVerdict(const std::string& path, const Account& account);

// Runs the check and prints the report; 0 when no error was found, else 1.
// The installation names config.ini, the executable whose owner the service
// runs as, and the folder relative paths are taken from.
int runCheck(const Installation& installation);

}  // namespace tesmora

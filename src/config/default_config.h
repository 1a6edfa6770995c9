// The commented config.ini written when none exists (and by the setup wizard
// before it fills in its answers), and the per-user data folder its paths use.
#pragma once

#include <string>

#include "common/result.h"
#include "common/timefmt.h"

namespace tesmora {

// $HOME/.tesmora (joined and cleaned), or "/tmp/tesmora" when HOME is unset or
// empty. Also the installation folder.
std::string defaultDataDir();

// The whole default file: header with the time of writing, every setting with
// its comment, folders under dataDir, "\n" line ends.
std::string defaultConfigText(const std::string& dataDir, TimePoint now);

// Writes defaultConfigText(defaultDataDir(), now) to path, replacing any file
// there. The file will hold the bearer token and PIN, so it is left owner-only
// (0600) even when it existed before with wider permissions. Creates no
// folder; a write error is returned unchanged.
VoidResult createDefaultConfig(const std::string& path);

}  // namespace tesmora

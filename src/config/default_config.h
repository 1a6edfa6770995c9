// The commented config.ini written when none exists (and by the setup wizard
// before it fills in its answers), and the per-user data folder its paths use.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "common/timefmt.h"

namespace tesmora {

// $HOME/.tesmora (joined and cleaned), or "/tmp/tesmora" when HOME is unset or
// empty. Also the installation folder.
std::string defaultDataDir();

// The whole default file: header with the time of writing ("; Generated: ..."
// when generated is given), every setting with its comment, folders under
// dataDir, "\n" line ends. The file the package ships has no time in it: two
// builds of the same source must ship the same bytes, or dpkg asks about the
// conffile on an upgrade over an admin's edit.
std::string defaultConfigText(const std::string& dataDir, std::optional<TimePoint> generated);

// The shared fallback /tmp/tesmora is used as a data folder only when it is
// ours: created (0755) when missing, so nobody else can take the name first,
// and refused when another account owns it or can write it ("refusing the
// data folder /tmp/tesmora: …"). Any other folder is the user's own: nothing
// to do.
VoidResult claimDataDir(const std::string& dir);

// Writes defaultConfigText(defaultDataDir(), now) to path, replacing any file
// there (never writing through a link). The file will hold the bearer token
// and PIN, so it is owner-only (0600) even when it existed before with wider
// permissions. Creates no folder but /tmp/tesmora (claimDataDir, which must
// pass first); a write error is returned unchanged.
VoidResult createDefaultConfig(const std::string& path);

}  // namespace tesmora

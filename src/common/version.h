// The program's version: printed by the version words, kept in status.json,
// sent with telemetry.
#pragma once

namespace tesmora {

inline constexpr const char* kVersion = "1.0.18";

}  // namespace tesmora

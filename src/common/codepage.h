// Windows-1250 <-> UTF-8 through iconv. Errors say what could not be converted.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace tesmora {

Result<std::string> windows1250ToUtf8(std::string_view bytes);
Result<std::string> utf8ToWindows1250(std::string_view text);

}  // namespace tesmora

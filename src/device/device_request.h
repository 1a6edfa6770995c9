// Small pieces shared by the device operations (submission, terminal status,
// device client): the check that a request can be built at all, and the
// bracketed list texts the error messages use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "device/http_client.h"
#include "device/records.h"

namespace tesmora {

// A request that cannot be built: an empty address, an address or header
// holding control characters (CR/LF would let a value smuggle in headers).
// Checked before anything is sent so callers can say "failed to create …";
// the error's kind is NotSent.
VoidResult checkRequest(const HttpRequest& request);

// The kind of an error made from an answer that is not the one wanted:
// ServerError for HTTP 5xx, Rejected for any other status.
ErrorKind answerKind(long status);

// "[a b c]"; a never-set list gives "[]".
std::string bracketList(const std::optional<std::vector<std::string>>& items);

// "[{items [Required Empty]} {name [Too long]}]".
std::string modelStateText(const std::optional<std::vector<ModelStateEntry>>& entries);

// "Bearer " followed by the token.
std::string bearer(const std::string& token);

// A redirect (3xx) with a Location header, as an error text shows it in place
// of its page: "redirected to https://host/api/status (redirects are not
// followed)" (the address bounded, a password in it masked). Nothing for any
// other answer.
std::optional<std::string> redirectText(const HttpResponse& answer);

}  // namespace tesmora

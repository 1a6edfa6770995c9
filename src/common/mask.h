// Masking of secrets (the bearer token, a password in an address) for
// anything a person reads: the dry-run command, configuration summaries, error
// texts, log and console lines.
#pragma once

#include <string>
#include <string_view>

namespace tesmora {

// A mask never reveals a short secret: only a token of at least 16 bytes
// shows its first 4 and last 4 bytes around "****"; anything shorter (the
// empty token included) is "****".
std::string maskToken(std::string_view token);

// The URL with the password of its user info replaced by "***":
// "http://user:secret@host:3566/api" -> "http://user:***@host:3566/api". The
// user name stays ("http://user@host" is unchanged), so does everything else.
// The user info is what precedes the last '@' of the authority (after "://",
// or from the start without a scheme, up to the first '/', '?' or '#'), so a
// password holding an unencoded '@' is masked whole. Text without user info
// comes back as it is.
std::string maskUrlUserInfo(std::string_view url);

}  // namespace tesmora

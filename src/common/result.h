// Errors travel as values. An Error carries the text callers show and search
// (the texts are a contract: the pipeline looks for words such as "timeout"),
// and a kind for the few cases a caller must tell apart without reading text.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tesmora {

enum class ErrorKind {
  Other,
  NotFound,   // a file or folder that does not exist
  Exists,     // the target of a create or move is taken
  Cancelled,  // the operation was stopped by its stop token
  NotSent,         // a request that never reached its peer
  OutcomeUnknown,  // a request that may have reached its peer and been acted on
  ServerError,     // the peer answered HTTP 5xx
  Rejected,        // the peer answered with another failure status
  PinRequired,     // the device answered that it wants its PIN
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;

  const std::string& message() const { return text; }
};

template <class T>
using Result = std::expected<T, Error>;

using VoidResult = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error{std::move(text), kind});
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Prefixes the text of an error ("request failed: " + cause), keeping its kind.
inline std::unexpected<Error> wrap(std::string prefix, const Error& cause) {
  return std::unexpected<Error>(Error{prefix + cause.text, cause.kind});
}

}  // namespace tesmora

// Errors travel as values. An Error carries the text callers show and search
// (the texts are a contract: the pipeline looks for words such as "timeout"),
// and a kind for the cases a caller must tell apart without reading text.
// The device exchanges decide the kind once, where the failure is seen (the
// HTTP client, the submission, the status check), so that callers decide on
// the kind and never on the wording.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tesmora {

enum class ErrorKind {
  Other,
  NotFound,   // a file or folder that does not exist
  Exists,     // the target of a create or move is taken
  Cancelled,  // the operation was stopped by its stop token; for a request:
              // the peer may or may not have got it
  // A request that never reached the peer: no connection could be made
  // (refused, unreachable, name not resolved, time limit before connecting)
  // or it was refused before sending (a header value with a line break).
  // Nothing can have been acted on.
  NotSent,
  // A request that may have reached the peer and been acted on, without a
  // whole answer that says how: the time limit after connecting, a
  // connection closed or reset, an answer too large, a success answer that
  // does not read.
  OutcomeUnknown,
  ServerError,  // the peer answered with HTTP 5xx
  Rejected,     // the peer answered with another status that is not a success
  PinRequired,  // the device answered that it needs its PIN first
  NotReady,     // the device answered the status check, but not that it is ready
  // The file system refused to store what was written: no space left, over
  // quota, read-only, an I/O error.
  Storage,
  CrossDevice,  // a rename between two file systems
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

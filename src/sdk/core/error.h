#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace sdk {

// What kind of failure an error is, for the callers that act on the kind;
// the text stays what people read. Most errors are only ever logged and
// keep Other: a code is set where some caller tells errors apart by it.
enum class ErrorCode : std::uint8_t {
  None,          // no error
  Other,         // not classified
  Closed,        // the link or connection was closed on this side
  Timeout,       // a wait ran out ("i/o timeout", a station silent through every resend)
  Refused,       // the other side answered no (a CONNACK refusal, "$E183!", a nack)
  NotConnected,  // nothing to send on: not connected and not re-establishing
  Protocol,      // the other side's bytes break its protocol
  Tls,           // the TLS setup, handshake or certificate check failed
  Io,            // a system call failed
  Config,        // a configuration value breaks its rule
  Type,          // well-formed JSON of the wrong kind for its target
  TooDeep,       // nested deeper than the JSON readers allow
  TooLarge,      // longer than a size limit allows
};

// The code's name, for logs and test messages ("closed", "notConnected").
std::string_view codeName(ErrorCode c) noexcept;

// An error is a value that carries a code and one message text, or nothing
// on success. Hot paths return it instead of throwing.
class Error {
 public:
  Error() = default;
  // An unclassified error (ErrorCode::Other).
  explicit Error(std::string text) : Error(ErrorCode::Other, std::move(text)) {}
  // None is the code of success only: an error made with it is Other.
  Error(ErrorCode code, std::string text)
      : text_(std::move(text)), code_(code == ErrorCode::None ? ErrorCode::Other : code) {}

  // True when this holds an error.
  explicit operator bool() const noexcept { return code_ != ErrorCode::None; }
  const std::string& text() const noexcept { return text_; }
  ErrorCode code() const noexcept { return code_; }
  bool is(ErrorCode c) const noexcept { return code_ == c; }

 private:
  std::string text_;
  ErrorCode code_ = ErrorCode::None;
};

template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace sdk

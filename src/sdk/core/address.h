#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The one reading of network addresses: "host:port" with an IPv6 host in
// brackets, and URLs ("scheme://user:password@host:port/path?query") made
// of one. It lives with the shared records because both halves read
// addresses: the station driver its stations' "host:port", the host its
// proxies, its gateway and its brokers.
//
// Every function is pure and hands back views into the text it was given;
// what a caller accepts, and the error it reports, stays the caller's.
namespace sdk::address {

// What keeps a text from being one host with an optional port.
enum class Fault {
  none,
  unclosedBracket,  // "[fd00::1" or "[fd00::1:80"
  afterBracket,     // "[fd00::1]x": neither the end nor ":port" after "]"
  tooManyColons,    // "fd00::1" or "a:b:80": an IPv6 host wants brackets
};

struct HostPort {
  std::string_view host;  // without its brackets; the whole text on tooManyColons
  std::string_view port;  // after the ":", as written (perhaps empty)
  bool hasPort = false;   // a ":" followed the host
  bool bracketed = false;
  Fault fault = Fault::none;
  bool ok() const { return fault == Fault::none; }
};

// "host", "host:port", "[v6]" or "[v6]:port". The port is not checked:
// see portNumber.
HostPort split(std::string_view text);

// A port as decimal digits only (any leading zeros), 0 to 65535; nullopt
// for an empty text, a sign, a blank or any other byte, or a larger value.
std::optional<std::uint16_t> portNumber(std::string_view text);

// host and port joined back, an IPv6 host (one with a ":") in brackets.
std::string join(std::string_view host, std::string_view port);

// The user-info of a URL: "user" or "user:password", each still escaped
// (text::percentDecode reads them).
struct UserInfo {
  std::string_view user;
  std::string_view password;
  bool hasPassword = false;
};
UserInfo splitUserInfo(std::string_view userInfo);

// "[scheme://][userinfo@]authority[rest]": the authority ends at the
// first "/", "?" or "#", and the user-info at its last "@", so that a
// password typed with a raw "@" still counts whole. Nothing is decoded or
// refused here; `hostPort.fault` says whether the authority is one host.
struct Url {
  std::string_view scheme;  // before "://", as written; empty without one
  bool hasScheme = false;
  std::string_view userInfo;  // before the last "@" of the authority
  bool hasUserInfo = false;
  std::string_view authority;  // host[:port] as written, after any user-info
  HostPort hostPort;           // the authority split
  std::string_view rest;       // path, query and fragment: from the authority's end
};
Url parseUrl(std::string_view text);

}  // namespace sdk::address

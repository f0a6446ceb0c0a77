#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// How the service port reads an HTTP request head: where it ends in the
// bytes a connection has sent so far, its request line and its headers.
// Pure functions over the bytes, so that what a peer may send can be tried
// without a socket.
namespace sdk::health {

// The most bytes of a request head, its blank line included.
constexpr std::size_t kMaxRequestHead = 8192;

enum class HeadState {
  incomplete,  // no blank line yet, and room for more
  complete,    // `size` bytes are the head, its blank line included
  tooLarge,    // no blank line within kMaxRequestHead bytes
};

struct HeadScan {
  HeadState state = HeadState::incomplete;
  std::size_t size = 0;
};

// Scans `in`, all a connection has sent so far, of which the first
// `scanned` bytes were scanned before and held no blank line: the search
// resumes just before them, so a "\r\n\r\n" split across two reads counts.
HeadScan scanHead(std::string_view in, std::size_t scanned, std::size_t maxHead = kMaxRequestHead);

struct RequestLine {
  std::string_view method;
  std::string_view target;  // the path, without its query
  std::string_view query;   // after the "?", empty without one
};

// "METHOD target[?query] ..." up to the first blank; nullopt when the first
// line holds no blank at all.
std::optional<RequestLine> requestLine(std::string_view head);

// The value of the first header `lowerName` (given in lower case; the
// head's may be in any letter case), without its surrounding blanks.
std::optional<std::string_view> headerValue(std::string_view head, std::string_view lowerName);

// `s` without the blanks and tabs at either end.
std::string_view trimBlanks(std::string_view s);

}  // namespace sdk::health

#pragma once

#include <optional>
#include <string>
#include <string_view>

// The answers of the service port as written on the wire: HTTP/1.1, one
// answer a connection, closed after it.
namespace sdk {

// A whole answer. `extraHeaders` is empty or "\r\nName: value" lines. With
// `headOnly` (a HEAD request) the body is left out but its Content-Length
// stays (RFC 9110 9.3.2).
std::string httpAnswer(int status, std::string_view reason, std::string_view contentType,
                       std::string_view body, bool headOnly = false,
                       std::string_view extraHeaders = {});

// The head of an answer whose body is not made: no Content-Length, which a
// HEAD answer may leave out.
std::string httpHeadWithoutLength(int status, std::string_view reason, std::string_view contentType,
                                  std::string_view extraHeaders = {});

}  // namespace sdk

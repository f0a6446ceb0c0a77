/*
 * Assembles HTTP/1.1 answers in a single string. Both public functions go through head(), which
 * writes the status line, the headers and the blank line that ends them, and differ in whether a
 * length and a body follow.
 */
#include "sdk/health/http_answer.h"

namespace sdk {
namespace {

std::string head(int status, std::string_view reason, std::string_view contentType,
                 std::string_view extraHeaders, std::optional<std::size_t> length) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " ";
  r.append(reason);
  r.append("\r\nContent-Type: ").append(contentType);
  // Extra headers bring their own leading "\r\n" and end without one, because the next append
  // starts with it.
  r.append(extraHeaders);
  if (length) r.append("\r\nContent-Length: ").append(std::to_string(*length));
  r.append("\r\nConnection: close\r\n\r\n");
  return r;
}

}  // namespace

std::string httpAnswer(int status, std::string_view reason, std::string_view contentType,
                       std::string_view body, bool headOnly, std::string_view extraHeaders) {
  // The length comes from the body even under headOnly: "ok\n" gives Content-Length: 3 either way.
  std::string r = head(status, reason, contentType, extraHeaders, body.size());
  if (!headOnly) r.append(body);
  return r;
}

std::string httpHeadWithoutLength(int status, std::string_view reason, std::string_view contentType,
                                  std::string_view extraHeaders) {
  return head(status, reason, contentType, extraHeaders, std::nullopt);
}

}  // namespace sdk

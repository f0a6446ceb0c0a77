// The service port's reading of a request head, apart from its sockets.

#include "sdk/health/request_head.h"

#include "sdk/core/text.h"

namespace sdk::health {

HeadScan scanHead(std::string_view in, std::size_t scanned, std::size_t maxHead) {
  constexpr std::string_view kBlankLine = "\r\n\r\n";
  // Steps back three bytes, since the blank line may have begun in bytes scanned before: with
  // scanned = 10 the search starts at 7. Below 3 it starts at 0, because the unsigned subtraction
  // would wrap.
  const std::size_t from = scanned < kBlankLine.size() - 1 ? 0 : scanned - (kBlankLine.size() - 1);
  const std::size_t end = in.find(kBlankLine, from);
  if (end == std::string_view::npos) {
    return {in.size() < maxHead ? HeadState::incomplete : HeadState::tooLarge, 0};
  }
  // One read can bring the blank line and still end past the limit; a head of exactly maxHead
  // bytes is accepted.
  if (end + kBlankLine.size() > maxHead) return {HeadState::tooLarge, 0};
  return {HeadState::complete, end + kBlankLine.size()};
}

std::optional<RequestLine> requestLine(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  RequestLine r;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1);
  // Without a second blank, find gives npos and substr keeps the whole rest, so "GET /metrics"
  // alone still yields a target.
  r.target = r.target.substr(0, r.target.find(' '));
  if (std::size_t q = r.target.find('?'); q != std::string_view::npos) {
    r.query = r.target.substr(q + 1);
    r.target = r.target.substr(0, q);
  }
  return r;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> headerValue(std::string_view head, std::string_view lowerName) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    std::size_t start = at + 2;
    at = head.find("\r\n", start);
    std::string_view line = head.substr(start, at == std::string_view::npos ? at : at - start);
    std::size_t colon = line.find(':');
    // `at` has already moved to the next line end, so continue goes on to the next header, or ends
    // the loop after the last one. Comparing lengths first spares lowering names that cannot
    // match.
    if (colon == std::string_view::npos || colon != lowerName.size()) continue;
    if (text::lowerAscii(line.substr(0, colon)) != lowerName) continue;
    return trimBlanks(line.substr(colon + 1));
  }
  return std::nullopt;
}

}  // namespace sdk::health

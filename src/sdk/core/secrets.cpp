// Masking of secrets in log lines and error texts.

#include "sdk/core/secrets.h"

#include <algorithm>
#include <vector>

#include "sdk/core/mutex.h"
#include "sdk/core/text.h"
#include "sdk/core/url.h"

namespace sdk::secrets {
namespace {

// Shorter texts would mask ordinary words wherever they occur.
constexpr std::size_t kMinLoneSecret = 4;
// Few in practice (a token, a handful of passwords); the bound keeps a
// caller in a loop from growing the list and the cost of every line.
constexpr std::size_t kMaxSecrets = 64;

Mutex gMu;
std::vector<std::string> gSecrets GUARDED_BY(gMu);  // longest first, so a longer one wins

void addOne(std::string s) {
  if (s.size() < kMinLoneSecret) return;
  MutexLock lock(gMu);
  if (gSecrets.size() >= kMaxSecrets) return;
  if (std::find(gSecrets.begin(), gSecrets.end(), s) != gSecrets.end()) return;
  gSecrets.push_back(std::move(s));
  std::stable_sort(gSecrets.begin(), gSecrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

// Ends the authority of a URL inside free text: a path, a query or a
// fragment, or a character that cannot be part of one (text around it).
bool endsAuthority(char c) {
  switch (c) {
    case '/':
    case '?':
    case '#':
    case '"':
    case '\'':
    case '<':
    case '>':
    case '\\':
    case '`':
    case ' ':
    case '\t':
    case '\r':
    case '\n':
      return true;
    default:
      return static_cast<unsigned char>(c) < 0x20;
  }
}

// Masks "scheme://user:password@" wherever it appears.
std::string maskUrlPasswords(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t sep = text.find("://"); sep != std::string_view::npos;
       sep = text.find("://", sep + 3)) {
    std::size_t start = sep + 3;
    std::size_t end = start;
    while (end < text.size() && !endsAuthority(text[end])) ++end;
    std::string_view authority = text.substr(start, end - start);
    std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    std::size_t colon = authority.find(':');
    if (colon == std::string_view::npos || colon > at) continue;
    out.append(text.substr(copied, start + colon + 1 - copied));
    out.append(kMask);
    copied = start + at;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

void maskRegistered(std::string& text) {
  MutexLock lock(gMu);
  for (const std::string& s : gSecrets) {
    for (std::size_t p = text.find(s); p != std::string::npos; p = text.find(s, p + kMask.size())) {
      text.replace(p, s.size(), kMask);
    }
  }
}

}  // namespace

void add(std::string_view secret) {
  addOne(std::string(secret));
  addOne(text::percentDecode(secret));
}

void addFromAddress(std::string_view address) {
  url::Span p = url::userInfoPassword(address);
  if (p.len > 0) add(address.substr(p.pos, p.len));
}

std::string mask(std::string_view text) {
  std::string out = maskUrlPasswords(text);
  maskRegistered(out);
  return out;
}

void clearForTesting() {
  MutexLock lock(gMu);
  gSecrets.clear();
}

}  // namespace sdk::secrets

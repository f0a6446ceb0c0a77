#pragma once

#include <string>
#include <string_view>

// Small URL text rules shared by the host: query escaping and the user-info
// part of an address.
namespace sdk::url {

// `s` as one value of a URL query ("k=<value>&..."): bytes with a meaning
// there (& # % and the blank), bytes a query may not hold (controls,
// non-ASCII, " < > [ ] \ ^ ` { | }) and ";" (a pair separator to some
// servers) become %XX; every other character a query may hold, "+" and "="
// included, stays as it is, so that a value that went through unescaped
// before reads the same after decoding.
std::string escapeQueryValue(std::string_view s);

// Where the user-info of the address `text` ("scheme://user:password@host",
// or "user:password@host" without a scheme) holds a password: its offset
// and length in `text`. Length 0 when there is none.
struct Span {
  std::size_t pos = 0;
  std::size_t len = 0;
};
Span userInfoPassword(std::string_view text);

}  // namespace sdk::url

#pragma once

#include <string>
#include <string_view>

// The value quoting of console lines: bare when harmless, otherwise a
// double-quoted string with Go-style escapes.
namespace sdk::console {

// False when the text holds only ASCII letters, digits and - . / @ ^ _ +.
bool needsQuoting(std::string_view s);

// Appends `s` double-quoted: \" \\ \a \b \f \n \r \t \v; other non-printable
// characters as \xNN, \uNNNN or \UNNNNNNNN; bytes that are not valid UTF-8 as
// \xNN; every printable character (Chinese text included) as it is.
void appendQuoted(std::string& out, std::string_view s);

}  // namespace sdk::console

#pragma once

#include <string>
#include <string_view>

// Small text rules both halves share, each in one place so they cannot
// drift apart.
namespace sdk::text {

// ASCII-only lower case: configuration keys, header and scheme names are
// ASCII, and a locale must not change how they compare.
char lowerAscii(char c);
std::string lowerAscii(std::string_view s);

// Whether a JSON object key matches a record's ASCII field name without
// regard to letter case, by Unicode simple case folding: besides the ASCII
// letters, U+017F (long s) folds to 's' and U+212A (Kelvin sign) to 'k'.
// Every record reader (device configuration, command requests, debug
// arguments) matches keys by this rule after an exact match failed.
bool equalFold(std::string_view key, std::string_view name);

// Decodes %XX escapes; a '%' not followed by two hexadecimal digits stays
// as it is. With `plusIsSpace` (form-encoded queries) '+' reads as a blank.
std::string percentDecode(std::string_view s, bool plusIsSpace = false);

// Whether `given` equals `secret`, in a time that depends on the length of
// `given` only, never on where the two first differ: a peer timing its
// guesses learns nothing about the secret's bytes.
bool equalSecret(std::string_view given, std::string_view secret);

// `s` without its leading and trailing white space: ASCII's and the rest of
// Unicode's White_Space set, as the platform trims a gateway answer's body.
std::string_view trimSpace(std::string_view s);

// The system's text for an errno value, first letter in lower case so it
// reads well after a colon ("connect: connection refused").
std::string errnoText(int err);

}  // namespace sdk::text

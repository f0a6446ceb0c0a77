#pragma once

#include <string>
#include <string_view>

// Secrets never reach a log line or an error text: the password of any
// URL's user-info ("scheme://user:password@host") and every registered
// secret (the Consul token, passwords of configured addresses) are masked.
// The console log and the plain log mask every line they write; error texts
// that leave the process another way mask themselves.
namespace sdk::secrets {

// What stands in place of a secret.
inline constexpr std::string_view kMask = "xxxxx";

// Adds a text to mask wherever it appears, also in its percent-decoded
// form. Texts under 4 bytes are not masked on their own (they would hide
// ordinary words), only where they stand as a URL's password. Safe from
// any thread.
void add(std::string_view secret);

// Registers the user-info password of an address as written in the
// configuration (with or without a scheme), if it holds one.
void addFromAddress(std::string_view address);

// `text` with every URL password and registered secret replaced by kMask.
std::string mask(std::string_view text);

// Forgets the registered secrets (tests).
void clearForTesting();

}  // namespace sdk::secrets

#pragma once

#include <string>

namespace sdk::os {

// The system's text of an error code (errno, or on Windows also a Winsock
// or system code), first letter in lower case. Codes that the program's
// texts depend on read the same on every system ("connection refused").
std::string errorText(int code);

// The text of a failed host-name look-up's code (getaddrinfo's return).
std::string lookupErrorText(int code);

}  // namespace sdk::os

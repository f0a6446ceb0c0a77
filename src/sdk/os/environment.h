#pragma once

#include <optional>
#include <string>

namespace sdk::os {

// The value of the process's environment variable `name` (ASCII) in UTF-8;
// nullopt when it is not set. On Windows the environment is UTF-16, and
// the C runtime's getenv would give the values in the ANSI code page.
std::optional<std::string> environmentValue(const std::string& name);

}  // namespace sdk::os

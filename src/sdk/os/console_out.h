#pragma once

#include <string_view>

// The process's standard output and standard error, UTF-8 on every system.
namespace sdk::os {

// Writes all of `bytes` (a whole line in one call where the system allows);
// 0, or the error code of the failed write.
int writeStdout(std::string_view bytes);
int writeStderr(std::string_view bytes);

}  // namespace sdk::os

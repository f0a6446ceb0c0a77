#pragma once

namespace sdk::os {

// strtod in the C locale whatever the process's locale: the same text
// reads as the same number everywhere. Sets errno as strtod does.
double strtodC(const char* text, char** end);

}  // namespace sdk::os

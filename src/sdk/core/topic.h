#pragma once

#include <string>
#include <string_view>

// Whether a device uid can stand in an MQTT topic ("data/<uid>",
// "logs/<level>/<uid>"): the broker refuses the wildcards "#" and "+", a
// NUL character and text that is not UTF-8, and the host refuses an empty
// uid before publishing.
namespace sdk::topic {

// Empty when `uid` can; otherwise why not ("is empty", "holds \"#\"", ...).
std::string uidProblem(std::string_view uid);

}  // namespace sdk::topic

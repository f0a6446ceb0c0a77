#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "sdk/core/error.h"

// The process configuration: one INI file under ./etc/, overridden key by
// key by environment variables, with built-in defaults. Loaded once before
// any thread starts; read-only afterwards.
namespace sdk::config {

// Section name (lower case) -> key name (lower case) -> value.
using IniSections = std::map<std::string, std::map<std::string, std::string>>;

// Parses INI text; a malformed line fails the whole text.
Result<IniSections> parseIni(std::string_view text);

// Integer literal rules of the configuration: sign, 0x, 0o/leading 0, 0b,
// single underscores between digits. Anything else reads as 0.
std::int64_t parseIntLiteral(std::string_view text);

// Finds and loads the configuration file in `etcDir`; the error carries the
// exact text for the plain log (without the "读取配置," prefix).
Error load(const std::filesystem::path& etcDir);

// Replaces the loaded configuration (tests).
void setForTesting(IniSections sections);

// Key lookup: environment (KEY.UPPER), then the section variable that
// blanks the key, then the file, then the defaults.
std::string getString(std::string_view key);
std::int64_t getInt(std::string_view key);

// The key and the value as the user gave it, for messages:
// `mqtt.port = "18x83" (from the environment variable MQTT.PORT)`; a value
// from the file has no such note, a default says so.
std::string describe(std::string_view key);

// Unless `port` (the key's integer, after any rule of its own such as 0
// meaning 9000) lies in 1..65535: an error naming the key and the value
// given, e.g. `traefik.port = "abc" reads as 0: not a port number (1 to 65535)`.
Error checkPort(std::string_view key, std::int64_t port);

// A switch key: off when its value is "off", "false", "no" or "0" in any
// letter case; on for anything else, an empty value included.
bool getSwitch(std::string_view key);

// The value of a secret key (`mqtt.password`, `service.token`...): read
// from the file that `<key>File` names when that is set (a path relative to
// the working directory, or absolute; the trailing line break removed),
// else the key itself. The error names `<key>File` and the path, never
// anything of the content.
Result<std::string> secret(std::string_view key);

// A file key's value (UTF-8) as a path of the system.
std::filesystem::path filePath(std::string_view value);

// Sets the console threshold from log.level.
void logInit();

}  // namespace sdk::config

// The process configuration: the INI reader, the file search under ./etc/,
// key lookup through environment, file and defaults, and the integer
// literal rules.

#include "sdk/config/config.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "sdk/core/console.h"
#include "sdk/core/console_quote.h"
#include "sdk/core/text.h"
#include "sdk/os/environment.h"
#include "sdk/os/file.h"

namespace sdk::config {
namespace {

// Set once by load() before any thread starts; only read afterwards.
IniSections gSections;

using Default = std::variant<std::string_view, std::int64_t>;
struct DefaultEntry {
  std::string_view key;
  // The type held steers the getters: getInt() returns an integer as it is while getString()
  // prints it, and getInt() puts a text through parseIntLiteral().
  Default value;
};
constexpr std::array<DefaultEntry, 18> kDefaults = {{
    {"data.action", std::string_view("mqtt")},
    {"traefik.host", std::string_view("traefik")},
    {"traefik.port", std::int64_t{80}},
    {"traefik.tls", std::string_view("off")},
    {"consul.host", std::string_view("consul")},
    {"consul.port", std::int64_t{8500}},
    {"mqtt.host", std::string_view("mqtt")},
    {"mqtt.port", std::int64_t{1883}},
    {"mqtt.username", std::string_view("admin")},
    {"mqtt.qos", std::int64_t{0}},
    {"mqtt.tls", std::string_view("off")},
    {"rabbit.host", std::string_view("rabbit")},
    {"rabbit.port", std::int64_t{5672}},
    {"rabbit.username", std::string_view("admin")},
    {"rabbit.tls", std::string_view("off")},
    {"service.statusPage", std::string_view("on")},
    {"service.tls", std::string_view("off")},
    {"buffer.maxMB", std::int64_t{1024}},
}};

// The names tried in etc/, in order; whatever is found is read as INI.
constexpr std::array<std::string_view, 12> kFileNames = {
    "config.json",       "config.toml",  "config.yaml", "config.yml",
    "config.properties", "config.props", "config.prop", "config.hcl",
    "config.dotenv",     "config.env",   "config.ini",  "config",
};

// Changes ASCII letters only, whatever the locale; dots and digits stay, so "mqtt.port" becomes
// the variable name "MQTT.PORT".
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The value of a set, non-empty environment variable.
std::optional<std::string> envNonEmpty(const std::string& name) {
  std::optional<std::string> v = os::environmentValue(name);
  // A variable set to nothing counts as unset, so it neither overrides a key nor blanks a section.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Go's %q of a text, as the not-found message is made with it.
std::string goQuote(std::string_view s) {
  std::string out;
  console::appendQuoted(out, s);
  return out;
}

// Where a key's value comes from, in order of precedence.
struct Lookup {
  enum class From { Env, Blanked, File, Builtin, None } from = From::None;
  std::string text;  // Env or File
  Default def{};     // Builtin
};

Lookup lookup(std::string_view rawKey) {
  std::string key = text::lowerAscii(rawKey);
  if (auto v = envNonEmpty(upper(key))) return {Lookup::From::Env, std::move(*v), {}};
  std::size_t dot = key.find('.');
  std::string section = key.substr(0, dot);
  // A non-empty variable named after the section alone blanks all its keys.
  if (dot != std::string::npos && envNonEmpty(upper(section)))
    return {Lookup::From::Blanked, {}, {}};
  if (dot != std::string::npos) {
    auto s = gSections.find(section);
    if (s != gSections.end()) {
      auto k = s->second.find(key.substr(dot + 1));
      if (k != s->second.end()) return {Lookup::From::File, k->second, {}};
    }
  }
  for (const auto& d : kDefaults) {
    // Keys are looked up in any letter case; the table names them as the
    // README does.
    if (text::equalFold(d.key, key)) return {Lookup::From::Builtin, {}, d.value};
  }
  return {};
}

// A configuration is a few KiB; anything near this is a mistake, such as a
// link to a device, and must not be read into memory whole.
constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;

Result<std::string> readFile(const std::filesystem::path& path,
                             std::size_t maxBytes = kMaxConfigBytes) {
  std::string content;
  os::FileRead r = os::readWholeFile(path, content, maxBytes);
  if (r.ok()) return {std::move(content), {}};
  std::string why;
  switch (r.refused) {
    case os::FileRead::Refused::NotRegular:
      why = "not a regular file";
      break;
    case os::FileRead::Refused::TooLarge:
      why = maxBytes >= (std::size_t{1} << 20)
                ? "larger than " + std::to_string(maxBytes >> 20) + " MiB"
                : "larger than " + std::to_string(maxBytes >> 10) + " KiB";
      break;
    case os::FileRead::Refused::None:
      why = std::generic_category().message(r.err);
      break;
  }
  return {{}, Error((r.failedOpen ? "open " : "read ") + path.string() + ": " + why)};
}

// A password or a token is a line; anything much larger is a wrong path.
constexpr std::size_t kMaxSecretBytes = std::size_t{64} << 10;

}  // namespace

std::filesystem::path filePath(std::string_view value) {
  return std::filesystem::path(std::u8string(value.begin(), value.end()));
}

Result<std::string> secret(std::string_view key) {
  const std::string fileKey = std::string(key) + "File";
  const std::string file = getString(fileKey);
  if (file.empty()) return {getString(key), {}};
  Result<std::string> r = readFile(filePath(file), kMaxSecretBytes);
  // The reason names the path and the failed step; the content never
  // reaches a message.
  if (r.err) return {{}, Error(fileKey + ": " + r.err.text())};
  while (!r.value.empty() && (r.value.back() == '\n' || r.value.back() == '\r')) {
    r.value.pop_back();
  }
  return r;
}

Error load(const std::filesystem::path& etcDir) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(etcDir, ec).lexically_normal();
  if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) {
    dir = dir.parent_path();  // "…/etc/" names the same directory as "…/etc"
  }
  for (std::string_view name : kFileNames) {
    std::filesystem::path candidate = dir / name;
    auto st = std::filesystem::status(candidate, ec);
    if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) continue;
    auto content = readFile(candidate);
    if (content.err) return content.err;
    auto parsed = parseIni(content.value);
    if (parsed.err) return Error(parsed.err.code(), "While parsing config: " + parsed.err.text());
    gSections = std::move(parsed.value);
    return {};
  }
  return Error(ErrorCode::Config, "Config File " + goQuote("config") + " Not Found in " +
                                      goQuote("[" + dir.string() + "]"));
}

// Swaps the whole map without a lock, so no other thread may be looking up keys meanwhile.
void setForTesting(IniSections sections) {
  gSections = std::move(sections);
}

std::string getString(std::string_view key) {
  Lookup l = lookup(key);
  switch (l.from) {
    case Lookup::From::Env:
    case Lookup::From::File:
      return std::move(l.text);
    case Lookup::From::Builtin:
      if (auto* s = std::get_if<std::string_view>(&l.def)) return std::string(*s);
      return std::to_string(std::get<std::int64_t>(l.def));
    default:
      return {};
  }
}

std::int64_t getInt(std::string_view key) {
  Lookup l = lookup(key);
  switch (l.from) {
    case Lookup::From::Env:
    case Lookup::From::File:
      return parseIntLiteral(l.text);
    case Lookup::From::Builtin:
      if (auto* i = std::get_if<std::int64_t>(&l.def)) return *i;
      return parseIntLiteral(std::get<std::string_view>(l.def));
    default:
      return 0;
  }
}

std::string describe(std::string_view key) {
  Lookup l = lookup(key);
  std::string k = text::lowerAscii(key);
  switch (l.from) {
    case Lookup::From::Env:
      return k + " = " + goQuote(l.text) + " (from the environment variable " + upper(k) + ")";
    case Lookup::From::File:
      return k + " = " + goQuote(l.text);
    case Lookup::From::Blanked:
      return k + " (blanked by the environment variable " + upper(k.substr(0, k.find('.'))) + ")";
    case Lookup::From::Builtin:
      return k + " = " + goQuote(getString(key)) + " (default)";
    default:
      return k + " (not set)";
  }
}

Error checkPort(std::string_view key, std::int64_t port) {
  if (port >= 1 && port <= 65535) return {};
  std::string text = describe(key);
  Lookup l = lookup(key);
  bool plain = (l.from == Lookup::From::Env || l.from == Lookup::From::File) &&
               l.text == std::to_string(port);
  if (!plain) text += " reads as " + std::to_string(port);
  return Error(ErrorCode::Config, text + ": not a port number (1 to 65535)");
}

// A blanked or unset key reads as empty and so counts as on; mqtt.tls is off when nobody sets it
// only because its default says "off".
bool getSwitch(std::string_view key) {
  std::string v = text::lowerAscii(getString(key));
  return v != "off" && v != "false" && v != "no" && v != "0";
}

// Must run after load() for a level given in the file to count.
void logInit() {
  static constexpr std::array<std::pair<std::string_view, console::Level>, 4> levelMap = {{
      {"DEBUG", console::Level::Debug},
      {"INFO", console::Level::Info},
      {"WARN", console::Level::Warning},
      {"ERROR", console::Level::Error},
  }};
  // Stays in force when the key is missing or matches no word; "warn" matches in any case, but
  // "warning" does not and leaves Error.
  console::Level logLevel = console::Level::Error;
  std::string name = upper(getString("log.level"));
  for (const auto& [word, level] : levelMap) {
    if (word == name) logLevel = level;
  }
  console::setThreshold(logLevel);
}

}  // namespace sdk::config

/*
 * Checks how a configuration is found, parsed, looked up and turned into error texts. Most tests
 * write INI text into a temporary directory, hand that directory to load, and read values back
 * through getString, getInt, secret or checkPort. Those take a key and no configuration object,
 * because the loaded state is shared by the whole process; the fixture therefore resets it around
 * a test. The tables show the lookup order: the variable for the full key, then a section variable
 * that blanks, then the file, then the built-in default. The parseIni and parseIntLiteral tests
 * work on plain text and need no fixture.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sdk/config/config.h"
#include "sdk/consul/consul_registration.h"
#include "sdk/core/console.h"
#include "support/env.h"

namespace {

namespace fs = std::filesystem;
using sdk::config::getInt;
using sdk::config::getString;

using TempDir = sdtest::TempDir;
// Sets (or unsets, with nullopt) environment variables for one scope.
using EnvGuard = sdtest::ScopedEnv;

// Starts a test with an empty configuration and without the environment variables the tables rely
// on. The loaded configuration outlives the fixture object, so it is reset before and after the
// test.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdk::config::setForTesting({});
    // The tests' own variables must not leak in from the outer environment.
    for (const char* name :
         {"MQTT", "MQTT.HOST", "MQTT.PORT", "MQTT.USERNAME", "LOG", "LOG.LEVEL", "SERVICE",
          "SERVICE.TAG", "DEFAULT", "DEFAULT.LEVEL", "DATA", "DATA.ACTION", "TRAEFIK",
          "TRAEFIK.PORT", "SERVICE.PORT", "RABBIT", "RABBIT.PORT", "CONSUL", "CONSUL.PORT"}) {
      // Bare section names are in the list as well as full keys: a non-empty MQTT blanks mqtt.host
      // whether it comes from the file or the defaults, so one stray variable would upset many
      // expectations.
      env_.set(name, std::nullopt);
    }
  }
  void TearDown() override { sdk::config::setForTesting({}); }

  // Loads `ini` from etc/config.ini in a fresh directory.
  void loadIni(const std::string& ini) {
    // Repeated calls within one test rewrite the same config.ini, so load sees just the latest
    // text.
    dir_.write("config.ini", ini);
    sdk::Error err = sdk::config::load(dir_.path());
    // A fatal assertion returns from this helper alone; the calling test carries on after it.
    ASSERT_FALSE(err) << err.text();
  }

  TempDir dir_;
  // Lives as long as the fixture object, so the variables stay unset through TearDown as well.
  EnvGuard env_;
};

// A plain "config" wins over names with an extension, and among extensions a fixed order decides,
// not the order of creation: config.json beats config.ini although it is written second. The
// extension picks the file but not the format, since INI text is read from config.yml and
// config.toml too.
TEST_F(ConfigTest, FileSearchOrder) {
  const struct {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    const char* host;  // the file that was read names itself
  } cases[] = {
      {{"config"}, {}, "config"},
      {{"config.ini", "config.json"}, {}, "config.json"},
      {{"config"}, {"config.ini"}, "config"},
      {{"config.env", "config.dotenv", "config.yml"}, {}, "config.yml"},
      {{"config.ini", "config.hcl", "config.prop", "config.props"},
       {"config.json"},
       "config.props"},
      {{"config.properties", "config.toml", "config.yaml"}, {}, "config.toml"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) dir.write(f, "[mqtt]\nhost = " + f + "\n");
    // A directory bearing a candidate name is passed over, so with a directory config.json the
    // search goes on and settles on config.props.
    for (const auto& d : c.dirs) fs::create_directory(dir.path() / d);
    sdk::Error err = sdk::config::load(dir.path());
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(getString("mqtt.host"), c.host);
  }
}

// A text inside Go's double quotes: backslashes (Windows' separators) and
// quotes escaped.
std::string goQuoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The backslash is added before the character itself, so C:\x becomes C:\\x. Other characters,
    // control characters included, pass through unchanged.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

TEST_F(ConfigTest, NotFoundTextNamesTheAbsoluteDirectory) {
  fs::path missing = dir_.path() / "etc";
  fs::path sub = dir_.path() / "sub";
  fs::create_directory(sub);
  fs::create_directory(sub / "config");  // a directory named config does not count
  // The directory is shown normalised: a trailing slash is dropped and sub/../etc is folded to
  // etc, although etc does not exist. The last case has an existing directory without a usable
  // file, which gives the same message as a missing one.
  const struct {
    fs::path given;
    fs::path shown;
  } cases[] = {
      {missing, missing},
      {fs::path(missing.string() + "/"), missing},
      {sub / ".." / "etc", missing},
      {sub, sub},
  };
  for (const auto& c : cases) {
    sdk::Error err = sdk::config::load(c.given);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(),
              "Config File \"config\" Not Found in \"[" + goQuoted(c.shown.string()) + "]\"");
  }
}

TEST_F(ConfigTest, NotFoundTextQuotesLikeGo) {
  // The name on disk is a"b\c, holding both characters that need escaping.
  fs::path odd = dir_.path() / "a\"b\\c";
  std::error_code ec;
  if (!fs::create_directory(odd, ec))
    GTEST_SKIP() << "this system's file names cannot hold a double quote: " << ec.message();
  sdk::Error err = sdk::config::load(odd);
  // The escaped name is spelled out by hand, so this expectation does not depend on goQuoted.
  EXPECT_EQ(err.text(),
            "Config File \"config\" Not Found in \"[" + dir_.path().string() + "/a\\\"b\\\\c]\"");
}

TEST_F(ConfigTest, UnreadableFile) {
  // A link to a file that opens but cannot be read.
  std::error_code ec;
  // The link's target counts as a regular file, so it gets past the check on the kind of file. The
  // read then fails because it starts at address 0 of the process, which is not mapped, and that
  // yields the input/output error expected below.
  fs::create_symlink("/proc/self/mem", dir_.path() / "config.json", ec);
  if (ec || !fs::exists("/proc/self/mem"))
    GTEST_SKIP() << "needs a symbolic link to /proc/self/mem: " << ec.message();
  sdk::Error err = sdk::config::load(dir_.path());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "read " + (dir_.path() / "config.json").string() + ": Input/output error");
}

TEST_F(ConfigTest, OversizedFileIsAReadFailure) {
  // A file past the limit is refused, not read whole; one at the limit is
  // still an ordinary file (here: valid INI of comment lines).
  TempDir at;
  // 1023 semicolons and a line break make 1024 bytes; 16 * 1024 such lines make 16777216 bytes,
  // exactly 16 MiB.
  std::string line(1023, ';');
  line.push_back('\n');
  std::string text;
  for (int i = 0; i < 16 * 1024; ++i) text += line;
  at.write("config.ini", text);
  EXPECT_FALSE(sdk::config::load(at.path()));

  TempDir over;
  // One more byte is enough to cross the limit. It would be a valid comment as well, so the size
  // alone can cause the failure.
  over.write("config.ini", text + ";");
  sdk::Error err = sdk::config::load(over.path());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "read " + (over.path() / "config.ini").string() + ": larger than 16 MiB");
}

TEST_F(ConfigTest, MalformedFile) {
  TempDir bad;
  bad.write("config", "[mqtt]\nhost = a\npassword hunter2\n");
  sdk::Error err = sdk::config::load(bad.path());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "While parsing config: ini: line 3: neither '=' nor ':' separates a key from a value");
  // The message gives the line number and leaves out the line's text, since a malformed line may
  // hold a password and error texts tend to end up in logs.
  EXPECT_EQ(err.text().find("hunter2"), std::string::npos);
}

// Section and key names are folded to lower case while values keep theirs. The earlier of '=' and
// ':' separates, so "url = a=b:c" gives "a=b:c". Comments are cut before quotes are looked at,
// which is why "quoted # not" leaves an opening quote behind. After that one matching pair of
// quotes is removed, keeping the blanks inside. A repeated key takes its last value, and keys
// ahead of the first header land in "default".
TEST(IniReader, Lines) {
  const struct {
    const char* text;
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"[mqtt]\nhost = broker1", "mqtt", "host", "broker1"},
      {"[MQTT]\nHOST = broker1", "mqtt", "host", "broker1"},
      {"[ Mqtt ]\r\n  Host\t=\tbroker1  \r\n", "mqtt", "host", "broker1"},
      {"[mqtt]\nhost = broker1 # main broker", "mqtt", "host", "broker1"},
      {"[service]\ntag = a;b", "service", "tag", "a"},
      {"[mqtt]\nhost: broker1", "mqtt", "host", "broker1"},
      {"[mqtt]\nurl = a=b:c", "mqtt", "url", "a=b:c"},
      {"[mqtt]\nurl : a=b", "mqtt", "url", "a=b"},
      {"[mqtt]\nhost = \"quoted # not\"", "mqtt", "host", "\"quoted"},
      {"[mqtt]\nhost = \" spaced \"", "mqtt", "host", " spaced "},
      {"[mqtt]\nhost = 'single'", "mqtt", "host", "single"},
      {"[mqtt]\nhost = \"mixed'", "mqtt", "host", "\"mixed'"},
      {"[mqtt]\nhost = \"\"x\"\"", "mqtt", "host", "\"x\""},
      {"[mqtt]\nport =", "mqtt", "port", ""},
      {"[mqtt]\nhost = a\nhost = b", "mqtt", "host", "b"},
      {"level = DEBUG\n[log]", "default", "level", "DEBUG"},
      {"\xEF\xBB\xBF[log]\nlevel=info", "log", "level", "info"},
      {"; comment\n# comment\n\n[log] ; why\nlevel=info", "log", "level", "info"},
  };
  for (const auto& c : cases) {
    auto r = sdk::config::parseIni(c.text);
    ASSERT_FALSE(r.err) << c.text << ": " << r.err.text();
    // Both lookups are asserted first, because at() would throw on a missing name and hide which
    // text was at fault.
    ASSERT_TRUE(r.value.count(c.section)) << c.text;
    ASSERT_TRUE(r.value.at(c.section).count(c.key)) << c.text;
    EXPECT_EQ(r.value.at(c.section).at(c.key), c.value) << c.text;
  }
}

// One bad line fails the whole text, and lines count from 1. A header must be closed, named and
// followed by nothing except a comment.
TEST(IniReader, MalformedLinesFailTheWholeText) {
  const struct {
    const char* text;
    const char* err;
  } cases[] = {
      {"[mqtt]\nhost", "ini: line 2: neither '=' nor ':' separates a key from a value"},
      {"[mqtt", "ini: line 1: unclosed section header"},
      {"[]\na=b", "ini: line 1: empty section name"},
      {"[mqtt] x\na=b", "ini: line 1: text after the section header"},
      {"[mqtt]\n = b", "ini: line 2: empty key name"},
  };
  for (const auto& c : cases) {
    auto r = sdk::config::parseIni(c.text);
    ASSERT_TRUE(r.err) << c.text;
    EXPECT_EQ(r.err.text(), c.err);
  }
}

// The prefix sets the base: 0x is 16, 0b is 2, and 0o or a bare leading 0 is 8. Hence 0x75B is
// 7*256 + 5*16 + 11 = 1883, while 01883 fails because 8 is no octal digit. A single underscore may
// stand between digits or after the prefix. Whatever does not parse gives 0, and so does a number
// outside 64 bits, which is not clamped to the nearest limit.
TEST(IntLiteral, Table) {
  const struct {
    const char* text;
    std::int64_t value;
  } cases[] = {
      {"1883", 1883},
      {"+1883", 1883},
      {"-1883", -1883},
      {"0x75B", 1883},
      {"0X75b", 1883},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0B101", 5},
      {"0", 0},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"0_17", 15},
      {"01883", 0},
      {"abc", 0},
      {"", 0},
      {" 1883", 0},
      {"1883 ", 0},
      {"1__0", 0},
      {"_1", 0},
      {"1_", 0},
      {"0x", 0},
      {"0x_", 0},
      {"0b", 0},
      {"0b102", 0},
      {"-", 0},
      {"+-1", 0},
      {"1.5", 0},
      {"1e3", 0},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"0xFFFFFFFFFFFFFFFFF", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sdk::config::parseIntLiteral(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST_F(ConfigTest, Defaults) {
  // The file sets an unrelated key, so the values below come from the defaults. Keys without a
  // default, such as mqtt.password, read as an empty text or 0.
  loadIni("[driver]\nid = d1\n");
  EXPECT_EQ(getString("data.action"), "mqtt");
  EXPECT_EQ(getString("traefik.host"), "traefik");
  EXPECT_EQ(getInt("traefik.port"), 80);
  EXPECT_EQ(getString("traefik.port"), "80");
  EXPECT_EQ(getString("consul.host"), "consul");
  EXPECT_EQ(getInt("consul.port"), 8500);
  EXPECT_EQ(getString("mqtt.host"), "mqtt");
  EXPECT_EQ(getInt("mqtt.port"), 1883);
  EXPECT_EQ(getString("mqtt.username"), "admin");
  EXPECT_EQ(getString("rabbit.host"), "rabbit");
  EXPECT_EQ(getInt("rabbit.port"), 5672);
  EXPECT_EQ(getString("rabbit.username"), "admin");
  EXPECT_EQ(getString("mqtt.password"), "");
  EXPECT_EQ(getInt("service.port"), 0);
  EXPECT_EQ(getString("driver.id"), "d1");
  // Lookup ignores the case of the key.
  EXPECT_EQ(getString("DRIVER.ID"), "d1");
}

// A non-empty variable for the full key wins. Otherwise a non-empty section variable blanks the
// key: with MQTT=x, host reads as "" even though the file says broker1, and adding MQTT.HOST=b3
// gives b3. A variable set to an empty text counts as unset, whereas an empty value in the file is
// kept and does not fall back to the default.
TEST_F(ConfigTest, EnvironmentOverrides) {
  const struct {
    const char* ini;
    std::vector<std::pair<const char*, const char*>> env;
    const char* key;
    const char* text;
    std::int64_t number;
  } cases[] = {
      {"[mqtt]\nhost = broker1", {}, "mqtt.host", "broker1", 0},
      {"[mqtt]\nhost = broker1", {{"MQTT.HOST", "broker2"}}, "mqtt.host", "broker2", 0},
      {"[mqtt]\nhost = broker1", {{"MQTT.HOST", ""}}, "mqtt.host", "broker1", 0},
      {"[mqtt]\nhost = broker1", {{"MQTT", "x"}}, "mqtt.host", "", 0},
      {"[mqtt]\nhost = broker1", {{"MQTT", ""}}, "mqtt.host", "broker1", 0},
      {"[mqtt]\nhost = broker1", {{"MQTT", "x"}, {"MQTT.HOST", "b3"}}, "mqtt.host", "b3", 0},
      {"", {{"MQTT", "x"}}, "mqtt.port", "", 0},  // defaults blanked too
      {"", {{"MQTT", "x"}}, "mqtt.username", "", 0},
      {"[mqtt]\nport = 0x75B", {}, "mqtt.port", "0x75B", 1883},
      {"[mqtt]\nport = 01883", {}, "mqtt.port", "01883", 0},
      {"[mqtt]\nport = abc", {}, "mqtt.port", "abc", 0},
      {"[mqtt]\nport =", {}, "mqtt.port", "", 0},  // empty, not the default
      {"", {{"MQTT.PORT", " 1883"}}, "mqtt.port", " 1883", 0},
      {"", {{"MQTT.PORT", "1_883"}}, "mqtt.port", "1_883", 1883},
      {"[traefik]\nport = 8080", {{"TRAEFIK.PORT", "9090"}}, "traefik.port", "9090", 9090},
      {"[data]\naction = rabbit", {}, "data.action", "rabbit", 0},
      {"[data]\naction = rabbit", {{"DATA", "1"}}, "data.action", "", 0},
      {"[mqtt]\nclientId = c1", {}, "mqtt.clientId", "c1", 0},
      {"[mqtt]\nclientId = c1", {{"MQTT.CLIENTID", "c2"}}, "mqtt.clientId", "c2", 0},
  };
  for (const auto& c : cases) {
    // Created anew for each case, so one case's variables are gone before the next begins.
    EnvGuard env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    TempDir dir;
    dir.write("config", c.ini);
    ASSERT_FALSE(sdk::config::load(dir.path()));
    EXPECT_EQ(getString(c.key), c.text) << c.ini << " / " << c.key;
    // The number is read from the same text, so a value such as "broker1" gives 0.
    EXPECT_EQ(getInt(c.key), c.number) << c.ini << " / " << c.key;
  }
}

// A port that is no port names its key, the value as given and where it
// came from; what the value reads as is said when that differs.
TEST_F(ConfigTest, PortErrorsNameTheKeyAndTheValueGiven) {
  // The "reads as" part appears when the parsed number, written in decimal, differs from the text:
  // "70000" goes without it, but 0x11170 is reported as 70000. A blanked key has no value to
  // quote, so its message names the section variable instead.
  const struct {
    const char* ini;
    std::vector<std::pair<const char*, const char*>> env;
    const char* key;
    const char* text;  // "" when the port is fine
  } cases[] = {
      {"[mqtt]\nport = 1883", {}, "mqtt.port", ""},
      {"", {}, "mqtt.port", ""},  // default 1883
      {"[mqtt]\nport = 65535", {}, "mqtt.port", ""},
      {"",
       {{"MQTT.PORT", "18x83"}},
       "mqtt.port",
       "mqtt.port = \"18x83\" (from the environment variable MQTT.PORT) reads as 0: not a port "
       "number (1 to 65535)"},
      {"[traefik]\nport = abc",
       {},
       "traefik.port",
       "traefik.port = \"abc\" reads as 0: not a port number (1 to 65535)"},
      {"[rabbit]\nport = 70000",
       {},
       "rabbit.port",
       "rabbit.port = \"70000\": not a port number (1 to 65535)"},
      {"[rabbit]\nport = 0x11170",
       {},
       "rabbit.port",
       "rabbit.port = \"0x11170\" reads as 70000: not a port number (1 to 65535)"},
      {"[consul]\nport =",
       {},
       "consul.port",
       "consul.port = \"\" reads as 0: not a port number (1 to 65535)"},
      {"[consul]\nport = -1",
       {},
       "consul.port",
       "consul.port = \"-1\": not a port number (1 to 65535)"},
      {"[mqtt]\nport = 1883",
       {{"MQTT", "x"}},
       "mqtt.port",
       "mqtt.port (blanked by the environment variable MQTT) reads as 0: not a port number (1 to "
       "65535)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ini) + " / " + c.key);
    EnvGuard env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    TempDir dir;
    dir.write("config", c.ini);
    ASSERT_FALSE(sdk::config::load(dir.path()));
    // checkPort receives the number already parsed; the key lets it report the original text and
    // its source.
    sdk::Error e = sdk::config::checkPort(c.key, getInt(c.key));
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(static_cast<bool>(e), *c.text != '\0');
  }
}

// service.port: 0 (or text that reads as 0) means 9000; anything else
// outside 1..65535 is refused, values past 32 bits included, whose low bits
// would otherwise pass for a port.
TEST_F(ConfigTest, ServicePortAfterItsDefaultRule) {
  // 4294976296 is 2^32 + 9000, so cutting it to 32 bits would leave the plausible port 9000.
  // 0x1_0000 is 65536, one past the highest port.
  const struct {
    const char* value;
    bool ok;
  } cases[] = {
      {"0", true},           {"abc", true},          {"8080", true},      {"65535", true},
      {"65536", false},      {"70000", false},       {"-1", false},       {"4294976296", false},
      {"4294967296", false}, {"-4294967296", false}, {"0x1_0000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EnvGuard env;
    env.set("SERVICE.PORT", c.value);
    // No file is loaded here, so the value comes from the environment. servicePort runs first and
    // turns 0 into 9000; checking before that step would refuse a port that was simply left unset.
    sdk::Error e =
        sdk::config::checkPort("service.port", sdk::consul::servicePort(getInt("service.port")));
    EXPECT_EQ(!e, c.ok) << e.text();
    if (e) {
      // rfind with position 0 tests for a prefix: the message must open with the value as it was
      // given, not as it was parsed.
      EXPECT_EQ(e.text().rfind(std::string("service.port = \"") + c.value + "\"", 0), 0u)
          << e.text();
    }
  }
}

// The names debug, info, warn and error count in any case. Others, "warning" included, end at
// Error, and so does " debug", whose quotes preserve the leading blank.
TEST_F(ConfigTest, LogInitThreshold) {
  using sdk::console::Level;
  const struct {
    const char* ini;
    const char* env;
    Level level;
  } cases[] = {
      {"", nullptr, Level::Error},
      {"[log]\nlevel = debug", nullptr, Level::Debug},
      {"[log]\nlevel = Debug", nullptr, Level::Debug},
      {"[LOG]\nLEVEL = INFO", nullptr, Level::Info},
      {"[log]\nlevel = warn", nullptr, Level::Warning},
      {"[log]\nlevel = error", nullptr, Level::Error},
      {"[log]\nlevel = warning", nullptr, Level::Error},
      {"[log]\nlevel = trace", nullptr, Level::Error},
      {"[log]\nlevel = panic", nullptr, Level::Error},
      {"[log]\nlevel = \" debug\"", nullptr, Level::Error},
      {"level = DEBUG\n[log]", nullptr, Level::Error},  // DEFAULT section: no effect
      {"[log]\nlevel = info", "debug", Level::Debug},
  };
  // The threshold belongs to the process and the fixture does not reset it, so it is put back at
  // the end.
  Level saved = sdk::console::threshold();
  for (const auto& c : cases) {
    EnvGuard env;
    if (c.env) env.set("LOG.LEVEL", c.env);
    TempDir dir;
    dir.write("config", c.ini);
    ASSERT_FALSE(sdk::config::load(dir.path()));
    // Starting from Error keeps a level set by the previous case from passing for this one's
    // result.
    sdk::console::setThreshold(Level::Error);
    sdk::config::logInit();
    EXPECT_EQ(sdk::console::threshold(), c.level) << c.ini;
  }
  sdk::console::setThreshold(saved);
}

TEST_F(ConfigTest, LoadReplacesTheConfigurationOnlyOnSuccess) {
  loadIni("[mqtt]\nhost = kept");
  TempDir bad;
  // A line with no separator makes parsing fail, and the earlier configuration must then stay in
  // force as a whole.
  bad.write("config", "garbage");
  EXPECT_TRUE(sdk::config::load(bad.path()));
  EXPECT_EQ(getString("mqtt.host"), "kept");
}

}  // namespace

namespace {

// A secret from its own key or from the file its ...File key names: the
// file's line break goes, anything else stays; a file that cannot be read
// is an error naming the key, never the content.
TEST_F(ConfigTest, SecretsFromFiles) {
  TempDir files;
  files.write("lf", "pw-lf\n");
  files.write("crlf", "pw-crlf\r\n");
  files.write("bare", " pw bare ");
  files.write("empty", "");
  struct Case {
    // When the file key is set it takes precedence over the plain key, even if the file is empty:
    // that case expects "" and not "from-the-key".
    std::string fileKeyValue;  // empty: no file key
    std::string expect;
  } cases[] = {
      {"", "from-the-key"},
      {(files.path() / "lf").string(), "pw-lf"},
      {(files.path() / "crlf").string(), "pw-crlf"},
      {(files.path() / "bare").string(), " pw bare "},
      {(files.path() / "empty").string(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileKeyValue);
    std::string ini = "[mqtt]\npassword = from-the-key\n";
    // The path travels as an INI value, so a ';' in it would cut it short.
    if (!c.fileKeyValue.empty()) ini += "passwordFile = " + c.fileKeyValue + "\n";
    loadIni(ini);
    sdk::Result<std::string> r = sdk::config::secret("mqtt.password");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, c.expect);
  }

  // The same words on every system (Windows refuses to open a folder).
  const std::string missing = (files.path() / "missing").string();
  const std::string folder = files.path().string();
  const struct {
    std::string path;
    std::string want;  // the error text, or its start when the system's reason follows
    // True compares the whole text; false compares the start, because the reason after it is
    // worded by the operating system.
    bool whole;
  } bad[] = {
      {missing, "service.tokenFile: open " + missing + ": ", false},
      {folder, "service.tokenFile: read " + folder + ": not a regular file", true},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.path);
    loadIni("[service]\ntokenFile = " + b.path + "\n");
    sdk::Result<std::string> r = sdk::config::secret("service.token");
    ASSERT_TRUE(r.err);
    if (b.whole) {
      EXPECT_EQ(r.err.text(), b.want);
    } else {
      EXPECT_EQ(r.err.text().rfind(b.want, 0), 0u) << r.err.text();
    }
  }
}

}  // namespace

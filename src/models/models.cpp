/*
 * Turns JSON configuration text into a list of models, and writes tags and devices back out as
 * text. readModels parses the whole text into a tree, then one Reader walks it from models down to
 * tags and settings, carrying the member path along for error messages. The Reader's single error
 * is shared state: once set, it ends the list and object loops, and the caller's list is replaced
 * only after a walk without errors. TagRecord pairs a tag with its parsed JSON object, built once
 * in the constructor.
 */
#include "models/models.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "sdk/core/json.h"
#include "sdk/core/text.h"

namespace models {
namespace {

using Json = nlohmann::ordered_json;

// Reading stops at the first member that does not fit its field; the error
// names the member by its path so that a large configuration is easy to fix.
class Reader {
 public:
  sdk::Error err;

  bool failed() const { return static_cast<bool>(err); }

  // Keeps the first error, so a later call cannot hide the original cause. The path reads like
  // "[0].device.settings.port" for the port of the first model.
  void fail(const std::string& path, const std::string& why) {
    if (!failed()) err = sdk::Error("json: cannot read \"" + path + "\": " + why);
  }

  void readString(const Json& j, const std::string& path, std::string& out) {
    // As in the other readers, null counts as absent: the field keeps the value it had.
    if (j.is_null()) return;
    if (!j.is_string()) return fail(path, kindOf(j) + " is not a string");
    out = j.get_ref<const std::string&>();
  }

  void readInt(const Json& j, const std::string& path, std::int64_t& out) {
    if (j.is_null()) return;
    // The library reports unsigned numbers as integers too, and its parser stores non-negative
    // ones as unsigned. This branch therefore takes the negative numbers, which always fit.
    if (j.is_number_integer() && !j.is_number_unsigned()) {
      out = j.get<std::int64_t>();
      return;
    }
    if (j.is_number_unsigned()) {
      auto u = j.get<std::uint64_t>();
      // 9223372036854775807 passes; one more would turn negative in the cast below, so it is
      // refused here.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(path, "the number " + j.dump() + " is out of the 64-bit integer range");
      }
      out = static_cast<std::int64_t>(u);
      return;
    }
    if (j.is_number_float()) {
      // A fraction or exponent in the text (3.0 included) or a magnitude
      // beyond 64 bits: the reader keeps only a float for those.
      return fail(path, "the number " + j.dump() + " is not a 64-bit integer");
    }
    fail(path, kindOf(j) + " is not an integer");
  }

  void readFloat32(const Json& j, const std::string& path, float& out) {
    if (j.is_null()) return;
    if (!j.is_number()) return fail(path, kindOf(j) + " is not a number");
    double d = j.get<double>();
    float f = static_cast<float>(d);
    // The check follows the narrowing because a finite double can be too large for a float: 1e39
    // becomes infinity and is refused. Values too small for a float, such as 1e-50, become 0 and
    // are accepted.
    if (std::isinf(f)) return fail(path, "the number " + j.dump() + " is out of the float32 range");
    out = f;
  }

  template <class T, class F>
  void readList(const Json& j, const std::string& path, std::vector<T>& out, F readElement) {
    if (j.is_null()) return;
    if (!j.is_array()) return fail(path, kindOf(j) + " is not a list");
    // An empty list clears the target, while null above leaves it alone. A null element still adds
    // a default item, so positions match the document.
    out.clear();
    out.reserve(j.size());
    for (std::size_t i = 0; i < j.size() && !failed(); ++i) {
      T item{};
      readElement(j[i], path + "[" + std::to_string(i) + "]", item);
      out.push_back(std::move(item));
    }
  }

  // Calls `field(key, value)` for every member, the key resolved to one of
  // `keys` (exact match first, then ignoring ASCII letter case) or empty.
  template <std::size_t N, class F>
  void readObject(const Json& j, const std::string& path, const char* const (&keys)[N], F field) {
    if (j.is_null()) return;
    if (!j.is_object()) return fail(path, kindOf(j) + " is not an object");
    for (auto it = j.begin(); it != j.end() && !failed(); ++it) {
      std::string_view key = matchKey(it.key(), keys);
      // Unknown members are skipped without an error. The path uses the spelling from `keys`, not
      // the document's. If "Port" and "port" both occur, both are read in document order and the
      // later one wins.
      if (!key.empty()) field(key, it.value(), join(path, key));
    }
  }

  void readTag(const Json& j, const std::string& path, Tag& t) {
    // The final else below takes whatever key is left over, here "freqScale". A key added to this
    // list needs its own branch, or its value would land in that field; the other object readers
    // work the same way.
    static const char* const keys[] = {"id", "name", "pointName", "num", "EU", "freqScale"};
    readObject(j, path, keys, [&](std::string_view k, const Json& v, const std::string& p) {
      if (k == "id")
        readString(v, p, t.ID);
      else if (k == "name")
        readString(v, p, t.Name);
      else if (k == "pointName")
        readString(v, p, t.PointName);
      else if (k == "num")
        readInt(v, p, t.Num);
      else if (k == "EU")
        readString(v, p, t.EU);
      else
        readInt(v, p, t.FreqScale);
    });
  }

  // Only the kind is checked and the members are ignored. Each entry still adds an element to the
  // list, which dumpDevices counts.
  void readCommand(const Json& j, const std::string& path, Command&) {
    if (!j.is_null() && !j.is_object()) fail(path, kindOf(j) + " is not an object");
  }

  void readSettings(const Json& j, const std::string& path, Settings& s) {
    static const char* const keys[] = {"ModelID",  "testName", "testNumber",   "addr",      "port",
                                       "baseFreq", "channels", "startChannel", "driverName"};
    readObject(j, path, keys, [&](std::string_view k, const Json& v, const std::string& p) {
      if (k == "ModelID")
        readString(v, p, s.ModelID);
      else if (k == "testName")
        readString(v, p, s.TestName);
      else if (k == "testNumber")
        readString(v, p, s.TestNumber);
      else if (k == "addr")
        readString(v, p, s.Addr);
      else if (k == "port")
        readInt(v, p, s.Port);
      else if (k == "baseFreq")
        readFloat32(v, p, s.BaseFreq);
      else if (k == "channels")
        readInt(v, p, s.Channels);
      else if (k == "startChannel")
        readInt(v, p, s.StartChannel);
      else
        readString(v, p, s.DriverName);
    });
  }

  // Serves both a model's own "device" member and the one inside each of its devices, so both
  // accept the same layout.
  void readDeviceConfig(const Json& j, const std::string& path, DeviceConfig& c) {
    static const char* const keys[] = {"tags", "commands", "settings"};
    readObject(j, path, keys, [&](std::string_view k, const Json& v, const std::string& p) {
      if (k == "tags") {
        readList(v, p, c.Tags,
                 [&](const Json& e, const std::string& ep, Tag& t) { readTag(e, ep, t); });
      } else if (k == "commands") {
        readList(v, p, c.Commands, [&](const Json& e, const std::string& ep, Command& cmd) {
          readCommand(e, ep, cmd);
        });
      } else {
        readSettings(v, p, c.Settings);
      }
    });
  }

  void readDevice(const Json& j, const std::string& path, Device& d) {
    static const char* const keys[] = {"id", "uid", "device"};
    readObject(j, path, keys, [&](std::string_view k, const Json& v, const std::string& p) {
      if (k == "id")
        readString(v, p, d.Id);
      else if (k == "uid")
        readString(v, p, d.Uid);
      else
        readDeviceConfig(v, p, d.DeviceConfig);
    });
  }

  void readModel(const Json& j, const std::string& path, Model& m) {
    static const char* const keys[] = {"id", "device", "devices"};
    readObject(j, path, keys, [&](std::string_view k, const Json& v, const std::string& p) {
      if (k == "id") {
        readString(v, p, m.Id);
      } else if (k == "device") {
        readDeviceConfig(v, p, m.DeviceConfig);
      } else {
        readList(v, p, m.Devices,
                 [&](const Json& e, const std::string& ep, Device& d) { readDevice(e, ep, d); });
      }
    });
  }

 private:
  static std::string join(const std::string& path, std::string_view key) {
    std::string p = path;
    // The root path is empty and gets no leading dot.
    if (!p.empty()) p.push_back('.');
    p.append(key);
    return p;
  }

  template <std::size_t N>
  static std::string_view matchKey(std::string_view key, const char* const (&keys)[N]) {
    // A full exact pass comes first, so an exact spelling wins even if an earlier entry differs
    // from it only in case. The returned view points into `keys`, not into the document; an empty
    // view means no match.
    for (const char* k : keys) {
      if (key == k) return k;
    }
    for (const char* k : keys) {
      if (sdk::text::equalFold(key, k)) return k;
    }
    return {};
  }

  static std::string kindOf(const Json& j) {
    switch (j.type()) {
      case Json::value_t::string:
        return "a string";
      case Json::value_t::boolean:
        return "a boolean";
      case Json::value_t::array:
        return "a list";
      case Json::value_t::object:
        return "an object";
      case Json::value_t::null:
        return "null";
      default:
        return "a number";
    }
  }
};

// Strings go in without quotes or escapes, so this text is for people to read and cannot be parsed
// back reliably.
void appendSettings(std::string& out, const Settings& s) {
  out += "{ModelID:" + s.ModelID + " TestName:" + s.TestName + " TestNumber:" + s.TestNumber +
         " Addr:" + s.Addr + " Port:" + std::to_string(s.Port) + " BaseFreq:";
  sdk::json::appendFloat32(out, s.BaseFreq);
  out += " Channels:" + std::to_string(s.Channels) +
         " StartChannel:" + std::to_string(s.StartChannel) + " DriverName:" + s.DriverName + "}";
}

void appendTagDump(std::string& out, const Tag& t) {
  out += "{ID:" + t.ID + " Name:" + t.Name + " PointName:" + t.PointName +
         " Num:" + std::to_string(t.Num) + " EU:" + t.EU +
         " FreqScale:" + std::to_string(t.FreqScale) + "}";
}

// The tag's JSON object as the host's reader would give it back from the
// writer's text: numbers as 64-bit floats, strings after the writer's
// replacement of bytes that are not UTF-8.
sdk::Map tagObject(const Tag& tag) {
  // Going through the text gives the map the same rounding and string replacement a reader of that
  // text would see. The map built by hand below is the fallback for text that does not parse to an
  // object.
  std::string text;
  appendTagJson(text, tag);
  auto parsed = sdk::json::parse(text);
  if (!parsed.err && parsed.value.kind() == sdk::Kind::Map) return parsed.value.asMap();
  sdk::Map m;
  m.emplace("id", sdk::Value::makeString(tag.ID));
  m.emplace("name", sdk::Value::makeString(tag.Name));
  m.emplace("pointName", sdk::Value::makeString(tag.PointName));
  // A double holds whole numbers exactly only up to 2^53: 9007199254740993 becomes
  // 9007199254740992.
  m.emplace("num", sdk::Value::makeFloat64(static_cast<double>(tag.Num)));
  m.emplace("EU", sdk::Value::makeString(tag.EU));
  m.emplace("freqScale", sdk::Value::makeFloat64(static_cast<double>(tag.FreqScale)));
  return m;
}

}  // namespace

// Uses the member names readTag matches, so the two must change together. Integers are written as
// integers, without a detour through double.
void appendTagJson(std::string& out, const Tag& tag) {
  out += "{\"id\":";
  sdk::json::appendString(out, tag.ID);
  out += ",\"name\":";
  sdk::json::appendString(out, tag.Name);
  out += ",\"pointName\":";
  sdk::json::appendString(out, tag.PointName);
  out += ",\"num\":";
  sdk::json::appendInt(out, tag.Num);
  out += ",\"EU\":";
  sdk::json::appendString(out, tag.EU);
  out += ",\"freqScale\":";
  sdk::json::appendInt(out, tag.FreqScale);
  out += '}';
}

// object_ is built from tag_, because the parameter has already been moved from. Members
// initialise in declaration order, so tag_ must stay declared before object_.
TagRecord::TagRecord(Tag tag) : tag_(std::move(tag)), object_(tagObject(tag_)) {}

// Writes from tag_ rather than object_, which keeps large integers exact and the member order
// fixed.
sdk::Error TagRecord::appendJson(std::string& out) const {
  appendTagJson(out, tag_);
  return {};
}

sdk::Error readModels(std::string_view text, std::vector<Model>& out) {
  // A document nested deeper than the host's own reader allows is refused
  // before the library builds (and later frees) a tree that deep.
  if (sdk::Error err = sdk::json::checkDepth(text)) return err;
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return sdk::Error(std::string("json: ") + e.what());
  }
  std::vector<Model> models;
  Reader r;
  // Checked here because readList would report the root with an empty path. A document that is
  // just null passes and yields an empty list.
  if (!doc.is_null() && !doc.is_array()) {
    return sdk::Error("json: cannot read the model list: the text is not a JSON array");
  }
  r.readList(doc, "", models,
             [&](const Json& e, const std::string& p, Model& m) { r.readModel(e, p, m); });
  if (r.failed()) return r.err;
  // The only write to `out`: every error return above leaves the caller's list as it was.
  out = std::move(models);
  return {};
}

// An empty list gives "[]"; entries are separated by single spaces. Commands appear only as a
// count, since their contents are not kept.
std::string dumpDevices(const std::vector<Device>& devices) {
  std::string out = "[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const Device& d = devices[i];
    if (i > 0) out += ' ';
    out += "{Id:" + d.Id + " Uid:" + d.Uid + " DeviceConfig:{Tags:[";
    for (std::size_t k = 0; k < d.DeviceConfig.Tags.size(); ++k) {
      if (k > 0) out += ' ';
      appendTagDump(out, d.DeviceConfig.Tags[k]);
    }
    out += "] Commands:" + std::to_string(d.DeviceConfig.Commands.size()) + " Settings:";
    appendSettings(out, d.DeviceConfig.Settings);
    // The first brace closes DeviceConfig, the second the device.
    out += "}}";
  }
  out += ']';
  return out;
}

}  // namespace models

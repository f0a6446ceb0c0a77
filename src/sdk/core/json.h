#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sdk/core/error.h"
#include "sdk/core/value.h"

// The host's JSON writer and reader. The writer's output is fixed to the
// byte: compact, map keys in unsigned byte order, shortest round-trip floats
// with the plain/exponent layout of the platform, and HTML-safe string
// escapes. Both are safe for concurrent use (they keep no state).
namespace sdk::json {

// Appends the compact JSON form of `v` to `out`. On failure (a NaN or an
// infinite number anywhere inside) `out` may hold a partial text and the
// error names the value, e.g. "json: unsupported value: NaN".
Error append(std::string& out, const Value& v);

// The whole JSON text of `v`.
Result<std::string> write(const Value& v);

// Appends `s` as a quoted JSON string with the writer's escapes.
void appendString(std::string& out, std::string_view s);

// Numbers by the writer's rules. The float forms fail on NaN and infinity.
Error appendFloat64(std::string& out, double d);
Error appendFloat32(std::string& out, float f);
void appendInt(std::string& out, std::int64_t v);
void appendUint(std::string& out, std::uint64_t v);

// Deeper documents are refused by every reader of outside JSON: freeing,
// copying or writing a tree recurses as deep as it nests (some 200 bytes of
// stack a level), and any thread, with any stack size, may read a peer's
// text. No platform message or configuration nests beyond a handful of
// levels.
inline constexpr std::size_t kMaxDepth = 1000;

// Fails with "json: exceeded max depth" when arrays and objects in `text`
// nest deeper than kMaxDepth. Only brackets outside strings count; nothing
// else of the text is checked, so it costs one pass and no memory.
Error checkDepth(std::string_view text);

// Reads one JSON text into a value tree: objects as Map, arrays as List,
// numbers as Float64 (a number beyond the double range is an error),
// strings, booleans and null as themselves. With `allowTrailing`, anything
// after the first complete value is ignored; otherwise it is an error.
// Bytes that are not valid UTF-8 inside strings read as U+FFFD; nesting
// deeper than 1000 levels is an error.
Result<Value> parse(std::string_view text, bool allowTrailing = false);

// The text that write(parse(text)) gives, made without the value tree: a
// tree costs some fifty bytes a number, this a small multiple of the text.
Result<std::string> canonical(std::string_view text, bool allowTrailing = false);

// One member of an object, as readMembers hands it on.
struct Member {
  std::string key;
  Kind kind = Kind::Null;  // Null, Bool, Float64, String, List or Map
  std::string string;      // the value of a String
  std::string json;        // the value's canonical text, when asked for
};

// Reads one JSON text (under parse's rules) and returns the kind of its
// value. When that is an object, each member goes to `sink` in document
// order, repeated keys included, as soon as its value is read; `wantJson`
// says by key whose canonical text is wanted. Other values are checked but
// not kept, so a reader of a few members costs little whatever the rest.
Result<Kind> readMembers(std::string_view text, bool allowTrailing,
                         const std::function<bool(std::string_view key)>& wantJson,
                         const std::function<void(Member&&)>& sink);

// The word a decoding error uses for a parsed value's kind: "null", "bool",
// "number", "string", "array" or "object".
std::string_view kindWord(Kind k);
// "json: cannot unmarshal <kind word> into <target>".
Error cannotUnmarshal(Kind k, std::string_view target);

}  // namespace sdk::json

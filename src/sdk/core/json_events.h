#pragma once

#include <string>
#include <string_view>

#include "sdk/core/error.h"
#include "sdk/core/json.h"
#include "sdk/core/value.h"

// What the JSON readers share: nlohmann's SAX parser reduced to four calls,
// with the reader's rules applied in one place (bytes that are not valid
// UTF-8 inside strings read as U+FFFD, the integer -0 stays negative zero,
// numbers beyond the double range fail, nesting deeper than
// json::kMaxDepth fails). Nothing here builds a tree: each reader keeps what it needs.
namespace sdk::json::detail {

inline constexpr const char* kDepthError = "json: exceeded max depth";

// The events of one JSON value in document order. A false return stops the
// reading with the error failure() gives, or "json: invalid input".
class Events {
 public:
  virtual ~Events() = default;
  virtual Error failure() const { return {}; }
  // null, a boolean, a number (always Float64) or a string.
  virtual bool scalar(Value v) = 0;
  virtual bool open(bool isMap) = 0;
  virtual bool key(std::string k) = 0;
  virtual bool close() = 0;
};

// Reads the first JSON value of `text` into `events`. With `allowTrailing`
// anything after that value is ignored; otherwise it is an error.
Error read(std::string_view text, bool allowTrailing, Events& events);

}  // namespace sdk::json::detail

#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "sdk/core/error.h"

// The console log: one logfmt-like line per message on standard output,
// written whole under one lock. A panic-level line ends the process with
// status 2 from whichever thread writes it. Beside it, the plain log: a
// dated line on standard error.
namespace sdk::console {

enum class Level : int { Panic = 0, Error = 1, Warning = 2, Info = 3, Debug = 4 };

// The threshold is set once at start (from log.level) and only read after.
void setThreshold(Level l);
Level threshold();
inline bool enabled(Level l) {
  return l == Level::Panic || static_cast<int>(l) <= static_cast<int>(threshold());
}

// Messages carry text that peers chose (a gateway's error body, names from
// the device configuration, a station's reply), which can be megabytes. A
// console message is cut to this many bytes.
inline constexpr std::size_t kMaxMessageBytes = 4096;

// `text` as it is when it fits in `max` bytes; otherwise its head, cut at a
// character boundary, followed by the marker "... [N bytes cut]".
std::string clip(std::string_view text, std::size_t max = kMaxMessageBytes);

// "panic", "error", "warning", "info", "debug".
std::string_view levelWord(Level l);

// One console line for a message made at `when`, line feed included; the
// message clipped to kMaxMessageBytes.
std::string formatLine(Level l, std::string_view msg, std::chrono::system_clock::time_point when);

// Writes one line if the level passes the threshold, secrets masked
// (sdk/core/secrets.h). Panic never returns.
void write(Level l, std::string_view msg);

// The plain log: "YYYY/MM/DD hh:mm:ss msg\n" on standard error, one write,
// secrets masked.
void plain(std::string_view msg);

// Tests may catch lines instead of writing them to the process's output.
// Passing nullptr restores standard output. Not for use while other
// threads log.
using Sink = void (*)(void* ctx, std::string_view line);
void setSinkForTesting(Sink sink, void* ctx);

// Message parts: texts as they are, errors by their text, numbers in decimal.
inline void appendPart(std::string& m, std::string_view s) {
  m.append(s);
}
inline void appendPart(std::string& m, const char* s) {
  m.append(s);
}
inline void appendPart(std::string& m, const std::string& s) {
  m.append(s);
}
inline void appendPart(std::string& m, const Error& e) {
  m.append(e.text());
}
template <std::integral T>
void appendPart(std::string& m, T v) {
  if constexpr (std::is_same_v<T, bool>) {
    m.append(v ? "true" : "false");
  } else {
    m.append(std::to_string(v));
  }
}

// Joins the parts with one blank each, as most messages are made.
template <class... P>
std::string join(const P&... parts) {
  std::string m;
  bool first = true;
  ((first ? (void)(first = false) : (void)m.push_back(' '), appendPart(m, parts)), ...);
  return m;
}

template <class... P>
void line(Level l, const P&... parts) {
  if (!enabled(l)) return;
  write(l, join(parts...));
}
template <class... P>
void debug(const P&... p) {
  line(Level::Debug, p...);
}
template <class... P>
void info(const P&... p) {
  line(Level::Info, p...);
}
template <class... P>
void warn(const P&... p) {
  line(Level::Warning, p...);
}
template <class... P>
void error(const P&... p) {
  line(Level::Error, p...);
}
template <class... P>
[[noreturn]] void panic(const P&... p) {
  write(Level::Panic, join(p...));
  __builtin_unreachable();
}

}  // namespace sdk::console

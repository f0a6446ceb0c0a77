// The command channel's request decoding: the one-pass member walk must
// agree with the tree reader on every text the reader accepts, the kept
// argument must be the writer's own text, and every decoded request yields
// a reply that is one JSON text and a line feed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/command/command_codec.h"
#include "sdk/core/json.h"

namespace {

// The text the tree reader and the writer make of `text`, or nothing.
std::optional<std::string> viaTree(std::string_view text) {
  auto doc = sdk::json::parse(text, true);
  if (doc.err) return std::nullopt;
  auto w = sdk::json::write(doc.value);
  if (w.err) std::abort();  // nothing read can be unwritable
  return w.value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto req = sdk::command::decodeRequest(text);
  auto doc = sdk::json::parse(text, true);
  // Only a type mismatch may fail an object the reader accepted.
  if (!doc.err && doc.value.kind() == sdk::Kind::Map && req.err &&
      !req.err.is(sdk::ErrorCode::Type)) {
    std::abort();
  }
  auto canon = sdk::json::canonical(text, true);
  if (static_cast<bool>(canon.err) != static_cast<bool>(doc.err)) std::abort();
  if (!doc.err && canon.value != viaTree(text)) std::abort();
  if (req.err) return 0;
  if (doc.err) std::abort();

  // The kept argument reads back to itself.
  if (viaTree(req.value.data) != req.value.data) std::abort();
  auto cmd = sdk::command::decodeCommand(req.value.data);
  if (!cmd.err && viaTree(cmd.value.command) != cmd.value.command) std::abort();

  auto dataValue = sdk::json::parse(req.value.data);
  if (dataValue.err) std::abort();
  sdk::command::Reply r{req.value.requestId, 200, dataValue.value};
  std::string msg = sdk::command::replyMessage(r);
  if (msg.empty() || msg.back() != '\n') std::abort();
  std::string_view body = std::string_view(msg).substr(0, msg.size() - 1);
  auto back = sdk::json::parse(body);
  if (back.err) {
    // The reply holds the argument one level deeper than the request did:
    // an argument at the reader's depth limit makes a reply one past it,
    // and only that may stop the reader here.
    if (!back.err.is(sdk::ErrorCode::TooDeep) || body.front() != '{') std::abort();
    return 0;
  }
  if (back.value.kind() != sdk::Kind::Map) std::abort();
  return 0;
}

// The command channel's request decoding: the member walk over the raw text
// must agree with the reader on every text the reader accepts, and every
// decoded request yields a reply that is one JSON text and a line feed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdk/command/command_codec.h"
#include "sdk/core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto req = sdk::command::decodeRequest(text);
  auto doc = sdk::json::parse(text, true);
  // Only a type mismatch may fail an object the reader accepted.
  if (!doc.err && doc.value.kind() == sdk::Kind::Map && req.err &&
      !req.err.text().starts_with("json: cannot unmarshal")) {
    std::abort();
  }
  if (req.err) return 0;
  if (doc.err) std::abort();

  auto dataText = sdk::json::write(req.value.data);
  if (dataText.err) std::abort();
  auto cmd = sdk::command::decodeCommand(dataText.value);
  if (!cmd.err && sdk::json::write(cmd.value.command).err) std::abort();

  sdk::command::Reply r{req.value.requestId, 200, req.value.data};
  std::string msg = sdk::command::replyMessage(r);
  if (msg.empty() || msg.back() != '\n') std::abort();
  auto back = sdk::json::parse(std::string_view(msg).substr(0, msg.size() - 1));
  if (back.err || back.value.kind() != sdk::Kind::Map) std::abort();
  return 0;
}

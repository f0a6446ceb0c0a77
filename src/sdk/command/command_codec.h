#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "sdk/core/app.h"
#include "sdk/core/driver.h"
#include "sdk/core/error.h"
#include "sdk/core/value.h"

// The command channel's messages: requests from the platform, the "run"
// argument, the replies, and the dispatch of one request to the driver.
// Nothing here does I/O of its own.
namespace sdk::command {

// The reply texts.
inline constexpr std::string_view kStarted = "驱动启动成功";
inline constexpr std::string_view kReloaded = "驱动重启成功";
inline constexpr std::string_view kCommandWritten = "指令写入成功";
inline constexpr std::string_view kConfigError = "查询配置错误,";
inline constexpr std::string_view kCommandError = "指令转换错误,";
inline constexpr std::string_view kEncodeError = "序列化数据错误,";
inline constexpr std::string_view kNoAction = "未找到执行动作";

inline constexpr int kOk = 200;
inline constexpr int kFailed = 400;

struct Request {
  std::string requestId;
  std::string action;
  // The argument re-encoded by the host's writer (objects with their keys in
  // byte order, numbers as doubles): "null" when absent. Kept as text, not
  // a value tree, so that a large message costs a small multiple of itself.
  std::string data = "null";
};

// Decodes one message in one pass: the first JSON value in it, the rest
// ignored. Keys match the fields exactly or regardless of letter case, the
// last of repeated keys counts, null leaves a text field as it was.
// `requestId` and `action` must be strings; a value that is not an object
// fails, except a bare null, which reads as a request with no id and no
// action.
Result<Request> decodeRequest(std::string_view message);

// The "run" argument.
struct Command {
  std::string nodeId;
  std::string command = "null";  // re-encoded as the request's data is
};

// Decodes the JSON text of a "run" argument under the same key rules: an
// object or null; `nodeId` a string or null.
Result<Command> decodeCommand(std::string_view text);

struct Reply {
  std::string requestId;
  int code = kOk;
  Value result;
};

// A reply whose result is the record {"message": text}.
Reply messageReply(std::string requestId, int code, std::string_view text);

// {"requestId":..,"data":{"code":..,"result":..}} in compact JSON and a
// line feed. Fails only when the result holds a value JSON cannot carry.
Result<std::string> encodeReply(const Reply& r);

// The text message for a reply. A result that cannot be encoded turns the
// reply into a 400 naming the encoding error, so the platform still hears
// back about its request.
std::string replyMessage(const Reply& r);

// What a request acts on.
struct Target {
  App& app;
  Driver& driver;
  const std::function<Result<std::string>()>& getConfig;
};

// Runs the request's action ("start", "reload", "run", "debug"; letter case
// counts) and returns the reply.
Reply handle(const Request& req, const Target& t);

}  // namespace sdk::command

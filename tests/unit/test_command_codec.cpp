/*
 * Sends JSON command messages through decoding, handling and reply encoding and checks the exact
 * texts that come out. A message becomes a Request, handle picks the driver call by its action and
 * returns a Reply, and replyMessage turns that into one JSON line. The fake driver records what
 * reaches it, so the tests can also tell when it was left alone. Recorded calls build up within a
 * test, so counts and indexes depend on the order of the messages sent.
 */
#include "sdk/command/command_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "sdk/core/json.h"
#include "support/fake_driver.h"
#include "support/recording_app.h"

namespace {

using sdk::Value;
namespace command = sdk::command;

// Key names match in any case, a later duplicate wins and unknown keys are skipped. A null leaves
// a string as it was, so start followed by null is still start, while a null data replaces the
// earlier 1. Decoding ends with the first JSON value; what follows it is ignored.
TEST(DecodeRequest, Accepted) {
  struct Case {
    std::string msg;
    std::string id;
    std::string action;
    std::string data;  // the decoded data, re-encoded
  };
  const Case cases[] = {
      {R"({"requestId":"r1","action":"start"})", "r1", "start", "null"},
      {R"({"RequestID":"r2","ACTION":"reload"})", "r2", "reload", "null"},
      {R"({"action":"a","ACTION":"b"})", "", "b", "null"},
      {R"({"ACTION":"b","action":"a"})", "", "a", "null"},
      {R"({"action":"start","action":null})", "", "start", "null"},
      {R"({"requestId":null,"action":null})", "", "", "null"},
      {R"({"requestId":"x","other":[1,{"y":2}],"id":7})", "x", "", "null"},
      {R"({"action":"run"} {"action":"debug"})", "", "run", "null"},
      {R"({"action":"run"}garbage)", "", "run", "null"},
      {" \r\n\t{\"action\" : \"run\" , \"data\" : [ 1 , \"a\" ] } ", "", "run", R"([1,"a"])"},
      {R"({"\u0061ction":"debug"})", "", "debug", "null"},
      {"{\"reque\xC5\xBFtId\":\"long-s\"}", "long-s", "", "null"},
      {R"({"data":{"b":1,"a":{"d":true,"c":null}}})", "", "", R"({"a":{"c":null,"d":true},"b":1})"},
      {R"({"data":1,"data":null})", "", "", "null"},
      {R"({"data":9007199254740993})", "", "", "9007199254740992"},
      {R"({"data":"<&>"})", "", "", R"("\u003c\u0026\u003e")"},
      {"{\"action\":\"a\xff\"}", "", "a\xEF\xBF\xBD", "null"},
      {"null", "", "", "null"},
      {"{}", "", "", "null"},
  };
  for (const Case& c : cases) {
    sdk::Result<command::Request> r = command::decodeRequest(c.msg);
    ASSERT_FALSE(r.err) << c.msg << ": " << r.err.text();
    EXPECT_EQ(r.value.requestId, c.id) << c.msg;
    EXPECT_EQ(r.value.action, c.action) << c.msg;
    // Compared as text, so key order and escaping count: an object sent with b first is expected
    // with a first.
    EXPECT_EQ(r.value.data, c.data) << c.msg;
  }
}

// A valid duplicate does not rescue one of the wrong type: requestId 5 followed by "x" still
// fails. 1e400 is refused because it is beyond the range of a double, about 1.8e308.
TEST(DecodeRequest, Refused) {
  const std::string cases[] = {
      "",
      "   ",
      "{",
      R"({"requestId":"a",})",
      R"({"requestId":5,"action":"start"})",
      R"({"requestId":5,"requestId":"x"})",
      R"({"action":true})",
      R"({"action":["start"]})",
      R"({"ACTION":{}})",
      R"({"data":1e400})",
      "[]",
      R"("start")",
      "1",
      "true",
  };
  for (const std::string& msg : cases) {
    sdk::Result<command::Request> r = command::decodeRequest(msg);
    EXPECT_TRUE(r.err) << msg;
    EXPECT_FALSE(r.err.text().empty()) << msg;
  }
}

// A missing or null nodeId gives an empty string and a missing command gives null. The command may
// be an object or a string, but the text as a whole must be an object or null.
TEST(DecodeCommand, Table) {
  struct Case {
    std::string text;
    bool ok;
    std::string nodeId;
    std::string command;
  };
  const Case cases[] = {
      {R"({"command":{"a":1},"nodeId":"d1"})", true, "d1", R"({"a":1})"},
      {R"({"NODEID":"d2","Command":"raw"})", true, "d2", R"("raw")"},
      {R"({"nodeId":null})", true, "", "null"},
      {"null", true, "", "null"},
      {"{}", true, "", "null"},
      {R"("text")", false, "", ""},
      {"12", false, "", ""},
      {"[1]", false, "", ""},
      {"false", false, "", ""},
      {R"({"nodeId":3})", false, "", ""},
  };
  for (const Case& c : cases) {
    sdk::Result<command::Command> r = command::decodeCommand(c.text);
    EXPECT_EQ(!r.err, c.ok) << c.text << ": " << r.err.text();
    // A refused row has no value to compare, and an unexpected failure has just been reported
    // above.
    if (!c.ok || r.err) continue;
    EXPECT_EQ(r.value.nodeId, c.nodeId) << c.text;
    EXPECT_EQ(r.value.command, c.command) << c.text;
  }
}

// The form is fixed to the byte: requestId before data, code before result, no blanks, one newline
// at the end. Chinese text goes out as raw UTF-8, while <, &, > and U+2028 are escaped.
TEST(EncodeReply, Bytes) {
  EXPECT_EQ(
      command::replyMessage(command::messageReply("r1", 200, command::kStarted)),
      "{\"requestId\":\"r1\",\"data\":{\"code\":200,\"result\":{\"message\":\"驱动启动成功\"}}}\n");
  EXPECT_EQ(command::replyMessage(command::messageReply("<a&b>", 400, "x\u2028\n")),
            "{\"requestId\":\"\\u003ca\\u0026b\\u003e\",\"data\":{\"code\":400,\"result\":"
            "{\"message\":\"x\\u2028\\n\"}}}\n");
  EXPECT_EQ(command::replyMessage(command::Reply{"", 200, Value()}),
            "{\"requestId\":\"\",\"data\":{\"code\":200,\"result\":null}}\n");
}

// NaN has no JSON form. encodeReply reports that as an error, and replyMessage sends a 400 instead
// that keeps the requestId, so the reply can still be matched to its request.
TEST(EncodeReply, UnencodableResultBecomesA400) {
  command::Reply r{"r9", 200, Value::makeList({Value::makeFloat64(std::nan(""))})};
  EXPECT_TRUE(command::encodeReply(r).err);
  EXPECT_EQ(command::replyMessage(r),
            "{\"requestId\":\"r9\",\"data\":{\"code\":400,\"result\":{\"message\":"
            "\"序列化数据错误,json: unsupported value: NaN\"}}}\n");
}

class HandleTest : public ::testing::Test {
 protected:
  command::Reply handle(const std::string& msg) {
    sdk::Result<command::Request> r = command::decodeRequest(msg);
    // ASSERT_FALSE cannot be used in a function that returns a value, so a failed decode is
    // recorded and handling goes on.
    EXPECT_FALSE(r.err) << r.err.text();
    return command::handle(r.value, command::Target{app, driver, getConfig});
  }
  std::string handleToText(const std::string& msg) { return command::replyMessage(handle(msg)); }

  sdtest::RecordingApp app;
  sdtest::FakeDriver driver;
  // The value comes first, then the error; an empty error means success.
  sdk::Result<std::string> config{R"({"models":[]})", {}};
  // Captures this rather than a copy of config, so a test can assign config between messages and
  // the next lookup sees it.
  std::function<sdk::Result<std::string>()> getConfig = [this] { return config; };
};

// The message is inserted without JSON escaping, so it must be text that needs none.
std::string msgReply(const std::string& id, int code, const std::string& message) {
  return "{\"requestId\":\"" + id + "\",\"data\":{\"code\":" + std::to_string(code) +
         ",\"result\":{\"message\":\"" + message + "\"}}}\n";
}

TEST_F(HandleTest, StartAndReload) {
  EXPECT_EQ(handleToText(R"({"requestId":"1","action":"start"})"),
            msgReply("1", 200, "驱动启动成功"));
  EXPECT_EQ(handleToText(R"({"requestId":"2","action":"reload"})"),
            msgReply("2", 200, "驱动重启成功"));
  std::vector<sdtest::DriverCall> calls = driver.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "Start");
  EXPECT_EQ(calls[0].bytes, R"({"models":[]})");
  EXPECT_EQ(calls[1].op, "Reload");

  // A failed lookup is answered with a prefix before its text and does not reach the driver, so
  // the count below stays at 2.
  config = {{}, sdk::Error("请求状态:404,响应:not found")};
  EXPECT_EQ(handleToText(R"({"requestId":"3","action":"start"})"),
            msgReply("3", 400, "查询配置错误,请求状态:404,响应:not found"));
  EXPECT_EQ(handleToText(R"({"requestId":"4","action":"reload"})"),
            msgReply("4", 400, "查询配置错误,请求状态:404,响应:not found"));
  EXPECT_EQ(driver.calls().size(), 2u);

  // An empty configuration is no lookup error: it goes to the driver, whose own error comes back
  // without the lookup prefix.
  config = {"", {}};
  driver.setError("Start", sdk::Error("empty configuration"));
  driver.setError("Reload", sdk::Error("bad reload"));
  EXPECT_EQ(handleToText(R"({"requestId":"5","action":"start"})"),
            msgReply("5", 400, "empty configuration"));
  EXPECT_EQ(handleToText(R"({"requestId":"6","action":"reload"})"),
            msgReply("6", 400, "bad reload"));
}

// The driver gets the command re-encoded, not the bytes sent: keys are sorted at both levels and
// the large number is rounded to the nearest double.
TEST_F(HandleTest, RunReencodesTheCommandWithSortedKeys) {
  EXPECT_EQ(
      handleToText(
          R"({"requestId":"r","action":"run","data":{"nodeId":"d1","command":{"b":1,"a":{"z":9007199254740993,"y":[true]}}}})"),
      msgReply("r", 200, "指令写入成功"));
  std::vector<sdtest::DriverCall> calls = driver.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "Run");
  EXPECT_EQ(calls[0].nodeId, "d1");
  EXPECT_EQ(calls[0].bytes, R"({"a":{"y":[true],"z":9007199254740992},"b":1})");
}

// Missing data counts as null, which decodes to an empty nodeId and a null command. That is passed
// to the driver, not refused.
TEST_F(HandleTest, RunWithoutDataRunsNullOnNoNode) {
  EXPECT_EQ(handleToText(R"({"action":"run"})"), msgReply("", 200, "指令写入成功"));
  ASSERT_EQ(driver.calls().size(), 1u);
  EXPECT_EQ(driver.calls()[0].nodeId, "");
  EXPECT_EQ(driver.calls()[0].bytes, "null");
}

// These fail while data is turned into a Command, before the driver is called. Only the start of
// the message is compared, as the rest depends on the row.
TEST_F(HandleTest, RunRefusesArgumentsThatAreNoCommand) {
  for (const char* data : {R"("text")", "12", "[1,2]", "true", R"({"nodeId":1})"}) {
    command::Reply r =
        handle(std::string(R"({"requestId":"q","action":"run","data":)") + data + "}");
    EXPECT_EQ(r.code, 400) << data;
    std::string msg = r.result.asMap().at("message").asString();
    EXPECT_TRUE(msg.starts_with("指令转换错误,json: ")) << msg;
  }
  EXPECT_TRUE(driver.calls().empty());
}

TEST_F(HandleTest, RunErrorIsTheDriversText) {
  driver.setError("Run", sdk::Error("device d9 not found"));
  EXPECT_EQ(handleToText(R"({"requestId":"e","action":"run","data":{"nodeId":"d9"}})"),
            msgReply("e", 400, "device d9 not found"));
}

// Debug passes data on whole, without looking for nodeId or command in it, and puts the driver's
// value straight into result. Only an error takes the form with a message.
TEST_F(HandleTest, DebugResultIsUnwrapped) {
  driver.setDebugResult({Value::makeList({Value::makeString("a<"), Value::makeInt(2)}), {}});
  EXPECT_EQ(handleToText(R"({"requestId":"d","action":"debug","data":{"y":1,"x":[2]}})"),
            "{\"requestId\":\"d\",\"data\":{\"code\":200,\"result\":[\"a\\u003c\",2]}}\n");
  ASSERT_EQ(driver.calls().size(), 1u);
  EXPECT_EQ(driver.calls()[0].bytes, R"({"x":[2],"y":1})");

  driver.setDebugResult({Value(), {}});
  EXPECT_EQ(handleToText(R"({"requestId":"n","action":"debug"})"),
            "{\"requestId\":\"n\",\"data\":{\"code\":200,\"result\":null}}\n");
  EXPECT_EQ(driver.calls()[1].bytes, "null");

  driver.setError("Debug", sdk::Error("no debug"));
  EXPECT_EQ(handleToText(R"({"requestId":"f","action":"debug"})"), msgReply("f", 400, "no debug"));
}

// Action names are matched with case, unlike key names: start works but Start is unknown. A
// missing or empty action gets the same answer.
TEST_F(HandleTest, UnknownActions) {
  for (const char* msg :
       {R"({"requestId":"u","action":"Start"})", R"({"requestId":"u","action":"stop"})",
        R"({"requestId":"u","action":""})", R"({"requestId":"u"})"}) {
    EXPECT_EQ(handleToText(msg), msgReply("u", 400, "未找到执行动作")) << msg;
  }
  EXPECT_EQ(handleToText("null"), msgReply("", 400, "未找到执行动作"));
  EXPECT_TRUE(driver.calls().empty());
}

}  // namespace

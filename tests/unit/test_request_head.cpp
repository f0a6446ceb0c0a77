// The service port's reading of a request head, without a socket.
#include <gtest/gtest.h>

#include <string>

#include "sdk/health/request_head.h"

namespace {

using sdk::health::HeadState;

// The bytes arrive in reads of `piece` bytes; the scan after each read is
// what the listener acts on.
sdk::health::HeadScan scanInPieces(const std::string& bytes, std::size_t piece) {
  std::string in;
  sdk::health::HeadScan scan;
  for (std::size_t at = 0; at < bytes.size() && scan.state == HeadState::incomplete; at += piece) {
    const std::size_t scanned = in.size();
    in += bytes.substr(at, piece);
    scan = sdk::health::scanHead(in, scanned);
  }
  return scan;
}

TEST(RequestHead, FoundWhereverTheReadsSplitIt) {
  const std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    std::string bytes;
    HeadState state;
    std::size_t size;
  } cases[] = {
      {head, HeadState::complete, head.size()},
      {head + "GET / HTTP/1.1\r\n\r\n", HeadState::complete, head.size()},  // the first one
      {"GET / HTTP/1.1\r\n", HeadState::incomplete, 0},
      {"\r\n\r\n", HeadState::complete, 4},
      {std::string(8188, 'a') + "\r\n\r\n", HeadState::complete, 8192},  // exactly the bound
      {std::string(8189, 'a') + "\r\n\r\n", HeadState::tooLarge, 0},
      {std::string(8192, 'a'), HeadState::tooLarge, 0},
      {std::string(8191, 'a'), HeadState::incomplete, 0},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{2048}}) {
      sdk::health::HeadScan scan = scanInPieces(c.bytes, piece);
      EXPECT_EQ(scan.state, c.state) << c.bytes.size() << " bytes in pieces of " << piece;
      EXPECT_EQ(scan.size, c.size) << c.bytes.size() << " bytes in pieces of " << piece;
    }
  }
}

TEST(RequestHead, RequestLineAndHeaders) {
  const std::string head =
      "GET /status.json?history=a,b HTTP/1.1\r\nHost: x\r\nAUTHORIZATION: \t Bearer t \r\n\r\n";
  auto line = sdk::health::requestLine(head);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->method, "GET");
  EXPECT_EQ(line->target, "/status.json");
  EXPECT_EQ(line->query, "history=a,b");
  EXPECT_EQ(sdk::health::headerValue(head, "authorization"), "Bearer t");
  EXPECT_EQ(sdk::health::headerValue(head, "host"), "x");
  EXPECT_FALSE(sdk::health::headerValue(head, "cookie"));
  // The request line is no header.
  EXPECT_FALSE(sdk::health::headerValue("Host: x\r\n\r\n", "host"));
  EXPECT_FALSE(sdk::health::requestLine("GET\r\n\r\n"));
  auto bare = sdk::health::requestLine("GET /");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->target, "/");
  EXPECT_EQ(bare->query, "");
}

}  // namespace

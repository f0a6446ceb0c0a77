// The service port's large answer, /status.json, under crowds: a crowd of
// requests costs one document, a document being made holds up no cheap
// answer, HEAD and peers that have gone cost none, and answers waiting
// for slow peers stay within their bound, a peer that takes nothing being
// cut off.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/health/health_listener.h"
#include "sdk/health/metrics_http.h"
#include "sdk/os/socket.h"
#include "support/tcp_client.h"

namespace {

namespace os = sdk::os;
using namespace std::chrono_literals;
using os::Socket;
using sdtest::connectTo;
using sdtest::readToEnd;
using sdtest::sendText;

// A status source that records each document it is asked to make and
// makes none until the test opens its gate (at most 30 s, longer than a
// client waits for an answer).
class Source {
 public:
  explicit Source(std::size_t size = 0) : size_(size) {}

  std::string make(std::string_view key) {
    std::unique_lock lock(mu_);
    keys_.emplace_back(key);
    cv_.notify_all();
    cv_.wait_for(lock, 30s, [this] { return open_; });
    return body(key);
  }

  // The document of `key`: the key, padded to the source's size.
  std::string body(std::string_view key) const {
    std::string b = "{\"key\":\"" + std::string(key) + "\"}";
    if (b.size() < size_) b.append(size_ - b.size(), ' ');
    return b;
  }

  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

  // Until `n` documents have been begun, at most 10 s.
  bool waitBegun(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return keys_.size() >= n; });
  }

  std::vector<std::string> keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }

 private:
  std::size_t size_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::string> keys_;
};

class Documents : public ::testing::Test {
 protected:
  void TearDown() override {
    source->open();
    if (listener) listener->stop();
  }

  void start(std::chrono::milliseconds age = 1h, std::size_t limit = std::size_t{64} << 20,
             std::chrono::milliseconds writeStall = 2s) {
    sdk::ServicePortAnswers a;
    a.unhealthy = [] { return std::string(); };
    a.status = [s = source.get()](std::string_view key) { return s->make(key); };
    sdk::HealthListener::Options o = sdk::servicePortOptions(std::move(a));
    o.documentAge = age;
    o.heldAnswerLimit = limit;
    o.writeStall = writeStall;
    listener = sdk::HealthListener::start(0, std::move(o));
    ASSERT_NE(listener, nullptr);
    port = listener->port();
  }

  // A connection that has sent `request`.
  Socket asking(const std::string& request) const {
    Socket c = connectTo(port);
    sendText(c, request);
    return c;
  }

  std::string answerOf(Socket c) const {
    std::string a = readToEnd(c);
    os::closeSocket(c);
    return a;
  }

  std::string ask(const std::string& request) const { return answerOf(asking(request)); }

  // The answer a GET of `key`'s document gets.
  std::string document(std::string_view key) const {
    return sdk::statusAnswer(std::string(key), [this] {
      sdk::ServicePortAnswers a;
      a.status = [this](std::string_view k) { return source->body(k); };
      return a;
    }());
  }

  std::unique_ptr<Source> source = std::make_unique<Source>();
  std::unique_ptr<sdk::HealthListener> listener;
  int port = 0;
};

std::string statusLine(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

// Answers of megabytes, compared without printing them whole.
::testing::AssertionResult same(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << got.size() << " bytes, want " << want.size() << "; got begins " << got.substr(0, 200)
         << "\nwant begins " << want.substr(0, 200);
}

const std::string kGet = "GET /status.json HTTP/1.1\r\n\r\n";
const std::string kHealthz = "GET /healthz HTTP/1.1\r\n\r\n";
const std::string kOk =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
    "Connection: close\r\n\r\nok\n";

std::string getHistory(const std::string& ids) {
  return "GET /status.json?history=" + ids + " HTTP/1.1\r\n\r\n";
}

// Requests that come while a document is made, and after it while it is
// young, get that one document; other histories are another document.
TEST_F(Documents, ACrowdOfRequestsCostsOneDocument) {
  start();
  std::vector<Socket> crowd{asking(kGet)};
  ASSERT_TRUE(source->waitBegun(1));
  for (int i = 0; i < 20; ++i) crowd.push_back(asking(kGet));
  source->open();
  for (Socket c : crowd) EXPECT_EQ(answerOf(c), document(""));
  EXPECT_EQ(ask(kGet), document(""));
  EXPECT_EQ(ask(getHistory("b,a")), document("history=a,b"));
  EXPECT_EQ(ask(getHistory("a,b&x=1")), document("history=a,b"));
  EXPECT_EQ(source->keys(), (std::vector<std::string>{"", "history=a,b"}));
}

// A document is made again once the last one is older than its age.
TEST_F(Documents, AnOldDocumentIsMadeAgain) {
  start(0ms);
  source->open();
  EXPECT_EQ(ask(kGet), document(""));
  EXPECT_EQ(ask(kGet), document(""));
  EXPECT_EQ(source->keys().size(), 2u);
}

// /healthz, /metrics and the page are answered while a document is being
// made, not after it.
TEST_F(Documents, CheapAnswersDoNotWaitForADocument) {
  start();
  Socket waiting = asking(kGet);
  ASSERT_TRUE(source->waitBegun(1));
  EXPECT_EQ(ask(kHealthz), kOk);
  EXPECT_EQ(statusLine(ask("GET /metrics HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(ask("GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  source->open();
  EXPECT_EQ(answerOf(waiting), document(""));
}

// HEAD gets the document's status and headers, and no document is made.
TEST_F(Documents, HeadMakesNoDocument) {
  start();
  std::string head = ask("HEAD /status.json HTTP/1.1\r\n\r\n");
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ask(kHealthz), kOk);
  EXPECT_TRUE(source->keys().empty());
}

// A peer that asks and closes at once has its document taken off the
// queue: while another document is being made, it costs nothing.
TEST_F(Documents, APeerThatLeftCostsNoDocument) {
  start();
  Socket first = asking(getHistory("a"));
  ASSERT_TRUE(source->waitBegun(1));
  os::closeSocket(asking(getHistory("gone")));
  // Answered after the listener has seen the close: it reads the open
  // connections before it accepts new ones.
  EXPECT_EQ(ask(kHealthz), kOk);
  source->open();
  EXPECT_EQ(answerOf(first), document("history=a"));
  // Documents are made in the order asked for: "gone" would come first.
  EXPECT_EQ(ask(getHistory("c")), document("history=c"));
  EXPECT_EQ(source->keys(), (std::vector<std::string>{"history=a", "history=c"}));
}

// Peers that ask and never read hold their documents until they read or
// are cut off; beyond the bound, further documents are refused with 503
// rather than held. A document already held is shared at no cost.
TEST_F(Documents, AnswersWaitingToBeReadStayWithinTheirBound) {
  // Larger than the loopback buffers take from a peer that does not read,
  // so the listener holds most of each until its peer reads.
  constexpr std::size_t kDoc = 12 << 20;
  source = std::make_unique<Source>(kDoc);
  // The peers are read one after the other: those waiting their turn take
  // no byte meanwhile, which on a slow system (wine) can pass the 2 s a
  // peer is given before it is cut off.
  start(1h, 30 << 20, 1min);
  std::vector<Socket> peers;
  for (const char* id : {"a", "b", "c", "d"}) peers.push_back(asking(getHistory(id)));
  Socket shared = asking(getHistory("a"));
  EXPECT_EQ(ask(kHealthz), kOk);  // every request above has been read
  source->open();
  ASSERT_TRUE(source->waitBegun(2));
  const std::string busy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 47\r\n"
      "Connection: close\r\n\r\ntoo many answers waiting to be read, try again\n";
  EXPECT_EQ(answerOf(peers[3]), busy);
  EXPECT_EQ(answerOf(peers[2]), busy);
  EXPECT_TRUE(same(answerOf(peers[0]), document("history=a")));
  EXPECT_TRUE(same(answerOf(shared), document("history=a")));
  EXPECT_TRUE(same(answerOf(peers[1]), document("history=b")));
  // The two documents are still kept for further requests: one of them
  // costs nothing more, a third is refused.
  EXPECT_TRUE(same(ask(getHistory("b")), document("history=b")));
  EXPECT_EQ(ask(getHistory("e")), busy);
  // Once "b" was held, a third document could not fit: "c" and "d" were
  // refused without being made (unless the making of "c" had begun before
  // the listener took "b"), and so was "e".
  std::vector<std::string> made = source->keys();
  ASSERT_GE(made.size(), 2u);
  EXPECT_LE(made.size(), 3u);
  made.resize(2);
  EXPECT_EQ(made, (std::vector<std::string>{"history=a", "history=b"}));
}

// A peer that takes no byte of its answer for 2 s is cut off, and what it
// held counts no more.
TEST_F(Documents, APeerThatTakesNothingIsCutOffAndFreesItsPlace) {
  constexpr std::size_t kDoc = 12 << 20;
  source = std::make_unique<Source>(kDoc);
  source->open();
  start(0ms, 18 << 20);
  Socket stalled = asking(getHistory("a"));
  ASSERT_TRUE(source->waitBegun(1));
  EXPECT_EQ(ask(kHealthz), kOk);  // the document is in the listener's hands
  EXPECT_EQ(statusLine(ask(getHistory("b"))), "HTTP/1.1 503 Service Unavailable");
  // Asked again every 100 ms until the stalled peer is cut off (10 s at
  // most).
  std::string answer;
  for (int i = 0; i < 100 && !answer.starts_with("HTTP/1.1 200 "); ++i) {
    std::this_thread::sleep_for(100ms);
    answer = ask(getHistory("b"));
  }
  EXPECT_TRUE(same(answer, document("history=b")));
  std::string cut = answerOf(stalled);
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 200 OK")) << cut.substr(0, 100);
  EXPECT_LT(cut.size(), document("history=a").size());
}

}  // namespace

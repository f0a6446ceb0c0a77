/*
 * Answers HTTP requests on one thread that polls a wake-up handle, the listening socket and the
 * open connections. Bytes read go into the connection's buffer; parseRequest takes complete
 * requests off its front, and serve records each one, calls the handler and sends the reply. The
 * connection list belongs to loop alone, while mu_ guards the handler and the recorded requests,
 * which test threads share.
 */
#include "support/http_server.h"
#include "sdk/core/text.h"

#include "sdk/os/tcp_listener.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <stdexcept>

namespace sdtest {
namespace {

namespace os = sdk::os;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Accepted sockets do not block: a full send buffer is waited out, at most
// 10 s at a time.
bool sendAll(os::Socket s, std::string_view data) {
  while (!data.empty()) {
    long n = os::sendSome(s, data.data(), data.size());
    if (n < 0) {
      int err = os::lastError();
      if (os::interrupted(err)) continue;
      if (!os::wouldBlock(err)) return false;
      os::PollEntry p{s, os::kWritable, 0};
      if (os::poll(&p, 1, 10000) <= 0) return false;
      continue;
    }
    if (n == 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Parses one request from the front of `buf` when it is complete; returns
// the bytes it took, 0 when more are needed, -1 when it is malformed.
long parseRequest(const std::string& buf, HttpRequest& req) {
  std::size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::string_view head(buf.data(), end);
  std::size_t lineEnd = head.find("\r\n");
  std::string_view first = head.substr(0, lineEnd);
  std::size_t sp1 = first.find(' ');
  std::size_t sp2 = first.rfind(' ');
  // For "GET /a HTTP/1.1" sp1 is 3 and sp2 is 6, so the target is the two characters from index 4.
  // Fewer than two spaces make the line malformed.
  if (sp1 == std::string_view::npos || sp2 == sp1) return -1;
  req.method = std::string(first.substr(0, sp1));
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  // The head ends before the blank line, so a request without headers has no line break here and
  // skips the loop.
  std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  std::size_t length = 0;
  while (pos < head.size()) {
    std::size_t nl = head.find("\r\n", pos);
    std::string_view line =
        head.substr(pos, nl == std::string_view::npos ? head.size() - pos : nl - pos);
    pos = nl == std::string_view::npos ? head.size() : nl + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return -1;
    std::string name(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (sdk::text::equalFold(name, "Content-Length")) length = std::stoul(value);
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  // A 40-byte head with a Content-Length of 5 needs 40 + 4 + 5 = 49 bytes. With 47 in the buffer
  // nothing is taken, and the head is parsed afresh after the next read.
  std::size_t total = end + 4 + length;
  if (buf.size() < total) return 0;
  req.body = buf.substr(end + 4, length);
  return static_cast<long>(total);
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sdk::text::equalFold(k, name)) return v;
  }
  return {};
}

// Owns its socket and closes it on destruction; copying is off so that no socket is closed twice.
// buf holds received bytes not yet taken as a request.
struct HttpServer::Conn {
  os::Socket socket = os::kNoSocket;
  int serial = 0;
  std::string buf;
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { os::closeSocket(socket); }
};

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  os::Listening l = os::listenAll(0);
  if (l.socket == os::kNoSocket) throw std::runtime_error("test HTTP server cannot listen");
  listen_ = l.socket;
  port_ = os::boundPort(listen_);
  if (port_ <= 0 || wake_.open() != 0) {
    // Closed by hand, because the destructor does not run when the constructor throws.
    os::closeSocket(listen_);
    throw std::runtime_error("test HTTP server cannot start");
  }
  // Started last: loop uses the listening socket and the wake-up handle at once.
  thread_ = std::thread([this] { loop(); });
}

HttpServer::~HttpServer() {
  // The signal ends the endless poll in loop. The listening socket is closed only after the join,
  // since the thread polls it and accepts on it until then; a handler still running is waited for.
  wake_.signal();
  if (thread_.joinable()) thread_.join();
  os::closeSocket(listen_);
}

void HttpServer::setHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HttpServer::waitForRequests(std::size_t n, std::chrono::milliseconds bound,
                                 const std::function<bool(const HttpRequest&)>& pred) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] {
    // The list is counted again at each wake-up. pred runs with mu_ held, so it must not call
    // requests() or setHandler() on this server.
    std::size_t count =
        pred ? static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), pred))
             : requests_.size();
    return count >= n;
  });
}

bool HttpServer::serve(Conn& c) {
  // One read can bring several requests, so this goes on until the buffer holds no complete one.
  for (;;) {
    HttpRequest req;
    long used = 0;
    try {
      used = parseRequest(c.buf, req);
    } catch (const std::exception&) {
      // std::stoul throws on a Content-Length without digits or out of range; that counts as
      // malformed and closes the connection without a reply.
      used = -1;
    }
    if (used < 0) return false;
    if (used == 0) return true;
    c.buf.erase(0, static_cast<std::size_t>(used));
    req.at = std::chrono::steady_clock::now();
    req.connection = c.serial;
    // Recorded on arrival, so a test can see a request whose handler is
    // still holding its answer back.
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    cv_.notify_all();
    Handler h;
    {
      std::lock_guard lock(mu_);
      // The handler is copied under the lock and called outside it, so it may itself call
      // setHandler() or requests(), and a slow one does not block test threads.
      h = handler_;
    }
    HttpReply reply = h ? h(req) : HttpReply{404, {}, ""};
    bool close = sdk::text::equalFold(req.header("Connection"), "close");
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [k, v] : reply.headers) {
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    // On a connection that stays open, this length is how the client knows where the reply ends.
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n" + reply.body;
    if (!sendAll(c.socket, out) || close) return false;
  }
}

void HttpServer::loop() {
  std::vector<std::unique_ptr<Conn>> conns;
  int serial = 0;
  char buf[8192];
  for (;;) {
    std::vector<os::PollEntry> entries{{wake_.pollable(), os::kReadable, 0},
                                       {listen_, os::kReadable, 0}};
    for (const auto& c : conns) entries.push_back({c->socket, os::kReadable, 0});
    if (os::poll(entries.data(), entries.size(), -1) < 0) {
      if (os::interrupted(os::lastError())) continue;
      return;
    }
    if (entries[0].revents != 0) return;
    std::vector<os::Socket> gone;
    // Entries 0 and 1 are the wake-up handle and the listener, so entry i belongs to conns[i - 2].
    for (std::size_t i = 2; i < entries.size(); ++i) {
      if (entries[i].revents == 0) continue;
      Conn& c = *conns[i - 2];
      long n = os::recvSome(c.socket, buf, sizeof buf);
      if (n < 0 && (os::interrupted(os::lastError()) || os::wouldBlock(os::lastError()))) continue;
      // Zero means that the peer has closed its side; a negative count here is a lasting error.
      if (n <= 0) {
        gone.push_back(c.socket);
        continue;
      }
      c.buf.append(buf, static_cast<std::size_t>(n));
      if (!serve(c)) gone.push_back(c.socket);
    }
    // Removal waits until the scan is over, because erasing earlier would shift conns against
    // entries. Erasing a Conn also closes its socket.
    std::erase_if(conns, [&](const auto& c) {
      return std::find(gone.begin(), gone.end(), c->socket) != gone.end();
    });
    // Accepted last for the same reason: the new connection has no entry yet and is first polled
    // in the next round.
    if (entries[1].revents != 0) {
      int err = 0;
      os::Socket s = os::acceptConnection(listen_, err);
      if (s != os::kNoSocket) {
        auto c = std::make_unique<Conn>();
        c->socket = s;
        c->serial = ++serial;
        conns.push_back(std::move(c));
      }
    }
  }
}

}  // namespace sdtest

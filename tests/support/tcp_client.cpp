/*
 * Conducts a text exchange over a non-blocking loopback socket by turning each "would block" into
 * a poll wait, so a silent peer ends the call instead of hanging the test.
 */
#include "support/tcp_client.h"

#include <chrono>

#include "sdk/os/tcp_connect.h"

namespace sdtest {

namespace os = sdk::os;

os::Socket connectTo(int port) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  return os::dialTcp("127.0.0.1", port, deadline).socket;
}

void sendText(os::Socket s, std::string_view rest) {
  while (!rest.empty()) {
    long n = os::sendSome(s, rest.data(), rest.size());
    if (n < 0 && os::wouldBlock(os::lastError())) {
      // The 10 s start afresh after every partial send, so they bound a stall, not the whole
      // transfer.
      os::PollEntry p{s, os::kWritable, 0};
      if (os::poll(&p, 1, 10000) <= 0) return;
      continue;
    }
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string readToEnd(os::Socket s) {
  std::string out;
  char buf[4096];
  while (true) {
    os::PollEntry p{s, os::kReadable, 0};
    if (os::poll(&p, 1, 10000) <= 0) return out + "<timeout>";
    long n = os::recvSome(s, buf, sizeof buf);
    // Poll may report readiness and the read still find nothing; that is no reset.
    if (n < 0 && os::wouldBlock(os::lastError())) continue;
    if (n < 0) return out + "<reset>";
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace sdtest

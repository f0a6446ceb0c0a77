/*
 * Resolves a host name and tries its addresses one after another, in the resolver's order, until
 * one connects or the shared deadline passes. Winsock has to be started before getaddrinfo() is
 * called.
 */
#include <string>

#include "sdk/os/error_text.h"
#include "sdk/os/tcp_connect_one.h"

namespace sdk::os {

TcpDialed dialTcp(const char* host, int port, std::chrono::steady_clock::time_point deadline) {
  startSockets();
  TcpDialed out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host, std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) {
    out.why = lookupErrorText(rc);
    return out;
  }
  Socket s = kNoSocket;
  for (addrinfo* a = list; a && s == kNoSocket && std::chrono::steady_clock::now() < deadline;
       a = a->ai_next) {
    s = detail::connectOne(a, deadline, out);
  }
  ::freeaddrinfo(list);
  // With no text, either the last attempt timed out or the deadline passed before a first one
  // could set anything.
  if (s == kNoSocket && out.why.empty()) out.timedOut = true;
  out.socket = s;
  return out;
}

}  // namespace sdk::os

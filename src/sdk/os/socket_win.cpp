#include "sdk/os/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace sdk::os {

void startSockets() {
  static std::once_flag once;
  // When several threads arrive together, one runs WSAStartup and the others wait until it has
  // finished.
  std::call_once(once, [] {
    WSADATA data{};
    // Winsock stays up for the life of the process.
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

int poll(PollEntry* entries, std::size_t count, int timeoutMs) {
  // WSAPoll refuses INVALID_SOCKET entries: the skipped ones stay out.
  // The read loops wait on two entries per datagram: no allocation there.
  WSAPOLLFD fewFds[4];
  std::size_t fewFrom[4];
  std::vector<WSAPOLLFD> manyFds;
  std::vector<std::size_t> manyFrom;
  WSAPOLLFD* fds = fewFds;
  std::size_t* from = fewFrom;
  if (count > 4) {
    manyFds.resize(count);
    manyFrom.resize(count);
    fds = manyFds.data();
    from = manyFrom.data();
  }
  // Packs the live entries to the front and notes where each came from: for sockets A, kNoSocket,
  // B, used ends at 2 and from holds 0 and 2, so B's result goes back to entries[2].
  std::size_t used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    entries[i].revents = 0;
    if (entries[i].socket == kNoSocket) continue;
    short ev = 0;
    if (entries[i].events & kReadable) ev |= POLLRDNORM;
    if (entries[i].events & kWritable) ev |= POLLWRNORM;
    fds[used] = WSAPOLLFD{static_cast<SOCKET>(entries[i].socket), ev, 0};
    from[used++] = i;
  }
  if (used == 0) {
    // Every caller watches at least its wake socket.
    ::WSASetLastError(WSAEINVAL);
    return -1;
  }
  int rc = ::WSAPoll(fds, static_cast<ULONG>(used), timeoutMs);
  // The packing loop has already cleared every revents, so a timeout or an error leaves no stale
  // bits.
  if (rc <= 0) return rc == SOCKET_ERROR ? -1 : 0;
  for (std::size_t j = 0; j < used; ++j) {
    short got = 0;
    if (fds[j].revents & (POLLRDNORM | POLLRDBAND)) got |= kReadable;
    if (fds[j].revents & POLLWRNORM) got |= kWritable;
    if (fds[j].revents & (POLLERR | POLLHUP | POLLNVAL)) got |= kFailed;
    entries[from[j]].revents = got;
  }
  return rc;
}

int pollPrecise(PollEntry* entries, std::size_t count, long long timeoutNs) {
  if (timeoutNs < 0) return poll(entries, count, -1);
  // Rounding down would turn a wait under 1 ms into a busy loop: 1 ns gives 1 ms, 1500000 ns gives
  // 2 ms, and 0 stays 0.
  long long ms = (timeoutNs + 999999) / 1000000;
  return poll(entries, count, static_cast<int>(ms > 0x7fffffff ? 0x7fffffff : ms));
}

int lastError() {
  return ::WSAGetLastError();
}
bool interrupted(int err) {
  return err == WSAEINTR;
}
bool wouldBlock(int err) {
  return err == WSAEWOULDBLOCK;
}
// Winsock's accept() reports a pending connection that the peer has reset as WSAECONNRESET.
bool connectionAborted(int err) {
  return err == WSAECONNABORTED || err == WSAECONNRESET;
}
bool outOfResources(int err) {
  return err == WSAEMFILE || err == WSAENOBUFS;
}
bool timedOut(int err) {
  return err == WSAETIMEDOUT || err == WSAEWOULDBLOCK;
}
bool notConnected(int err) {
  return err == WSAENOTCONN;
}

void closeSocket(Socket s) {
  if (s != kNoSocket) ::closesocket(static_cast<SOCKET>(s));
}

void ackPromptly(Socket) {
  // Windows acknowledges every second segment or after 200 ms; no request
  // of a socket's own changes it.
}

bool shutdownBoth(Socket s) {
  return ::shutdown(static_cast<SOCKET>(s), SD_BOTH) == 0;
}

bool shutdownSend(Socket s) {
  return ::shutdown(static_cast<SOCKET>(s), SD_SEND) == 0;
}

Socket duplicateSocket(Socket s) {
  WSAPROTOCOL_INFOW info{};
  // The info filled in here is what WSASocketW opens the second handle from; it works only in the
  // process named as the target, hence this one.
  if (::WSADuplicateSocketW(static_cast<SOCKET>(s), ::GetCurrentProcessId(), &info) != 0) {
    return kNoSocket;
  }
  SOCKET d = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                          WSA_FLAG_NO_HANDLE_INHERIT);
  return d == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(d);
}

long sendSome(Socket s, const void* data, std::size_t size) {
  // Winsock takes an int length: a larger buffer goes out in part, and the caller continues from
  // the returned count.
  int n = ::send(static_cast<SOCKET>(s), static_cast<const char*>(data),
                 static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long recvSome(Socket s, void* buf, std::size_t size) {
  int n = ::recv(static_cast<SOCKET>(s), static_cast<char*>(buf),
                 static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long bytesWaiting(Socket s) {
  u_long n = 0;
  return ::ioctlsocket(static_cast<SOCKET>(s), FIONREAD, &n) == 0 ? static_cast<long>(n) : -1;
}

bool setNonBlocking(Socket s, bool on) {
  u_long mode = on ? 1 : 0;
  // FIONBIO is an unsigned long above LONG_MAX and ioctlsocket takes a
  // long: the same bits, said outright.
  return ::ioctlsocket(static_cast<SOCKET>(s), static_cast<long>(FIONBIO), &mode) == 0;
}

// The Windows SDK's value (ws2ipdef.h); MinGW's headers leave it out.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif

bool limitUnacknowledged(Socket s, int seconds) {
  // The longest the system retransmits before it gives a connection up.
  DWORD limit = static_cast<DWORD>(seconds);
  return ::setsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, TCP_MAXRT,
                      reinterpret_cast<const char*>(&limit), sizeof limit) == 0;
}

}  // namespace sdk::os

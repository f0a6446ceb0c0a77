#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Sockets the same way on every system: the descriptor type, waiting on
// several at once, and the error codes the callers tell apart. Error codes
// are the system's own (errno, or a Winsock code); errorText() names them.
namespace sdk::os {

#ifdef _WIN32
using Socket = std::uintptr_t;  // SOCKET
inline constexpr Socket kNoSocket = ~Socket{0};
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif

// Readiness bits of a poll entry. revents may also carry kFailed (an error
// or a hang-up), which a reader learns the details of from its next call.
inline constexpr short kReadable = 1;
inline constexpr short kWritable = 2;
inline constexpr short kFailed = 4;

struct PollEntry {
  Socket socket = kNoSocket;  // kNoSocket: skipped, revents stays 0
  short events = 0;
  short revents = 0;
};

// Makes the socket library usable; idempotent and cheap after the first
// call. Every function below calls it where it is needed.
void startSockets();

// Waits until an entry is ready or `timeoutMs` passes (-1: no limit).
// Returns the count of ready entries, 0 on timeout, -1 with lastError().
int poll(PollEntry* entries, std::size_t count, int timeoutMs);

// The same with a finer limit (-1: none), for senders that keep a rate;
// where the system waits in milliseconds the limit is rounded up.
int pollPrecise(PollEntry* entries, std::size_t count, long long timeoutNs);

// The error of the last failed socket call on this thread.
int lastError();
bool interrupted(int err);
bool wouldBlock(int err);
// A connection that died between arriving and being accepted.
bool connectionAborted(int err);
// Out of descriptors or kernel memory.
bool outOfResources(int err);
// The timeout of a send with a send timeout set.
bool timedOut(int err);
// A shutdown of a socket that was never or is no longer connected.
bool notConnected(int err);

void closeSocket(Socket s);
// Asks that what the peer sends next be acknowledged at once rather than
// after the delayed-ACK timer (Linux resets the request after some reads:
// ask again after each). A peer that holds small packets back until its
// last one is acknowledged (Nagle) otherwise waits up to 40 ms each time
// this side has nothing to send. Nothing where the system has no such
// request.
void ackPromptly(Socket s);
// Shuts down both directions; a reader blocked on the socket wakes. False
// with lastError() on failure.
bool shutdownBoth(Socket s);
// Ends the sending direction only (a FIN after what was sent): the peer
// reads the whole answer and then its end, and may still send. False with
// lastError() on failure.
bool shutdownSend(Socket s);
// A second handle to the same socket, closed on its own, so that another
// thread can shut the connection down without racing the owner's close;
// kNoSocket on failure.
Socket duplicateSocket(Socket s);
// Sends without blocking the process on a broken pipe; -1 with lastError().
long sendSome(Socket s, const void* data, std::size_t size);
long recvSome(Socket s, void* buf, std::size_t size);
bool setNonBlocking(Socket s, bool on);
// Lets the system drop a TCP connection whose sent data the peer has left
// unacknowledged (or whose window stayed shut) for `seconds`: a bound on
// writes that go through a library we cannot give a deadline to.
bool limitUnacknowledged(Socket s, int seconds);
// The bytes that have arrived and wait to be read, or -1 with lastError();
// a writer that must not read (in the middle of a frame) learns from it
// whether the peer still speaks.
long bytesWaiting(Socket s);

// An IPv4 or IPv6 address text as 16 bytes, IPv4 as IPv4-mapped IPv6.
std::optional<std::array<std::uint8_t, 16>> parseAddress(const std::string& text);

}  // namespace sdk::os

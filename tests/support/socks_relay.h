#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A SOCKS5 proxy for tests, on a free loopback port: no authentication,
// CONNECT only, relaying bytes both ways. It counts the connections it
// relayed and the destinations asked for.
namespace sdtest {

class SocksRelay {
 public:
  SocksRelay();
  ~SocksRelay();
  SocksRelay(const SocksRelay&) = delete;
  SocksRelay& operator=(const SocksRelay&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::vector<std::string> destinations();

 private:
  void acceptLoop();
  void serve(int client);
  bool handshake(int client, int& upstream);
  void track(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> fds_;  // every socket in use, shut down at the end
  std::vector<std::string> destinations_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace sdtest

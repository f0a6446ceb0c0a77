#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/http/http.h"
#include "support/process.h"

// The platform simulator (tools/platform-sim) as a child process, with the
// control calls tests make to it.
//
//   sdtest::PlatformSim sim({"--config", cfgPath});
//   ctx.traefikAddress = sim.address();
//   ASSERT_TRUE(sim.waitForConnections(1));
//   auto a = sim.request(R"({"requestId":"1","action":"start"})");
//   EXPECT_EQ(a.body, "{...}\n");
namespace sdtest {

class PlatformSim {
 public:
  static constexpr std::chrono::milliseconds kBound{10000};

  struct Answer {
    long status = 0;  // 0 when the simulator could not be reached
    std::string body;
  };

  // Starts platform-sim with `args` (a free port unless "--port" is given)
  // and waits for its listening line; throws std::runtime_error when it
  // does not come.
  explicit PlatformSim(std::vector<std::string> args = {});

  int port() const { return port_; }
  // The TLS port (https and wss), when started with --tls-cert and
  // --tls-key; else 0.
  int tlsPort() const { return tlsPort_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  Answer get(const std::string& path);
  Answer post(const std::string& path, const std::string& body = {});

  // Sends `message` to the driver as it is and returns the simulator's
  // answer: 200 with the driver's reply, 502 when the connection ended
  // instead, 503 with no driver connected, 504 after `bound`.
  Answer request(const std::string& message, std::chrono::milliseconds bound = kBound);

  // Waits until `count` driver connections have been accepted in all.
  bool waitForConnections(std::size_t count, std::chrono::milliseconds bound = kBound);

  nlohmann::json state();
  nlohmann::json registrations();

  Process& process() { return *proc_; }

 private:
  Answer call(const std::string& method, const std::string& path, const std::string& body);

  std::unique_ptr<Process> proc_;
  int port_ = 0;
  int tlsPort_ = 0;
  sdk::http::Client http_;
};

// The platform-sim executable in the build tree.
std::string platformSimPath();

}  // namespace sdtest

#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "sdk/core/error.h"

// A small HTTP client over libcurl for the gateway fetch and the Consul
// agent API. Connections are reused, cookies live in memory, proxies come
// from the environment, redirects are never followed.
namespace sdk::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool hasBody = false;
  long connectTimeoutSec = 30;
  // A peer that accepts and never answers, or answers a byte at a time,
  // must not hold its caller for ever: the whole request (connection
  // included) gets `timeoutMs`, and it fails sooner when less than one byte
  // a second moves for `stallSec`. The callers' own paths (the fetch's
  // retry, the registration's panic) then take over.
  long timeoutMs = 30000;
  long stallSec = 10;
  // TLS material, used only for https URLs.
  std::string caFile;
  std::string caPath;
  std::string certFile;
  std::string keyFile;
  std::string serverName;
  bool verifyPeer = true;
  std::string basicAuth;  // "user:password", empty for none
  // An answer body longer than this fails the request instead of growing
  // the process without bound; the gateway's configuration is far smaller.
  std::size_t maxBodyBytes = kDefaultMaxBodyBytes;
  static constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{64} << 20;
};

struct Response {
  long status = 0;
  std::string body;
};

// One client holds one connection cache and one cookie store; requests on
// it are serialised by an internal lock. An answer that asks for a redirect
// is a failed request, not a status.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Response> perform(const Request& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sdk::http

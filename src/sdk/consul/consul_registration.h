#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/consul/consul.h"
#include "sdk/core/error.h"

// The service registration sent to the Consul agent, built without any I/O
// so that its bytes can be checked exactly.
namespace sdk::consul {

// The settings the registration is made from (service.host, service.port,
// service.tag).
struct ServiceSettings {
  std::string host;
  std::int64_t port = 0;
  std::string tag;
};

// The registered port: `port`, or 9000 when that is 0.
std::int64_t servicePort(std::int64_t port);

// The registered address: extract() of `host` over `interfaces`, or
// "127.0.0.1" when no address can be found.
std::string serviceAddress(const std::string& host,
                           const Result<std::vector<std::string>>& interfaces);

// The tag list: the pieces of `tag` split at every "," (or
// "traefik.enable=false" when `tag` is empty), then the driver's id and
// name tags.
std::vector<std::string> serviceTags(const std::string& tag, const ServiceIdentity& id);

// The register request's body: the registration as compact JSON followed
// by a line feed.
std::string registrationBody(const ServiceIdentity& id, const std::string& address,
                             std::int64_t port, const std::vector<std::string>& tags);

// All of the above from the settings.
std::string registrationBody(const ServiceIdentity& id, const ServiceSettings& s,
                             const Result<std::vector<std::string>>& interfaces);

}  // namespace sdk::consul

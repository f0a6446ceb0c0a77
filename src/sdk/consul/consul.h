#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sdk/config/service_identity.h"
#include "sdk/core/error.h"

namespace sdk {

// The Consul agent client (HTTP API over libcurl), built from consul.host,
// consul.port and the agent's standard environment variables.
class ConsulClient {
 public:
  virtual ~ConsulClient() = default;
  // PUT /v1/agent/service/register, then the check deregistration.
  virtual Error registerService(const ServiceIdentity& id) = 0;
  // PUT /v1/agent/service/deregister/<serviceId>.
  virtual Error deregisterService(const std::string& serviceId) = 0;

  static Result<std::unique_ptr<ConsulClient>> create(const std::string& host, std::int64_t port);
};

}  // namespace sdk

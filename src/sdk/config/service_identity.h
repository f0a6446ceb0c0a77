#pragma once

#include <string>

namespace sdk {

// Who this process is towards the platform: fixed at start from the
// configuration and read by the service registration.
struct ServiceIdentity {
  std::string serviceId;
  std::string serviceName;
  std::string driverId;
  std::string driverName;
};

}  // namespace sdk

#pragma once

#include "service/client.h"

namespace service {

// Registers the client's devices as a status source for the service port's
// status page: their counters (read relaxed, as the metrics read them),
// pipeline states and each tag's trend. Returns the source id. The client
// must outlive the registration (sdk::status::remove).
int registerStatus(const Client& client);

}  // namespace service

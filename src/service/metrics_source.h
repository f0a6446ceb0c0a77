#pragma once

#include "service/client.h"

namespace service {

// Registers the client's per-device counters as a metric source; they are
// read (relaxed) only when the metrics are scraped. Returns the source id.
// The client must outlive the registration (sdk::metrics::remove).
int registerMetrics(const Client& client);

}  // namespace service

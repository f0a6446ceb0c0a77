#pragma once

#include <amqp.h>

#include <chrono>
#include <string>

#include "sdk/amqp/amqp_client.h"
#include "sdk/core/error.h"

namespace sdk {

// rabbitmq-c's TLS socket on `conn`, connected to host:port and through
// its handshake before `deadline`, the broker's chain and name verified
// (the name: tls.serverName, else `host`). `target` ("host:port", safe to
// show) goes into the texts of failed connections.
Error openTlsSocket(amqp_connection_state_t conn, const char* host, int port, const AmqpTls& tls,
                    std::chrono::steady_clock::time_point deadline, const std::string& target);

}  // namespace sdk

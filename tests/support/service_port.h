#pragma once

#include <string>

// The driver's service port as a test reads it.
namespace sdtest {

// GET `path` on 127.0.0.1:port with HTTP/1.0: the whole answer, "" when no
// connection was made. Bounded as tcp_client.h's reads are.
std::string httpGet(int port, const std::string& path);

// The value of the sample `sample` (name and labels, as written) in a
// /metrics text; -1 when it is not there.
double metricValue(const std::string& text, const std::string& sample);

}  // namespace sdtest

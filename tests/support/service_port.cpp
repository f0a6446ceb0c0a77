#include "support/service_port.h"

#include <cstdlib>

#include "support/tcp_client.h"

namespace sdtest {

std::string httpGet(int port, const std::string& path) {
  sdk::os::Socket s = connectTo(port);
  if (s == sdk::os::kNoSocket) return "";
  sendText(s, "GET " + path + " HTTP/1.0\r\n\r\n");
  std::string answer = readToEnd(s);
  sdk::os::closeSocket(s);
  return answer;
}

double metricValue(const std::string& text, const std::string& sample) {
  const std::size_t at = text.find("\n" + sample + " ");
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + sample.size() + 2, nullptr);
}

}  // namespace sdtest

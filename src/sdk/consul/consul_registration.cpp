// The registration body. Keys are written in the registry's declared
// order, which is why this is not a map through the generic writer.

#include "sdk/consul/consul_registration.h"

#include "sdk/core/json.h"
#include "sdk/net/tools.h"

namespace sdk::consul {
namespace {

// Stands in for a port of exactly 0, which is also what ServiceSettings::port holds by default;
// other values pass through servicePort unchanged.
constexpr std::int64_t kDefaultPort = 9000;

// Writes no comma: callers put the separators between members themselves.
void appendKey(std::string& out, std::string_view key) {
  json::appendString(out, key);
  out.push_back(':');
}

// The check reuses the service's ID as its own and probes the same address and port that
// registrationBody writes for the service.
void appendCheck(std::string& out, const ServiceIdentity& id, const std::string& address,
                 std::int64_t port) {
  out.push_back('{');
  appendKey(out, "CheckID");
  json::appendString(out, id.serviceId);
  out.push_back(',');
  appendKey(out, "Interval");
  json::appendString(out, "10s");
  out.push_back(',');
  appendKey(out, "Timeout");
  json::appendString(out, "30s");
  out.push_back(',');
  appendKey(out, "TCP");
  json::appendString(out, address + ":" + std::to_string(port));
  out.push_back(',');
  appendKey(out, "DeregisterCriticalServiceAfter");
  // 65 seconds: Consul removes the service by itself once this check has stayed critical for
  // longer than that.
  json::appendString(out, "1m5s");
  out.push_back('}');
}

}  // namespace

std::int64_t servicePort(std::int64_t port) {
  return port == 0 ? kDefaultPort : port;
}

std::string serviceAddress(const std::string& host,
                           const Result<std::vector<std::string>>& interfaces) {
  Result<std::string> r = extract(host, interfaces);
  // Not finding an address is not worth failing the start for: the
  // loopback address is registered instead, and nothing is logged.
  return r.err ? std::string("127.0.0.1") : r.value;
}

std::vector<std::string> serviceTags(const std::string& tag, const ServiceIdentity& id) {
  std::vector<std::string> tags;
  if (tag.empty()) {
    // Only a wholly empty setting gets this tag; "," yields two empty tags instead.
    tags.emplace_back("traefik.enable=false");
  } else {
    std::size_t start = 0;
    // Pieces are neither trimmed nor dropped when empty: "a,,b" has commas at 1 and 2 and gives
    // "a", "" and "b".
    while (true) {
      std::size_t comma = tag.find(',', start);
      if (comma == std::string::npos) {
        tags.push_back(tag.substr(start));
        break;
      }
      tags.push_back(tag.substr(start, comma - start));
      // After a trailing comma start equals tag.size(), where substr is still valid and returns
      // "", so "a," gives "a" and "".
      start = comma + 1;
    }
  }
  // Added in both cases, so the list holds at least three tags.
  tags.push_back("driver.id=" + id.driverId);
  tags.push_back("driver.name=" + id.driverName);
  return tags;
}

std::string registrationBody(const ServiceIdentity& id, const std::string& address,
                             std::int64_t port, const std::vector<std::string>& tags) {
  std::string out = "{";
  appendKey(out, "ID");
  json::appendString(out, id.serviceId);
  out.push_back(',');
  appendKey(out, "Name");
  json::appendString(out, id.serviceName);
  out.push_back(',');
  appendKey(out, "Tags");
  out.push_back('[');
  for (std::size_t i = 0; i < tags.size(); ++i) {
    // The comma goes before each tag but the first, so an empty list gives [].
    if (i > 0) out.push_back(',');
    json::appendString(out, tags[i]);
  }
  out.push_back(']');
  out.push_back(',');
  appendKey(out, "Port");
  json::appendInt(out, port);
  out.push_back(',');
  appendKey(out, "Address");
  json::appendString(out, address);
  out.push_back(',');
  appendKey(out, "Check");
  appendCheck(out, id, address, port);
  out.push_back(',');
  appendKey(out, "Checks");
  out.append("null,");
  appendKey(out, "Connect");
  // The first brace closes Connect, the second the object opened at the top.
  out.append("{\"Native\":true}}\n");
  return out;
}

std::string registrationBody(const ServiceIdentity& id, const ServiceSettings& s,
                             const Result<std::vector<std::string>>& interfaces) {
  // Fallbacks are applied here, before the body is built, so the service entry and its check get
  // the same address and port.
  return registrationBody(id, serviceAddress(s.host, interfaces), servicePort(s.port),
                          serviceTags(s.tag, id));
}

}  // namespace sdk::consul

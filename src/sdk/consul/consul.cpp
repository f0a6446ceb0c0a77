// The Consul agent client: the three agent requests the host makes, over
// the shared HTTP client, configured from consul.host/consul.port and the
// agent's standard environment variables.

#include "sdk/consul/consul.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sdk/config/config.h"
#include "sdk/consul/consul_registration.h"
#include "sdk/core/secrets.h"
#include "sdk/core/text.h"
#include "sdk/http/http.h"
#include "sdk/net/tools.h"

namespace sdk {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The boolean spellings the agent's tools accept; anything else is ignored.
bool parseBool(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string openErrorText(const std::string& path, int err) {
  std::string why = text::errnoText(err);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return "open " + path + ": " + why;
}

// The whole file, or the reason it cannot be read.
Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, Error(openErrorText(path, errno))};
  std::ostringstream ss;
  ss << in.rdbuf();
  return {ss.str(), {}};
}

Error checkReadable(const std::string& path, const char* what) {
  if (path.empty()) return {};
  if (::access(path.c_str(), R_OK) != 0)
    return Error(std::string(what) + openErrorText(path, errno));
  return {};
}

// Path and query escaping of the agent client: unreserved characters and
// the path's own sub-delimiters stay, everything else is %XX.
std::string escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
    if (!query && std::strchr("$&+,/:;=@", c) != nullptr && c != '\0') keep = true;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

struct Settings {
  std::string scheme = "http";
  std::string address;
  std::string token;
  std::string basicAuth;
  std::string nameSpace;
  http::Request tls;  // only the TLS members are used
};

// Reads the agent's standard variables. The configured address replaces
// CONSUL_HTTP_ADDR, so that one is not read.
Error readEnvironment(Settings& s) {
  s.token = env("CONSUL_HTTP_TOKEN");
  if (std::string file = env("CONSUL_HTTP_TOKEN_FILE"); !file.empty()) {
    Result<std::string> data = readFile(file);
    if (data.err) return Error("Error loading token file: " + data.err.text());
    if (std::string t = trimSpace(data.value); !t.empty()) s.token = t;
  }
  s.basicAuth = env("CONSUL_HTTP_AUTH");
  if (s.basicAuth.find(':') == std::string::npos && !s.basicAuth.empty()) s.basicAuth += ":";
  bool b = false;
  if (parseBool(env("CONSUL_HTTP_SSL"), b) && b) s.scheme = "https";
  if (parseBool(env("CONSUL_HTTP_SSL_VERIFY"), b)) s.tls.verifyPeer = b;
  s.tls.caFile = env("CONSUL_CACERT");
  s.tls.caPath = env("CONSUL_CAPATH");
  s.tls.certFile = env("CONSUL_CLIENT_CERT");
  s.tls.keyFile = env("CONSUL_CLIENT_KEY");
  s.tls.serverName = env("CONSUL_TLS_SERVER_NAME");
  s.nameSpace = env("CONSUL_NAMESPACE");
  if (Error e = checkReadable(s.tls.caFile, "Error loading CA File: ")) return e;
  if (Error e = checkReadable(s.tls.caPath, "Error loading CA Path: ")) return e;
  if (!s.tls.certFile.empty() && !s.tls.keyFile.empty()) {
    if (Error e = checkReadable(s.tls.certFile, "")) return e;
    if (Error e = checkReadable(s.tls.keyFile, "")) return e;
  }
  return {};
}

// "http://" and "https://" pick the scheme; any other "xxx://" is refused.
// A plain-HTTP prefix never turns off TLS that the environment asked for.
Error applyAddress(Settings& s, const std::string& address) {
  std::size_t sep = address.find("://");
  if (sep == std::string::npos) {
    s.address = address;
    return {};
  }
  std::string scheme = address.substr(0, sep);
  if (scheme == "https") {
    s.scheme = "https";
  } else if (scheme != "http") {
    return Error("Unknown protocol scheme: " + scheme);
  }
  s.address = address.substr(sep + 3);
  return {};
}

class AgentClient final : public ConsulClient {
 public:
  explicit AgentClient(Settings s) : s_(std::move(s)) {}

  Error registerService(const ServiceIdentity& id) override {
    consul::ServiceSettings cfg{config::getString("service.host"), config::getInt("service.port"),
                                config::getString("service.tag")};
    Result<std::string> addr = extract(cfg.host);
    std::string address = addr.err ? std::string("127.0.0.1") : addr.value;
    std::string body = consul::registrationBody(id, address, consul::servicePort(cfg.port),
                                                consul::serviceTags(cfg.tag, id));
    if (Error e = put("/v1/agent/service/register", &body)) return e;
    return put("/v1/agent/check/deregister/" + escape("service:" + id.serviceId, false), nullptr);
  }

  Error deregisterService(const std::string& serviceId) override {
    return put("/v1/agent/service/deregister/" + escape(serviceId, false), nullptr);
  }

 private:
  Error put(const std::string& path, const std::string* body) {
    http::Request req = s_.tls;
    req.method = "PUT";
    req.url = s_.scheme + "://" + s_.address + path;
    if (!s_.nameSpace.empty()) req.url += "?ns=" + escape(s_.nameSpace, true);
    if (!s_.token.empty()) req.headers.push_back("X-Consul-Token: " + s_.token);
    if (body != nullptr) {
      req.headers.emplace_back("Content-Type: application/json");
      req.body = *body;
      req.hasBody = true;
    }
    req.basicAuth = s_.basicAuth;
    Result<http::Response> r = http_.perform(req);
    if (r.err) return Error(secrets::mask(r.err.text()));
    if (r.value.status != 200) {
      return Error(secrets::mask("Unexpected response code: " + std::to_string(r.value.status) +
                                 " (" + r.value.body + ")"));
    }
    return {};
  }

  Settings s_;
  http::Client http_;
};

}  // namespace

Result<std::unique_ptr<ConsulClient>> ConsulClient::create(const std::string& host,
                                                           std::int64_t port) {
  Settings s;
  if (Error e = readEnvironment(s)) return {nullptr, e};
  // Should an answer or an error echo one of them, it must not reach a log
  // line or a reply.
  secrets::add(s.token);
  if (std::size_t colon = s.basicAuth.find(':'); colon != std::string::npos) {
    secrets::add(std::string_view(s.basicAuth).substr(colon + 1));
  }
  secrets::addFromAddress(host);
  if (Error e = applyAddress(s, host + ":" + std::to_string(port))) return {nullptr, e};
  return {std::make_unique<AgentClient>(std::move(s)), {}};
}

}  // namespace sdk

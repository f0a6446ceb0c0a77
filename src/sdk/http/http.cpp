#include "sdk/http/http.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "sdk/core/address.h"
#include "sdk/core/mutex.h"
#include "sdk/core/secrets.h"
#include "sdk/net/proxy_env.h"
#include "sdk/os/trust_store.h"

namespace sdk::http {
namespace {

// libcurl's global state must be set up once, before any handle exists,
// and never torn down while handles may still be in use: the process ends
// without running it down.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlStr {
  char* p = nullptr;
  ~CurlStr() { curl_free(p); }
  std::string str() const { return p ? std::string(p) : std::string(); }
};

// "Get", "Put": how a failed request names its method.
std::string opName(const std::string& method) {
  std::string op;
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    op.push_back(c);
  }
  return op;
}

// The URL is the one configured, user-info included: its password must
// not reach the log or a reply.
Error requestError(const Request& req, std::string_view why) {
  std::string text = opName(req.method);
  text += " \"";
  text += req.url;
  text += "\": ";
  text += why;
  return Error(secrets::mask(text));
}

struct UrlParts {
  std::string scheme;
  std::string host;  // without brackets for IPv6
  std::string port;  // explicit or the scheme's default
};

bool parseUrl(const std::string& url, UrlParts& out) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  CurlStr scheme, host, port;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK) return false;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK) return false;
  curl_url_get(u.get(), CURLUPART_PORT, &port.p, CURLU_DEFAULT_PORT);
  out.scheme = scheme.str();
  // libcurl writes an IPv6 host in its brackets.
  const std::string written = host.str();
  const address::HostPort hp = address::split(written);
  out.host = hp.ok() && hp.bracketed ? std::string(hp.host) : written;
  out.port = port.str();
  return true;
}

// libcurl reads only the lower-case http_proxy for plain HTTP, and its
// NO_PROXY rules are not the ones the command channel's dial follows. So the
// proxy is chosen here, by the same rules as that dial, and handed over
// explicitly; an empty proxy tells libcurl to go direct (and to skip its own
// look-up in the environment).
struct ProxyChoice {
  std::string proxy;
};

ProxyChoice chooseProxy(const UrlParts& url) {
  ProxyChoice c;
  proxy::Environment env = proxy::fromProcess();
  if (url.scheme == "https") env.httpProxy = proxy::getEnvAny("HTTPS_PROXY", "https_proxy");
  if (url.scheme != "http" && url.scheme != "https") return c;
  if (env.httpProxy.empty() || !proxy::useProxy(env.noProxy, url.host, url.port)) return c;
  c.proxy = env.httpProxy;
  return c;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct BodySink {
  std::string* body;
  std::size_t max;
  bool tooLarge = false;
};

// Returning less than was offered makes libcurl abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t len = size * n;
  if (len > sink->max - sink->body->size()) {
    sink->tooLarge = true;
    return 0;
  }
  sink->body->append(data, len);
  return len;
}

// Whether the answer's header section has ended, so that a failure can be
// told apart from one inside the header.
struct HeaderSink {
  bool complete = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<HeaderSink*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) sink->complete = false;  // after an interim 1xx answer
  if (line == "\r\n" || line == "\n") sink->complete = true;
  return size * n;
}

// libcurl refuses a header line longer than this with "Out of memory".
constexpr long kMaxHeaderLineBytes = 100L * 1024;

bool hasHeader(const std::vector<std::string>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.size() <= name.size() || h[name.size()] != ':') continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(h[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return true;
  }
  return false;
}

// The TLS material of a request, as one comparable value.
std::string tlsKey(const Request& req) {
  std::string k;
  for (const std::string* f : {&req.caFile, &req.caPath, &req.certFile, &req.keyFile}) {
    k += *f;
    k.push_back('\0');
  }
  k.push_back(req.verifyPeer ? '1' : '0');
  return k;
}

// Options that stay for the life of a handle. libcurl has no way back to
// the default CA bundle once a CA option was set, and resetting a handle
// with cookies on leaks in libcurl, so a handle is never reset: a request
// with other TLS material gets a new handle.
void setFixedOptions(CURL* h, const Request& req) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "station-driver/" STATION_DRIVER_VERSION);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  // Cookies live in memory for the life of the handle.
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  if (!req.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.caFile.c_str());
  if (!req.caPath.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, req.caPath.c_str());
  if (req.caFile.empty() && req.caPath.empty() && os::systemTrustIsNative()) {
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  if (!req.certFile.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, req.certFile.c_str());
  if (!req.keyFile.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, req.keyFile.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, req.verifyPeer ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, req.verifyPeer ? 2L : 0L);
}

}  // namespace

struct Client::Impl {
  Mutex mu;  // one request at a time on the shared handle
  EasyPtr easy GUARDED_BY(mu);
  std::string easyTls GUARDED_BY(mu);  // the TLS material `easy` was made with

  // The handle for `req`, made anew only when its TLS material differs.
  CURL* handleFor(const Request& req) REQUIRES(mu) {
    std::string key = tlsKey(req);
    if (!easy || key != easyTls) {
      easy.reset(curl_easy_init());
      easyTls = std::move(key);
      if (easy) setFixedOptions(easy.get(), req);
    }
    return easy.get();
  }
};

Client::Client() : impl_(std::make_unique<Impl>()) {
  globalInit();
}

Client::~Client() = default;

namespace {

// Everything a request needs to stay alive while libcurl runs it.
struct Prepared {
  SlistPtr headers;
  SlistPtr connectTo;
  std::string url;
  ProxyChoice proxy;
};

void setHeaders(Prepared& p, const Request& req, const std::string& hostHeader) {
  curl_slist* list = nullptr;
  auto add = [&](const std::string& h) {
    if (curl_slist* n = curl_slist_append(list, h.c_str())) list = n;
  };
  for (const auto& h : req.headers) add(h);
  if (!hostHeader.empty()) add("Host: " + hostHeader);
  // The body goes out as it is: no form content type, no 100-continue pause.
  if (!hasHeader(req.headers, "Content-Type")) add("Content-Type:");
  add("Expect:");
  p.headers.reset(list);
}

// A TLS server name other than the URL's host: the URL is rewritten to that
// name (so that SNI and verification use it) while the connection still goes
// to the original host, whose name stays in the Host header.
std::string applyServerName(Prepared& p, const Request& req, const UrlParts& parts) {
  if (req.serverName.empty() || parts.scheme != "https" || req.serverName == parts.host) return {};
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, req.url.c_str(), 0) != CURLUE_OK) return {};
  if (curl_url_set(u.get(), CURLUPART_HOST, req.serverName.c_str(), 0) != CURLUE_OK) return {};
  CurlStr rewritten;
  if (curl_url_get(u.get(), CURLUPART_URL, &rewritten.p, 0) != CURLUE_OK) return {};
  p.url = rewritten.str();
  std::string target = address::join(parts.host, parts.port);
  std::string rule = req.serverName + ":" + parts.port + ":" + target;
  p.connectTo.reset(curl_slist_append(nullptr, rule.c_str()));
  return target;
}

// Every option a request may change is set on every request, so nothing
// of the previous one carries over.
void setMethodAndBody(CURL* h, const Request& req) {
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (req.method == "GET" && !req.hasBody) return;
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  // Methods with a body, or a bodiless PUT/POST, send Content-Length.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
}

void setRequestOptions(CURL* h, const Request& req, const Prepared& p) {
  curl_easy_setopt(h, CURLOPT_URL, p.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, p.headers.get());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, req.connectTimeoutSec);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.timeoutMs);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, req.stallSec);
  curl_easy_setopt(h, CURLOPT_PROXY, p.proxy.proxy.c_str());
  // The exemptions were applied above; libcurl must not apply its own.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, p.connectTo.get());
  curl_easy_setopt(h, CURLOPT_USERPWD, req.basicAuth.empty() ? nullptr : req.basicAuth.c_str());
  setMethodAndBody(h, req);
}

}  // namespace

Result<Response> Client::perform(const Request& req) {
  Result<Response> r;
  UrlParts parts;
  if (!parseUrl(req.url, parts)) {
    r.err = requestError(req, "invalid URL");
    return r;
  }
  if (req.method.empty() || req.method.find_first_of(" \t\r\n") != std::string::npos) {
    r.err = requestError(req, "invalid method");
    return r;
  }

  Prepared p;
  p.url = req.url;
  p.proxy = chooseProxy(parts);
  std::string hostHeader = applyServerName(p, req, parts);
  setHeaders(p, req, hostHeader);

  MutexLock lock(impl_->mu);
  CURL* h = impl_->handleFor(req);
  if (h == nullptr) {
    r.err = requestError(req, "HTTP client could not be initialised");
    return r;
  }
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  BodySink sink{&r.value.body, req.maxBodyBytes};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  HeaderSink header;
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &header);
  // A declared length over the cap is refused before any of it is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxBodyBytes));
  setRequestOptions(h, req, p);

  CURLcode rc = curl_easy_perform(h);
  // The handle keeps no pointer into this call's data beyond it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  if (rc == CURLE_OUT_OF_MEMORY && !header.complete) {
    r.err = requestError(req, "answer header too large (a header line over " +
                                  std::to_string(kMaxHeaderLineBytes) + " bytes)");
    r.value = Response{};
    return r;
  }
  if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    r.err =
        requestError(req, "answer body larger than " + std::to_string(req.maxBodyBytes) + " bytes");
    r.value = Response{};
    return r;
  }
  if (rc != CURLE_OK) {
    r.err = requestError(req, errbuf[0] != '\0' ? errbuf.data() : curl_easy_strerror(rc));
    r.value = Response{};
    return r;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.value.status);
  char* location = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
  if (isRedirect(r.value.status) && location != nullptr) {
    r.err = requestError(req, "redirect not followed (" + std::to_string(r.value.status) + ")");
    r.value = Response{};
  }
  return r;
}

}  // namespace sdk::http

#include "sdk/core/metrics.h"

#include <map>
#include <mutex>

namespace sdk::metrics {
namespace {

struct Registry {
  std::mutex mu;
  int next = 1;
  std::map<int, Source> sources;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

int add(Source source) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  int id = r.next++;
  r.sources.emplace(id, std::move(source));
  return id;
}

void remove(int id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.sources.erase(id);
}

std::string render() {
  Registry& r = registry();
  std::string out;
  std::lock_guard lock(r.mu);
  for (auto& [id, source] : r.sources) source(out);
  return out;
}

void appendSample(std::string& out, std::string_view name, std::string_view labels,
                  unsigned long long value) {
  out.append(name);
  if (!labels.empty()) {
    out.push_back('{');
    out.append(labels);
    out.push_back('}');
  }
  out.push_back(' ');
  out.append(std::to_string(value));
  out.push_back('\n');
}

void appendHeader(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

std::string labelValue(std::string_view v) {
  std::string s;
  s.reserve(v.size());
  for (char c : v) {
    if (c == '\\')
      s += "\\\\";
    else if (c == '"')
      s += "\\\"";
    else if (c == '\n')
      s += "\\n";
    else
      s.push_back(c);
  }
  return s;
}

}  // namespace sdk::metrics

/*
 * Collects metric text from registered sources through one shared registry, and offers the helpers
 * that sources use to format their lines.
 */
#include "sdk/core/metrics.h"

#include "sdk/core/source_registry.h"

namespace sdk::metrics {
namespace {

SourceRegistry<Source>& registry() {
  // Built on first use, so a source added during another file's static initialisation still finds
  // a live registry.
  static SourceRegistry<Source> r;
  return r;
}

}  // namespace

int add(Source source) {
  return registry().add(std::move(source));
}

void remove(int id) {
  registry().remove(id);
}

std::string render() {
  std::string out;
  registry().callAll(out);
  return out;
}

void appendSample(std::string& out, std::string_view name, std::string_view labels,
                  unsigned long long value) {
  out.append(name);
  if (!labels.empty()) {
    out.push_back('{');
    // Labels go in unchanged, so callers pass their values through labelValue() first. Without
    // labels the braces are left out, as in "name 5".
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
    // Backslashes are escaped too, so a literal backslash followed by n stays distinct from a line
    // feed.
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

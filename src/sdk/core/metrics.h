#pragma once

#include <functional>
#include <string>

// A process-wide list of metric sources. Each source appends its metrics in
// the Prometheus text format; the host's listener serves the concatenation
// on GET /metrics. Sources count with relaxed atomics on their hot paths and
// render only when scraped, so counting costs no lock.
namespace sdk::metrics {

using Source = std::function<void(std::string& out)>;

// Returns an id for remove().
int add(Source source);
void remove(int id);

// The text of all sources, in the order they were added.
std::string render();

// Appends one sample line: name{labels} value.
void appendSample(std::string& out, std::string_view name, std::string_view labels,
                  unsigned long long value);
// Appends the "# HELP" and "# TYPE" lines of a metric.
void appendHeader(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help);
// A label value with the format's escapes (backslash, quote, line feed).
std::string labelValue(std::string_view v);

}  // namespace sdk::metrics

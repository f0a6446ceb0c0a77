/*
 * Renders the pipelines' counters and state as metric text for a scrape. The registered callback
 * calls render, which takes one snapshot from the client and walks the kCounters table, writing a
 * header and then one sample per device; the state gauge follows in the same way. Another counter
 * needs just a table row here, as render singles out no counter except the socket drops.
 */
#include "service/metrics_source.h"

#include <string>
#include <utility>
#include <vector>

#include "sdk/core/metrics.h"
#include "sdk/os/udp_link.h"

namespace service {
namespace {

// Pairs a metric's name and help text with a pointer to the member that holds its value, so one
// loop can read different fields.
struct Counter {
  const char* name;
  const char* help;
  std::uint64_t PipelineMetrics::*field;
};

constexpr Counter kCounters[] = {
    {"station_driver_datagrams_total", "Datagrams read from the station.",
     &PipelineMetrics::datagrams},
    {"station_driver_packets_parsed_total", "Data packets parsed.",
     &PipelineMetrics::packetsParsed},
    {"station_driver_parse_failures_total", "Datagrams that were neither data nor a reply code.",
     &PipelineMetrics::parseFailures},
    {"station_driver_reply_codes_total", "Reply codes received from the station.",
     &PipelineMetrics::replyCodes},
    {"station_driver_batches_sent_total", "Batches turned into points.",
     &PipelineMetrics::batchesSent},
    {"station_driver_batches_dropped_total", "Batches dropped because the sender fell behind.",
     &PipelineMetrics::batchesDropped},
    {"station_driver_batches_incomplete_total",
     "Open batches handed on at their bound because a tagged channel never arrived.",
     &PipelineMetrics::batchesIncomplete},
    {"station_driver_points_written_total", "Points the host accepted.",
     &PipelineMetrics::pointsWritten},
    {"station_driver_write_failures_total", "Points the host refused (NaN, broker errors).",
     &PipelineMetrics::writeFailures},
    {"station_driver_socket_drops_total", "Datagrams the kernel dropped on the station socket.",
     &PipelineMetrics::socketDrops},
    {"station_driver_read_errors_total",
     "Failed reads on the station socket (ICMP errors such as port unreachable).",
     &PipelineMetrics::readErrors},
};

// 0 starting, 1 reading, 2 ended, 3 silent: what an alert rule compares
// against. Silent comes last so that the older numbers keep their meaning.
unsigned long long stateNumber(PipelineState s) {
  switch (s) {
    case PipelineState::Created:
    case PipelineState::Starting:
      return 0;
    case PipelineState::Reading:
      return 1;
    case PipelineState::Ended:
      return 2;
    case PipelineState::Silent:
      return 3;
  }
  // Reached for a value outside the enumerators, which counts as ended. The switch has no default
  // label, so a compiler can warn when a new state is left out.
  return 2;
}

void render(const Client& client, std::string& out) {
  // Copied once, so the families below agree on devices and values, and the client's lock is free
  // again while the text is built.
  auto devices = client.metrics();
  std::vector<std::string> labels;
  labels.reserve(devices.size());
  for (const auto& [id, m] : devices) {
    labels.push_back("device=\"" + sdk::metrics::labelValue(id) + "\"");
  }
  for (const Counter& c : kCounters) {
    // A count the system does not keep is left out rather than shown as 0.
    if (c.field == &PipelineMetrics::socketDrops && !sdk::os::kernelDropsCounted()) continue;
    sdk::metrics::appendHeader(out, c.name, "counter", c.help);
    // labels[i] belongs to devices[i]; both keep the order of the snapshot.
    for (std::size_t i = 0; i < devices.size(); ++i) {
      sdk::metrics::appendSample(out, c.name, labels[i], devices[i].second.*c.field);
    }
  }
  sdk::metrics::appendHeader(
      out, "station_driver_pipeline_state", "gauge",
      "Pipeline state: 0 starting, 1 reading, 2 ended, 3 silent (reading, but "
      "nothing received for the silence limit).");
  for (std::size_t i = 0; i < devices.size(); ++i) {
    sdk::metrics::appendSample(out, "station_driver_pipeline_state", labels[i],
                               stateNumber(devices[i].second.state));
  }
}

}  // namespace

int registerMetrics(const Client& client) {
  // Captures the client by reference, so a scrape reads its pipelines of that moment.
  return sdk::metrics::add([&client](std::string& out) { render(client, out); });
}

}  // namespace service

/*
 * Builds the status records afresh from the live pipelines each time the registered source is
 * called, and keeps no copy between calls.
 */
#include "service/status_source.h"

#include <vector>

#include "sdk/core/status.h"
#include "sdk/os/udp_link.h"

namespace service {
namespace {

sdk::status::DeviceStatus describe(const std::string& id, const Pipeline& p, std::int64_t now,
                                   bool withHistory) {
  PipelineMetrics m = p.metrics();
  sdk::status::DeviceStatus d;
  d.id = id;
  d.uid = p.device().Uid;
  d.state = std::string(stateName(m.state));
  d.datagrams = m.datagrams;
  d.parseFailures = m.parseFailures;
  // Where kernel drops are not counted, the field keeps its default instead of passing the metric
  // off as a measurement.
  if (sdk::os::kernelDropsCounted()) d.socketDrops = m.socketDrops;
  d.batchesDropped = m.batchesDropped;
  d.pointsWritten = m.pointsWritten;
  d.writeFailures = m.writeFailures;
  // Empty until the pipeline's task has checked its tags, so a starting device is listed without
  // any.
  for (const Pipeline::TagTrend& t : p.trends()) {
    sdk::status::TagStatus tag;
    tag.id = t.id;
    tag.latest = t.trend->latest();
    if (withHistory) tag.history = t.trend->history(now);
    d.tags.push_back(std::move(tag));
  }
  return d;
}

}  // namespace

int registerStatus(const Client& client) {
  return sdk::status::add(
      [&client](std::vector<sdk::status::DeviceStatus>& out, const sdk::status::WantHistory& want) {
        // Read once, so that all devices' histories in one call refer to the same second.
        const std::int64_t now = sdk::status::steadySecond();
        client.forEachPipeline([&](const std::string& id, const Pipeline& p) {
          out.push_back(describe(id, p, now, want(id)));
        });
      });
}

}  // namespace service

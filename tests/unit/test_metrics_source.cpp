// The station driver's per-device counters as metric text.
#include <gtest/gtest.h>

#include <string>

#include "sdk/core/metrics.h"
#include "sdk/os/udp_link.h"
#include "service/client.h"
#include "service/metrics_source.h"
#include "support/recording_app.h"

namespace {

TEST(MetricsSource, OneSampleSetPerDevice) {
  // The App must outlive the client: its pipelines still log while ending.
  sdtest::RecordingApp app;
  service::PipelineOptions opts;
  opts.restartPause = std::chrono::milliseconds(0);
  opts.maxWaitingBatches = 1000;
  service::Client client(opts);
  int id = service::registerMetrics(client);
  std::string empty = sdk::metrics::render();
  EXPECT_NE(empty.find("# TYPE station_driver_datagrams_total counter"), std::string::npos);
  EXPECT_EQ(empty.find("station_driver_datagrams_total{"), std::string::npos);

  // A device whose station is not there still has its counters and a state.
  std::string config =
      R"([{"id":"m","device":{"settings":{"addr":"127.0.0.1","port":9,"channels":1},)"
      R"("tags":[{"id":"t","num":1,"freqScale":1}]},"devices":[{"id":"d\"1","uid":"u"}]}])";
  ASSERT_FALSE(client.Start(app, config));
  std::string text = sdk::metrics::render();
  EXPECT_NE(text.find("station_driver_datagrams_total{device=\"d\\\"1\"} 0\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("station_driver_pipeline_state{device=\"d\\\"1\"} "), std::string::npos);
  // Left out, not faked, where the system keeps no count of its drops.
  EXPECT_EQ(
      text.find("station_driver_socket_drops_total{device=\"d\\\"1\"} 0\n") != std::string::npos,
      sdk::os::kernelDropsCounted())
      << text;
  EXPECT_FALSE(client.Stop(app));
  sdk::metrics::remove(id);
}

}  // namespace

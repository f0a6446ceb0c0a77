// The batch sender's planning step on its own: the batch and step length,
// which packets take part, and the batches it refuses.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service/batch.h"
#include "service/sender.h"

using service::VData;

namespace {

models::Tag tag(std::string id, std::int64_t num, std::int64_t freqScale) {
  models::Tag t;
  t.ID = std::move(id);
  t.Num = num;
  t.FreqScale = freqScale;
  return t;
}

VData packet(std::int64_t chan, std::int64_t pkgs, float interval, std::size_t samples) {
  VData v;
  v.ChanNum = chan;
  v.pkgs = pkgs;
  v.interval = interval;
  v.data.assign(samples, 1.0f);
  return v;
}

service::TagTable table(const std::vector<models::Tag>& tags) {
  service::TagTable m;
  for (const models::Tag& t : tags) m.add(t.Num, t);
  return m;
}

}  // namespace

TEST(PlanBatch, LengthStepAndParts) {
  struct Case {
    const char* name;
    std::vector<models::Tag> tags;
    std::vector<VData> data;
    std::int64_t wantLength;
    std::int64_t wantDelta;
    std::vector<std::int64_t> wantChans;  // channels of the parts, in order
    std::size_t wantMaxFields;
  };
  const std::vector<Case> cases = {
      {"one channel", {tag("a", 1, 1)}, {packet(1, 4, 0.001f, 4)}, 4, 1'000'000, {1}, 1},
      {"decimated channel joins",
       {tag("a", 1, 1), tag("b", 2, 2)},
       {packet(1, 4, 0.001f, 4), packet(2, 2, 0.002f, 2)},
       4,
       1'000'000,
       {1, 2},
       2},
      {"the last packet fixes the length; a mismatched span stays out",
       {tag("a", 1, 1), tag("b", 2, 1)},
       {packet(1, 5, 0.001f, 5), packet(2, 4, 0.001f, 4)},
       4,
       1'000'000,
       {2},
       1},
      {"the shortest interval fixes the step",
       {tag("a", 1, 1), tag("b", 2, 1)},
       {packet(1, 2, 0.5f, 2), packet(2, 2, 0.25f, 2)},
       2,
       250'000'000,
       {1, 2},
       2},
      {"a packet short of samples stays out",
       {tag("a", 1, 1), tag("b", 2, 1)},
       {packet(1, 3, 0.001f, 2), packet(2, 3, 0.001f, 3)},
       3,
       1'000'000,
       {2},
       1},
      {"two tags on one channel count twice",
       {tag("x", 4, 1), tag("y", 4, 1)},
       {packet(4, 1, 0.5f, 1)},
       1,
       500'000'000,
       {4},
       2},
  };
  for (const Case& c : cases) {
    service::TagTable m = table(c.tags);
    const service::Batch batch = service::batchOf(m, {}, c.data);
    service::BatchPlan plan = service::planBatch(batch, "u");
    ASSERT_FALSE(plan.refused) << c.name << ": " << plan.refusal;
    EXPECT_EQ(plan.batchLength, c.wantLength) << c.name;
    EXPECT_EQ(plan.deltaNano, c.wantDelta) << c.name;
    std::vector<std::int64_t> chans;
    for (const auto& part : plan.parts) chans.push_back(part.packet->ChanNum);
    EXPECT_EQ(chans, c.wantChans) << c.name;
    EXPECT_EQ(plan.maxFields, c.wantMaxFields) << c.name;
  }
}

TEST(PlanBatch, RefusedBatches) {
  struct Case {
    const char* name;
    std::vector<models::Tag> tags;
    std::vector<VData> data;
    std::string wantRefusal;  // empty: dropped without a word
  };
  const std::vector<Case> cases = {
      {"empty batch", {tag("a", 1, 1)}, {}, ""},
      {"last channel has no tags", {tag("a", 1, 1)}, {packet(2, 4, 0.001f, 4)}, ""},
      {"zero packages", {tag("a", 1, 1)}, {packet(1, 0, 0.001f, 0)}, ""},
      {"span beyond the limit",
       {tag("a", 1, 2048)},
       {packet(1, 1024, 0.001f, 1024)},
       "batch too long, send nothing: pkgs= 1024 freqScale= 2048 uid: u"},
      {"negative interval",
       {tag("a", 1, 1)},
       {packet(1, 2, -1.0f, 2)},
       "invalid batch interval, send nothing: interval= -1.000000 uid: u"},
  };
  for (const Case& c : cases) {
    service::TagTable m = table(c.tags);
    const service::Batch batch = service::batchOf(m, {}, c.data);
    service::BatchPlan plan = service::planBatch(batch, "u");
    EXPECT_TRUE(plan.refused) << c.name;
    EXPECT_EQ(plan.refusal, c.wantRefusal) << c.name;
  }
}

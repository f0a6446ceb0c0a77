// The buffer's segment store on a real folder: what is appended comes back
// oldest first, across a restart too; the cap drops the oldest; damaged
// files give up only what follows the damage; a folder that cannot be
// written is refused at open.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sdk/buffer/store.h"
#include "support/env.h"
#include "support/recording_app.h"

namespace fs = std::filesystem;
using sdk::buffer::Kind;
using sdk::buffer::Record;
using sdk::buffer::Segment;
using sdk::buffer::SegmentReader;
using sdk::buffer::Store;
using sdk::buffer::StoreOptions;

namespace {

std::string bodyOf(int i) {
  return R"({"uid":"u","time":)" + std::to_string(i) + "}";
}

// Appends records 0..n-1 (data, time = index), `per` at a time.
void fill(Store& s, int from, int n, int per = 16) {
  std::vector<std::string> bodies;
  std::vector<Record> recs;
  for (int i = from; i < from + n; i += per) {
    bodies.clear();
    recs.clear();
    for (int j = i; j < std::min(from + n, i + per); ++j) bodies.push_back(bodyOf(j));
    for (std::size_t k = 0; k < bodies.size(); ++k) {
      recs.push_back(Record{Kind::Data, i + static_cast<std::int64_t>(k), "u", bodies[k]});
    }
    ASSERT_FALSE(s.append(recs));
  }
}

// Takes and releases every segment; the times of the records, in order.
std::vector<std::int64_t> drain(Store& s) {
  std::vector<std::int64_t> times;
  Segment seg;
  while (s.takeOldest(seg)) {
    SegmentReader r(seg.bytes);
    Record rec;
    std::size_t n = 0;
    while (r.next(rec)) {
      times.push_back(rec.unixMs);
      EXPECT_EQ(rec.body, bodyOf(static_cast<int>(rec.unixMs)));
      ++n;
    }
    EXPECT_EQ(n, seg.records);
    s.release(seg);
  }
  return times;
}

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

std::vector<fs::path> segments(const fs::path& dir) {
  std::vector<fs::path> v;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".seg") v.push_back(e.path());
  }
  std::sort(v.begin(), v.end());
  return v;
}

StoreOptions small(const fs::path& dir) {
  StoreOptions o;
  o.folder = dir / "buf";
  o.segmentBytes = 8192;
  o.writeBytes = 1024;
  return o;
}

}  // namespace

TEST(BufferStore, RecordsComeBackOldestFirstAndTheFilesGo) {
  sdtest::TempDir dir;
  auto s = Store::open(small(dir.path()));
  ASSERT_FALSE(s.err) << s.err.text();
  EXPECT_TRUE(s.value->empty());
  fill(*s.value, 0, 1000);
  sdk::buffer::StoreStats st = s.value->stats();
  EXPECT_EQ(st.points, 1000u);
  EXPECT_EQ(st.oldestMs, 0);
  EXPECT_GT(segments(dir.path() / "buf").size(), 3u);
  // Appended while a segment is out: behind it, not lost.
  Segment first;
  ASSERT_TRUE(s.value->takeOldest(first));
  fill(*s.value, 1000, 10);
  s.value->release(first);
  std::vector<std::int64_t> rest = drain(*s.value);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), 1009);
  EXPECT_EQ(rest.size() + first.records, 1010u);
  EXPECT_TRUE(s.value->empty());
  EXPECT_EQ(s.value->stats().points, 0u);
  EXPECT_LE(segments(dir.path() / "buf").size(), 1u);  // at most the open, empty one
}

TEST(BufferStore, SyncedRecordsOutliveTheStore) {
  sdtest::TempDir dir;
  {
    auto s = Store::open(small(dir.path()));
    ASSERT_FALSE(s.err);
    fill(*s.value, 0, 300);
    ASSERT_FALSE(s.value->sync());
    // What sync wrote is on disk while the store still runs, as a killed
    // process would leave it.
    std::size_t onDisk = 0;
    for (const fs::path& p : segments(dir.path() / "buf")) {
      std::ifstream in(p, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      SegmentReader r(bytes);
      Record rec;
      while (r.next(rec)) ++onDisk;
      EXPECT_FALSE(r.damaged()) << p;
    }
    EXPECT_EQ(onDisk, 300u);
  }
  auto again = Store::open(small(dir.path()));
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.value->stats().points, 300u);
  fill(*again.value, 300, 5);  // after the earlier run's, in order
  EXPECT_EQ(drain(*again.value), range(0, 305));
}

TEST(BufferStore, CapDropsTheOldestCountsThemAndWarnsOnce) {
  sdtest::TempDir dir;
  sdtest::ConsoleCapture console(sdk::console::Level::Warning);
  StoreOptions o = small(dir.path());
  o.maxBytes = 64 * 1024;
  auto s = Store::open(o);
  ASSERT_FALSE(s.err);
  fill(*s.value, 0, 10000);
  sdk::buffer::StoreStats st = s.value->stats();
  EXPECT_LE(st.bytes, o.maxBytes);
  EXPECT_GT(st.droppedPoints, 0u);
  EXPECT_EQ(st.points + st.droppedPoints, 10000u);
  std::vector<std::int64_t> kept = drain(*s.value);
  ASSERT_FALSE(kept.empty());
  // The newest are kept, contiguous up to the last one appended.
  EXPECT_EQ(kept, range(kept.front(), 10000));
  EXPECT_EQ(static_cast<std::uint64_t>(kept.front()), st.droppedPoints);
  EXPECT_EQ(console.count("full: the oldest"), 1u);
}

TEST(BufferStore, DamagedSegmentsGiveUpOnlyWhatFollowsTheDamage) {
  sdtest::TempDir dir;
  {
    auto s = Store::open(small(dir.path()));
    ASSERT_FALSE(s.err);
    fill(*s.value, 0, 600);
  }
  std::vector<fs::path> files = segments(dir.path() / "buf");
  ASSERT_GE(files.size(), 3u);
  // Garbage in the middle of the first, the second cut short.
  auto rewrite = [](const fs::path& p, auto change) {
    std::string bytes;
    {
      std::ifstream in(p, std::ios::binary);
      bytes.assign((std::istreambuf_iterator<char>(in)), {});
    }
    change(bytes);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  };
  rewrite(files[0], [](std::string& b) { b.replace(b.size() / 2, 8, "GARBAGE!"); });
  rewrite(files[1], [](std::string& b) { b.resize(b.size() - 7); });
  sdtest::ConsoleCapture console(sdk::console::Level::Warning);
  auto s = Store::open(small(dir.path()));
  ASSERT_FALSE(s.err);
  // By file name: the console line escapes a Windows path's backslashes.
  EXPECT_EQ(console.count(files[0].filename().string() + " damaged"), 1u);
  EXPECT_EQ(console.count(files[1].filename().string() + " damaged"), 1u);
  std::vector<std::int64_t> got = drain(*s.value);
  // Each damaged file keeps a prefix; the third arrives whole; order holds.
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(got.back(), 599);
  EXPECT_LT(got.size(), 600u);
  EXPECT_EQ(got.front(), 0);
  EXPECT_EQ(console.count("damaged"), 2u);  // not again when sent
}

TEST(BufferStore, FolderThatCannotBeWrittenIsRefusedByName) {
  sdtest::TempDir dir;
  dir.write("plain-file", "x");
  struct Case {
    const char* name;
    fs::path folder;
  };
  for (const Case& c : {Case{"under a file", dir.path() / "plain-file" / "buf"},
                        Case{"a file itself", dir.path() / "plain-file"}}) {
    StoreOptions o;
    o.folder = c.folder;
    auto s = Store::open(o);
    ASSERT_TRUE(s.err) << c.name;
    EXPECT_NE(s.err.text().find(c.folder.string()), std::string::npos) << s.err.text();
  }
}

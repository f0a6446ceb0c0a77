#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sdk/buffer/segment.h"
#include "sdk/core/error.h"
#include "sdk/core/log_limit.h"
#include "sdk/core/mutex.h"
#include "sdk/os/append_file.h"

namespace sdk::buffer {

struct StoreOptions {
  std::filesystem::path folder;
  std::uint64_t maxBytes = std::uint64_t{1024} << 20;
  // A segment is closed once it holds this much; it is also what a reader
  // holds in memory at a time, and what a crash may send twice.
  std::size_t segmentBytes = std::size_t{1} << 20;
  // Records are gathered in memory up to this much before a write.
  std::size_t writeBytes = std::size_t{64} << 10;
  // At most one warning about dropped segments per this long.
  std::chrono::steady_clock::duration dropWarnEvery = std::chrono::minutes(1);
};

// What the store holds and has done, for /metrics and the status page.
struct StoreStats {
  std::uint64_t points = 0;    // data records held
  std::uint64_t messages = 0;  // all records held (data and platform logs)
  std::uint64_t bytes = 0;     // on disk, and gathered for the next write
  std::uint64_t droppedPoints = 0;
  std::int64_t oldestMs = 0;  // the oldest record's time; 0 when empty
};

// The oldest segment, taken whole for sending.
struct Segment {
  std::uint64_t seq = 0;
  std::string bytes;        // the file as read; records point into it
  std::size_t records = 0;  // readable records (up to the first bad one)
};

// A queue of records in segment files in one folder, oldest first, that
// outlives the process: what was synced is there on the next start. Every
// call but empty() takes one lock; disk I/O runs under it, so a caller that
// must never wait (a read loop) must not call them.
class Store {
 public:
  // Makes the folder when needed, checks that a segment can be written in
  // it and takes stock of the segments left by an earlier run (a damaged
  // one is read up to its first bad record, with one warning). The error
  // names the folder.
  static Result<std::unique_ptr<Store>> open(const StoreOptions& opts);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Appends the records in order. Beyond the cap, or when the disk is full,
  // the oldest segments go first (counted, one warning a minute); a record
  // that still finds no room is dropped and counted. The error says why the
  // last record could not be written (it is dropped too).
  Error append(std::span<const Record> records) EXCLUDES(mu_);
  // Writes what is gathered and syncs the segment being written, when
  // anything was appended since the last sync.
  Error sync() EXCLUDES(mu_);

  bool empty() const;
  StoreStats stats() const EXCLUDES(mu_);

  // The oldest segment not taken yet, read from disk up to its first bad
  // record (one warning naming the file), or false when there is none. A
  // segment being written is closed first, so that later records go to a
  // new one. Until release(), it stays on disk and counts as held; a reader
  // may hold several, so that it sends the next while the broker still
  // acknowledges the last.
  bool takeOldest(Segment& out) EXCLUDES(mu_);
  // The taken segment was sent: its file goes.
  void release(const Segment& s) EXCLUDES(mu_);
  // Points of a taken segment whose bodies could not be read back (damage
  // the checksum missed, or a bug): counted as dropped.
  void countUnreadable(std::uint64_t points) EXCLUDES(mu_);

 private:
  struct Held {
    std::uint64_t seq = 0;
    std::uint64_t bytes = 0;
    std::uint64_t points = 0;
    std::uint64_t messages = 0;
    std::int64_t firstMs = 0;
  };

  explicit Store(StoreOptions opts);
  // Before the store is shared; under the lock all the same.
  Error loadLocked() REQUIRES(mu_);
  std::filesystem::path pathOf(std::uint64_t seq) const;
  Error openSegmentLocked() REQUIRES(mu_);
  Error flushLocked() REQUIRES(mu_);
  Error closeSegmentLocked() REQUIRES(mu_);
  bool dropOldestLocked() REQUIRES(mu_);
  Error writeLocked(std::string_view bytes) REQUIRES(mu_);
  void noteDropLocked(std::uint64_t points) REQUIRES(mu_);
  void appendOneLocked(const Record& r, Error& err) REQUIRES(mu_);
  bool isTakenLocked(std::uint64_t seq) const REQUIRES(mu_);
  // Removes held_[index] and its file.
  void forgetLocked(std::size_t index) REQUIRES(mu_);

  const StoreOptions opts_;
  mutable Mutex mu_;
  std::deque<Held> held_ GUARDED_BY(mu_);  // oldest first; the back one is being written when open
  os::AppendFile file_ GUARDED_BY(mu_);    // the segment being written, when open
  std::string pending_ GUARDED_BY(mu_);    // gathered for the next write
  std::uint64_t nextSeq_ GUARDED_BY(mu_) = 1;
  std::uint64_t totalBytes_ GUARDED_BY(mu_) = 0;  // of held_, pending included
  std::uint64_t totalPoints_ GUARDED_BY(mu_) = 0;
  // Written under mu_, read without it by empty(), which every batch asks.
  std::atomic<std::uint64_t> totalMessages_{0};
  std::uint64_t pendingPoints_ GUARDED_BY(mu_) = 0;  // of the records in pending_
  std::uint64_t pendingMessages_ GUARDED_BY(mu_) = 0;
  std::vector<std::uint64_t> taken_ GUARDED_BY(mu_);  // the segments in a reader's hands
  std::uint64_t droppedPoints_ GUARDED_BY(mu_) = 0;
  std::uint64_t droppedSinceWarn_ GUARDED_BY(mu_) = 0;
  bool dirty_ GUARDED_BY(mu_) = false;  // appended since the last sync
  std::chrono::steady_clock::time_point lastDropWarn_ GUARDED_BY(mu_){};
  bool warnedDrop_ GUARDED_BY(mu_) = false;
};

}  // namespace sdk::buffer

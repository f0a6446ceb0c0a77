// The on-disk queue of the buffer: segment files named by a growing
// sequence number in one folder, the oldest sent and removed first. Counts
// are kept in memory (taken from the files at start), so that stats never
// touch the disk.

#include "sdk/buffer/store.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include "sdk/core/console.h"
#include "sdk/os/error_text.h"
#include "sdk/os/file.h"

namespace sdk::buffer {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuffix = ".seg";

// The sequence number of a segment's file name, 0 for any other file.
std::uint64_t seqOf(const fs::path& p) {
  if (p.extension() != kSuffix) return 0;
  const std::string stem = p.stem().string();
  std::uint64_t seq = 0;
  // A name counts only if the whole stem is a number: "12x" stops early and an overflowing number
  // sets ec, and both give 0, which loadLocked skips as not a segment.
  auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), seq);
  return ec == std::errc() && end == stem.data() + stem.size() ? seq : 0;
}

// With maxBytes 1,000,000 and segmentBytes 400,000 the quarter wins and segments get 250,000. With
// maxBytes 8,000 the quarter is 2,000 and the floor lifts it to 4096, so the floor outranks the
// quarter.
StoreOptions fitted(StoreOptions o) {
  // Several segments under the cap, so that dropping one frees a part only.
  o.segmentBytes = std::max<std::size_t>(
      4096, std::min<std::uint64_t>(o.segmentBytes, std::max<std::uint64_t>(o.maxBytes / 4, 1)));
  o.writeBytes = std::min(o.writeBytes, o.segmentBytes);
  return o;
}

std::string sysText(int code) {
  return os::errorText(code);
}

// A segment's file read whole, within what a segment may hold.
std::size_t readLimit(const StoreOptions& o) {
  // A segment is closed only after a record has brought it to segmentBytes or past it, so a good
  // file can exceed that size by nearly one whole record of the largest payload.
  return o.segmentBytes + kMaxPayload + kRecordHead + kSegmentMagic.size();
}

}  // namespace

Store::Store(StoreOptions opts) : opts_(fitted(std::move(opts))) {}

// Closing writes and syncs what is still gathered, and removes the last segment if it holds no
// record. An error has nobody left to go to.
Store::~Store() {
  MutexLock lock(mu_);
  (void)closeSegmentLocked();
}

Result<std::unique_ptr<Store>> Store::open(const StoreOptions& opts) {
  std::unique_ptr<Store> s(new Store(opts));
  const std::string folder = opts.folder.string();
  std::error_code ec;
  fs::create_directories(opts.folder, ec);
  if (ec) return {nullptr, Error("cannot make the buffer folder " + folder + ": " + ec.message())};
  if (!fs::is_directory(opts.folder, ec)) {
    return {nullptr, Error("the buffer folder " + folder + " is not a folder")};
  }
  // Declared after `s`, so on the error returns below the lock is released before the store is
  // destroyed, whose destructor takes mu_ itself.
  MutexLock lock(s->mu_);
  if (Error e = s->loadLocked()) return {nullptr, e};
  // Opening a segment at once makes an unwritable folder fail here, not at the first append.
  // Writing starts in a new file, so nothing is put behind the possibly damaged end of an old one.
  if (Error e = s->openSegmentLocked()) {
    return {nullptr, Error("cannot write in the buffer folder " + folder + ": " + e.text())};
  }
  return {std::move(s), {}};
}

// Padded to 20 digits, the length of the largest 64-bit number, so that names sort as their
// numbers do: 42 becomes eighteen zeros, then 42.seg.
fs::path Store::pathOf(std::uint64_t seq) const {
  char name[32];
  auto [end, ec] = std::to_chars(name, name + 20, seq);
  std::string text(name, end);
  text.insert(0, 20 - std::min<std::size_t>(20, text.size()), '0');
  return opts_.folder / (text + std::string(kSuffix));
}

Error Store::loadLocked() {
  std::vector<std::uint64_t> seqs;
  std::error_code ec;
  for (fs::directory_iterator it(opts_.folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (std::uint64_t seq = seqOf(it->path())) seqs.push_back(seq);
  }
  if (ec)
    return Error("cannot list the buffer folder " + opts_.folder.string() + ": " + ec.message());
  // A directory is listed in no particular order, while held_ must ascend: its front is taken as
  // the oldest and its back as the segment being written.
  std::sort(seqs.begin(), seqs.end());
  std::string bytes;
  for (std::uint64_t seq : seqs) {
    // Moved on before the file is read, so that the number of a file left alone below is not given
    // to a new segment.
    nextSeq_ = seq + 1;
    bytes.clear();
    const fs::path path = pathOf(seq);
    os::FileRead r = os::readWholeFile(path, bytes, readLimit(opts_));
    if (!r.ok()) {
      console::warn("buffer segment " + path.string() + " cannot be read, left alone: " +
                    (r.err ? sysText(r.err) : std::string("not a segment")));
      continue;
    }
    Held h{seq, bytes.size(), 0, 0, 0};
    SegmentReader reader(bytes);
    Record rec;
    while (reader.next(rec)) {
      if (h.messages++ == 0) h.firstMs = rec.unixMs;
      if (isData(rec.kind)) ++h.points;
    }
    if (reader.damaged()) {
      console::warn("buffer segment " + path.string() + " damaged at byte " +
                    std::to_string(reader.offset()) + ": " + std::to_string(h.messages) +
                    " records kept, the " + std::to_string(reader.size() - reader.offset()) +
                    " bytes after them skipped");
    }
    // Nothing readable, such as a file holding only the magic bytes: it is removed and takes no
    // place in the queue.
    if (h.messages == 0) {
      fs::remove(path, ec);
      continue;
    }
    // Only the readable part counts; the bytes after the damage go with the file.
    h.bytes = reader.offset();
    totalBytes_ += h.bytes;
    totalPoints_ += h.points;
    totalMessages_ += h.messages;
    held_.push_back(h);
  }
  return {};
}

Error Store::openSegmentLocked() {
  const std::uint64_t seq = nextSeq_++;
  const fs::path path = pathOf(seq);
  if (int e = file_.open(path)) return Error(path.string() + ": " + sysText(e));
  int e = file_.write(kSegmentMagic);
  if (!e) e = file_.sync();
  // The folder is synced as well as the file, since on POSIX systems a new file's name may be lost
  // in a power cut although its contents were synced.
  if (!e) e = os::syncFolder(opts_.folder);
  if (e) {
    file_.close();
    std::error_code ec;
    fs::remove(path, ec);
    return Error(path.string() + ": " + sysText(e));
  }
  // Entered only once the file is good. This keeps the rule the other methods rely on: while file_
  // is open, held_.back() is the segment being written.
  held_.push_back(Held{seq, kSegmentMagic.size(), 0, 0, 0});
  totalBytes_ += kSegmentMagic.size();
  return {};
}

void Store::noteDropLocked(std::uint64_t points) {
  droppedPoints_ += points;
  droppedSinceWarn_ += points;
  const auto now = std::chrono::steady_clock::now();
  // Drops inside the interval are summed for the next warning: after a warning, silent drops of 3
  // and 4 points and then one of 2 past the interval are told as 9.
  if (warnedDrop_ && now - lastDropWarn_ < opts_.dropWarnEvery) return;
  warnedDrop_ = true;
  lastDropWarn_ = now;
  console::warn("buffer " + opts_.folder.string() + " full: the oldest " +
                std::to_string(droppedSinceWarn_) + " points dropped");
  droppedSinceWarn_ = 0;
}

// Erasing ends iterators and references into held_, so callers copy what they still need first. If
// the segment is the one being written, file_ must be closed before.
void Store::forgetLocked(std::size_t index) {
  const auto it = held_.begin() + static_cast<std::ptrdiff_t>(index);
  totalBytes_ -= it->bytes;
  totalPoints_ -= it->points;
  totalMessages_ -= it->messages;
  std::error_code ec;
  fs::remove(pathOf(it->seq), ec);
  held_.erase(it);
}

// Segments handed out by takeOldest are passed over, as their sender still holds them. False means
// nothing could be dropped, which ends the loop in appendOneLocked.
bool Store::dropOldestLocked() {
  auto it = std::find_if(held_.begin(), held_.end(),
                         [&](const Held& h) REQUIRES(mu_) { return !isTakenLocked(h.seq); });
  if (it == held_.end()) return false;
  if (file_.isOpen() && std::next(it) == held_.end()) {
    // The segment being written: what is gathered goes with it.
    file_.close();
    // The gathered records are already in this segment's counts, which forgetLocked subtracts.
    // Left in pending_, they would be written to the next segment without being counted there.
    pending_.clear();
    pendingPoints_ = pendingMessages_ = 0;
  }
  const std::uint64_t points = it->points;
  forgetLocked(static_cast<std::size_t>(it - held_.begin()));
  noteDropLocked(points);
  return true;
}

Error Store::writeLocked(std::string_view bytes) {
  const int e = file_.write(bytes);
  if (!e) return {};
  if (os::isDiskFull(e)) {
    // Room for what comes next from the oldest segment, never the one being
    // written nor the one being sent. Writing again now would put whole
    // records behind the part the failed write may have left.
    auto last = std::prev(held_.end());
    auto it = std::find_if(held_.begin(), last,
                           [&](const Held& h) REQUIRES(mu_) { return !isTakenLocked(h.seq); });
    if (it != last) {
      const std::uint64_t points = it->points;
      forgetLocked(static_cast<std::size_t>(it - held_.begin()));
      noteDropLocked(points);
    }
  }
  return Error(pathOf(held_.back().seq).string() + ": " + sysText(e));
}

// Records are counted when gathered, so a successful write changes no count and a failed one takes
// them back. After a failure the file is closed, and the next append starts a new segment.
Error Store::flushLocked() {
  if (pending_.empty() || !file_.isOpen()) return {};
  Error err = writeLocked(pending_);
  if (err) {
    // What was gathered is lost; the file may end in part of it, which
    // reads as damage after the records before it.
    Held& back = held_.back();
    // `back` is fetched after writeLocked, which may have erased an older entry from held_.
    back.bytes -= pending_.size();
    back.points -= pendingPoints_;
    back.messages -= pendingMessages_;
    totalBytes_ -= pending_.size();
    totalPoints_ -= pendingPoints_;
    totalMessages_ -= pendingMessages_;
    noteDropLocked(pendingPoints_);
    file_.close();
  }
  pending_.clear();
  pendingPoints_ = pendingMessages_ = 0;
  return err;
}

Error Store::closeSegmentLocked() {
  if (!file_.isOpen()) return {};
  Error err = flushLocked();
  if (file_.isOpen()) {
    if (int e = file_.sync(); e && !err) err = Error(sysText(e));
    file_.close();
  }
  if (!held_.empty() && held_.back().messages == 0 && !isTakenLocked(held_.back().seq)) {
    forgetLocked(held_.size() - 1);
  }
  dirty_ = false;
  return err;
}

void Store::appendOneLocked(const Record& r, Error& err) {
  const std::size_t size = recordSize(r);
  const std::uint64_t points = isData(r.kind) ? 1 : 0;
  // With a cap of 10,000, 9,900 held and a record of 250, the sum is 10,150 and the oldest segment
  // goes. This may be the very segment being written, hence the check for an open file afterwards.
  while (totalBytes_ + size > opts_.maxBytes && dropOldestLocked()) {
  }
  if (!file_.isOpen()) {
    if (Error e = openSegmentLocked()) {
      err = e;
      // Counted without noteDropLocked, whose warning would blame a full buffer; the caller gets
      // the error instead.
      droppedPoints_ += points;
      return;
    }
  }
  // Checked again because the loop may have stopped with only taken segments left, and a new
  // segment has added its magic bytes. A record too long for the format is dropped here too.
  if (totalBytes_ + size > opts_.maxBytes || !appendRecord(pending_, r)) {
    noteDropLocked(points);
    return;
  }
  Held& back = held_.back();
  if (back.messages == 0) back.firstMs = r.unixMs;
  back.bytes += size;
  back.points += points;
  ++back.messages;
  totalBytes_ += size;
  totalPoints_ += points;
  ++totalMessages_;
  pendingPoints_ += points;
  ++pendingMessages_;
  dirty_ = true;
  if (pending_.size() >= opts_.writeBytes) {
    if (Error e = flushLocked()) err = e;
  }
  // isOpen() must be tested first: a failed flush has closed the file and may have erased an entry
  // of held_, after which `back` can no longer be used.
  if (file_.isOpen() && back.bytes >= opts_.segmentBytes) {
    if (Error e = closeSegmentLocked()) err = e;
  }
}

// A failure does not stop the remaining records, and the last error is the one returned. Records
// dropped for the cap are no error; they show in the stats and the warning.
Error Store::append(std::span<const Record> records) {
  MutexLock lock(mu_);
  Error err;
  for (const Record& r : records) appendOneLocked(r, err);
  return err;
}

Error Store::sync() {
  MutexLock lock(mu_);
  if (!dirty_ || !file_.isOpen()) return {};
  Error err = flushLocked();
  if (file_.isOpen()) {
    if (int e = file_.sync()) err = Error(sysText(e));
  }
  dirty_ = false;
  return err;
}

bool Store::empty() const {
  // Read without mu_. Gathered records count as held, and so do those of a taken segment until its
  // release.
  return totalMessages_.load() == 0;
}

void Store::countUnreadable(std::uint64_t points) {
  MutexLock lock(mu_);
  droppedPoints_ += points;
}

StoreStats Store::stats() const {
  MutexLock lock(mu_);
  StoreStats s;
  s.points = totalPoints_;
  s.messages = totalMessages_;
  s.bytes = totalBytes_;
  s.droppedPoints = droppedPoints_;
  // Segments ascend by number, so the first with messages has the oldest record; the one being
  // written may still be empty.
  for (const Held& h : held_) {
    if (h.messages > 0) {
      s.oldestMs = h.firstMs;
      break;
    }
  }
  return s;
}

bool Store::isTakenLocked(std::uint64_t seq) const {
  return std::find(taken_.begin(), taken_.end(), seq) != taken_.end();
}

// The segment's file and counts stay until release, so a segment not released is read again at the
// next start.
bool Store::takeOldest(Segment& out) {
  MutexLock lock(mu_);
  while (totalMessages_ > 0) {
    const auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) REQUIRES(mu_) {
      return !isTakenLocked(h.seq);
    });
    if (it == held_.end()) return false;
    const auto index = static_cast<std::size_t>(it - held_.begin());
    const bool writing = file_.isOpen() && std::next(it) == held_.end();
    if (it->messages == 0) {
      if (writing) return false;
      forgetLocked(index);
      continue;
    }
    if (writing) {
      (void)closeSegmentLocked();
      // Chosen anew, since the close may have lost the gathered records or removed the segment
      // altogether.
      continue;
    }
    // A copy, because forgetLocked erases the entry.
    const Held h = *it;
    const fs::path path = pathOf(h.seq);
    out.bytes.clear();
    os::FileRead r = os::readWholeFile(path, out.bytes, readLimit(opts_));
    if (!r.ok()) {
      console::warn("buffer segment " + path.string() + " cannot be read, " +
                    std::to_string(h.points) +
                    " points lost: " + (r.err ? sysText(r.err) : std::string("not a segment")));
      droppedPoints_ += h.points;
      forgetLocked(index);
      continue;
    }
    SegmentReader reader(out.bytes);
    std::size_t n = 0;
    Record rec;
    while (reader.next(rec)) ++n;
    // Damage found at start was told then, and its records not counted;
    // this is damage since.
    if (n < h.messages) {
      console::warn("buffer segment " + path.string() + " damaged at byte " +
                    std::to_string(reader.offset()) + ": " + std::to_string(n) + " records kept, " +
                    std::to_string(h.messages - n) + " skipped");
    }
    out.seq = h.seq;
    out.records = n;
    // From here on drops pass this segment over and the next call takes the one after it.
    taken_.push_back(h.seq);
    return true;
  }
  return false;
}

void Store::release(const Segment& s) {
  MutexLock lock(mu_);
  std::erase(taken_, s.seq);
  auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.seq == s.seq; });
  // The entry may be gone already, and a segment still being written is left in place.
  if (it != held_.end() && !(file_.isOpen() && std::next(it) == held_.end())) {
    forgetLocked(static_cast<std::size_t>(it - held_.begin()));
  }
}

}  // namespace sdk::buffer

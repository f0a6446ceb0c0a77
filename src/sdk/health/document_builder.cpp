/*
 * Runs the maker on one worker thread and collects its results until the owner takes them. want()
 * puts a key on the queue, next() moves the front one into making_, and run() calls the maker
 * without the lock, then files the result under it and signals done_. The mutex guards all that
 * the two sides share: queue, key in hand, results, rest time and stop flag.
 */
#include "sdk/health/document_builder.h"

#include <algorithm>
#include <utility>

namespace sdk {

DocumentBuilder::DocumentBuilder(Maker maker, os::Wake& done)
    : maker_(std::move(maker)), done_(done) {
  thread_ = std::thread([this] { run(); });
}

DocumentBuilder::~DocumentBuilder() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notifyAll();
  thread_.join();
}

void DocumentBuilder::want(const std::string& key) {
  {
    MutexLock lock(mu_);
    if (making_ == key || std::ranges::find(queue_, key) != queue_.end()) return;
    queue_.push_back(key);
  }
  cv_.notifyAll();
}

void DocumentBuilder::drop(const std::string& key) {
  MutexLock lock(mu_);
  std::erase(queue_, key);
}

std::vector<DocumentBuilder::Made> DocumentBuilder::take() {
  MutexLock lock(mu_);
  return std::exchange(made_, {});
}

std::optional<std::string> DocumentBuilder::next() {
  MutexLock lock(mu_);
  // Only stopping cuts the rest short; a key queued meanwhile stays queued, where drop() can still
  // remove it.
  cv_.waitUntil(mu_, restUntil_, [this]() REQUIRES(mu_) { return stopping_; });
  cv_.wait(mu_, [this]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
  if (stopping_) return std::nullopt;
  making_ = std::move(queue_.front());
  queue_.pop_front();
  return making_;
}

void DocumentBuilder::run() {
  while (std::optional<std::string> key = next()) {
    Clock::time_point started = Clock::now();
    auto text = std::make_shared<const std::string>(maker_(*key));
    Clock::time_point ended = Clock::now();
    {
      MutexLock lock(mu_);
      made_.push_back(Made{std::move(*key), std::move(text), started});
      making_.reset();
      // A document made from second 10 to second 13 sets this to second 16.
      restUntil_ = ended + (ended - started);
    }
    done_.signal();
  }
}

}  // namespace sdk

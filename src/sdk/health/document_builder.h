#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/mutex.h"
#include "sdk/os/wake.h"

namespace sdk {

// Makes the service port's large answers on a thread of its own, so that
// the listener goes on answering the cheap ones meanwhile. One document
// at a time, each key once however often it is wanted while queued or
// being made; after each document the builder rests as long as making it
// took, so documents take at most half of one core whatever the mix of
// keys asked for.
class DocumentBuilder {
 public:
  using Clock = std::chrono::steady_clock;
  using Maker = std::function<std::string(const std::string& key)>;

  struct Made {
    std::string key;
    std::shared_ptr<const std::string> text;
    Clock::time_point started;  // when its making began: the age of its data
  };

  // `done` is signalled whenever a document is ready for take().
  DocumentBuilder(Maker maker, os::Wake& done);
  // Returns once the thread has ended: a document being made is finished
  // first, the queued ones are not made.
  ~DocumentBuilder();
  DocumentBuilder(const DocumentBuilder&) = delete;
  DocumentBuilder& operator=(const DocumentBuilder&) = delete;

  // Queues `key` unless it is queued or being made already.
  void want(const std::string& key) EXCLUDES(mu_);
  // Takes `key` off the queue when nobody waits for it any more; one being
  // made is finished (and handed over) all the same.
  void drop(const std::string& key) EXCLUDES(mu_);
  // The documents finished since the last call.
  std::vector<Made> take() EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  // The next key to make, or nothing once stopping.
  std::optional<std::string> next() EXCLUDES(mu_);

  Maker maker_;
  os::Wake& done_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  std::optional<std::string> making_ GUARDED_BY(mu_);
  std::vector<Made> made_ GUARDED_BY(mu_);
  Clock::time_point restUntil_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace sdk

#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  void want(const std::string& key);
  // Takes `key` off the queue when nobody waits for it any more; one being
  // made is finished (and handed over) all the same.
  void drop(const std::string& key);
  // The documents finished since the last call.
  std::vector<Made> take();

 private:
  void run();
  // The next key to make, or nothing once stopping.
  std::optional<std::string> next();

  Maker maker_;
  os::Wake& done_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::optional<std::string> making_;
  std::vector<Made> made_;
  Clock::time_point restUntil_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace sdk

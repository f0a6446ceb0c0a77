#pragma once

#include <map>
#include <utility>

#include "sdk/core/mutex.h"

namespace sdk {

// A process-wide list of callbacks that describe a part of the process when
// asked (the metrics, the status page): added and removed by id, called in
// the order they were added, under the list's lock, so that a source removed
// is never called afterwards.
template <class Source>
class SourceRegistry {
 public:
  int add(Source source) {
    MutexLock lock(mu_);
    const int id = next_++;
    sources_.emplace(id, std::move(source));
    return id;
  }

  void remove(int id) {
    MutexLock lock(mu_);
    sources_.erase(id);
  }

  template <class... Args>
  void callAll(Args&... args) {
    MutexLock lock(mu_);
    for (auto& entry : sources_) entry.second(args...);
  }

 private:
  Mutex mu_;
  int next_ GUARDED_BY(mu_) = 1;
  std::map<int, Source> sources_ GUARDED_BY(mu_);
};

}  // namespace sdk

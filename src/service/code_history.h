#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sdk/core/mutex.h"

// The reply codes a station sent on its own ("$E..!"), kept for the debug
// query.
namespace service {

class CodeHistory {
 public:
  // The latest codes kept; older ones go.
  static constexpr std::size_t kMaxCodes = 20;

  void add(std::string code) EXCLUDES(mu_);
  // A copy, oldest first.
  std::vector<std::string> list() const EXCLUDES(mu_);

 private:
  mutable sdk::Mutex mu_;
  std::vector<std::string> codes_ GUARDED_BY(mu_);
};

}  // namespace service

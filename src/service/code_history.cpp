/*
 * Appends codes under a lock and trims from the front, so a 21st code pushes out the oldest.
 */
#include "service/code_history.h"

#include <utility>

namespace service {

void CodeHistory::add(std::string code) {
  sdk::MutexLock lk(mu_);
  codes_.push_back(std::move(code));
  if (codes_.size() > kMaxCodes) codes_.erase(codes_.begin(), codes_.end() - kMaxCodes);
}

std::vector<std::string> CodeHistory::list() const {
  sdk::MutexLock lk(mu_);
  return codes_;
}

}  // namespace service

#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

// The reply codes a station sent on its own ("$E..!"), kept for the debug
// query.
namespace service {

class CodeHistory {
 public:
  // The latest codes kept; older ones go.
  static constexpr std::size_t kMaxCodes = 20;

  void add(std::string code);
  // A copy, oldest first.
  std::vector<std::string> list() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> codes_;  // guarded by mu_
};

}  // namespace service

#pragma once

#include <string>
#include <utility>

namespace sdk {

// An error is a value that carries one message text, or nothing on success.
// Hot paths return it instead of throwing.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  // True when this holds an error.
  explicit operator bool() const noexcept { return set_; }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
  bool set_ = false;
};

template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace sdk

#include <boost/asio/post.hpp>
#include <iostream>
#include <mutex>
#include <thread>

#include "console_in.h"

namespace sim {

// Windows has no asynchronous read of a console or an anonymous pipe that
// the event loop could wait on, so a thread reads standard input line by
// line and posts each line to the loop. It ends when standard input closes
// (end of file, or the pipe's writer goes away). A blocking read cannot be
// cut short from another thread on every kind of standard input, so the
// thread is not joined: the console lets go of it at its end (no line
// reaches a loop that is gone), and the process's exit ends a read still
// waiting.
struct ConsoleInput::Impl {
  struct Shared {
    std::mutex mu;
    asio::io_context* ioc = nullptr;  // null once the console has ended
    LineHandler onLine;
  };

  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

ConsoleInput::ConsoleInput(asio::io_context& ioc, LineHandler onLine)
    : impl_(std::make_unique<Impl>()) {
  impl_->shared->ioc = &ioc;
  impl_->shared->onLine = std::move(onLine);
}

ConsoleInput::~ConsoleInput() {
  std::lock_guard lock(impl_->shared->mu);
  impl_->shared->ioc = nullptr;
}

void ConsoleInput::start() {
  std::thread([shared = impl_->shared] {
    std::string line;
    while (std::getline(std::cin, line)) {
      while (!line.empty() && line.back() == '\r') line.pop_back();
      std::lock_guard lock(shared->mu);
      if (shared->ioc == nullptr) return;
      asio::post(*shared->ioc,
                 [shared, l = std::move(line)]() mutable { shared->onLine(std::move(l)); });
    }
  }).detach();
}

// Windows has no SIGPIPE: a write to a closed socket fails with an error.
void ignoreBrokenPipes() {}

}  // namespace sim

#pragma once

// The console's lines from standard input, handed to the event loop one at
// a time. The way to read standard input without blocking the loop differs
// between systems; console_in_posix.cpp and console_in_win.cpp hold the two.

#include <functional>
#include <memory>
#include <string>

#include "sim.h"

namespace sim {

class ConsoleInput {
 public:
  using LineHandler = std::function<void(std::string line)>;

  ConsoleInput(asio::io_context& ioc, LineHandler onLine);
  ~ConsoleInput();
  ConsoleInput(const ConsoleInput&) = delete;
  ConsoleInput& operator=(const ConsoleInput&) = delete;

  // Starts reading; without a readable standard input (e.g. /dev/null on
  // Linux) there is simply no console. Lines come without their line end.
  void start();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A write to a closed pipe or socket fails instead of ending the process.
void ignoreBrokenPipes();

}  // namespace sim

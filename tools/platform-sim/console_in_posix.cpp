#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <csignal>

#include "console_in.h"

namespace sim {

// Standard input read on the event loop itself, through a duplicate of the
// descriptor that the loop owns and closes.
struct ConsoleInput::Impl {
  Impl(asio::io_context& ioc, LineHandler h) : in(ioc), onLine(std::move(h)) {}

  void read() {
    asio::async_read_until(in, asio::dynamic_buffer(buf), '\n',
                           [this](boost::system::error_code ec, std::size_t n) {
                             if (ec) return;
                             std::string line = buf.substr(0, n);
                             buf.erase(0, n);
                             while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                               line.pop_back();
                             onLine(std::move(line));
                             read();
                           });
  }

  asio::posix::stream_descriptor in;
  LineHandler onLine;
  std::string buf;
};

ConsoleInput::ConsoleInput(asio::io_context& ioc, LineHandler onLine)
    : impl_(std::make_unique<Impl>(ioc, std::move(onLine))) {}

ConsoleInput::~ConsoleInput() = default;

void ConsoleInput::start() {
  boost::system::error_code ec;
  impl_->in.assign(::dup(STDIN_FILENO), ec);
  if (ec) return;  // not a pipe or terminal (e.g. /dev/null): no console
  impl_->read();
}

void ignoreBrokenPipes() {
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace sim

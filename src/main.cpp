#include <filesystem>
#include <system_error>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "sdk/config/config.h"
#include "sdk/core/console.h"
#include "sdk/host/host.h"
#include "sdk/os/service.h"
#include "sdk/os/thread_exit.h"
#include "service/client.h"
#include "service/metrics_source.h"
#include "service/status_source.h"

namespace {

// ./etc resolved against the working directory at start, cleaned, so the
// not-found text names the absolute directory that was searched.
std::filesystem::path etcDirectory() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return (cwd / "etc").lexically_normal();
}

// Peers send messages of up to megabytes. Blocks from 1 MiB on are mapped
// on their own and go back to the system when freed; glibc would otherwise
// raise that threshold after the first such free and keep later large
// blocks in its heap, resident after use.
void largeBlocksGoBack() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

int runDriver() {
  if (sdk::Error err = sdk::config::load(etcDirectory())) {
    sdk::console::plain(sdk::console::join("读取配置,", err));
    return 1;
  }
  sdk::config::logInit();

  sdk::console::plain(sdk::console::join("current version = ", STATION_DRIVER_VERSION));

  std::unique_ptr<sdk::Host> app = sdk::NewApp();
  service::Client client;
  service::registerMetrics(client);
  service::registerStatus(client);
  app->Start(client, {});
  return 0;
}

}  // namespace

int main() {
  sdk::os::orderThreadExit();
  largeBlocksGoBack();
  // Under the Windows service manager the driver runs as a service;
  // everywhere else as the console program.
  return sdk::os::service::run(runDriver);
}

#include <filesystem>
#include <system_error>

#include "sdk/config/config.h"
#include "sdk/core/console.h"
#include "sdk/host/host.h"
#include "service/client.h"
#include "service/metrics_source.h"

namespace {

// ./etc resolved against the working directory at start, cleaned, so the
// not-found text names the absolute directory that was searched.
std::filesystem::path etcDirectory() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return (cwd / "etc").lexically_normal();
}

}  // namespace

int main() {
  if (sdk::Error err = sdk::config::load(etcDirectory())) {
    sdk::console::plain(sdk::console::join("读取配置,", err));
    return 1;
  }
  sdk::config::logInit();

  sdk::console::plain(sdk::console::join("current version = ", STATION_DRIVER_VERSION));

  std::unique_ptr<sdk::Host> app = sdk::NewApp();
  service::Client client;
  service::registerMetrics(client);
  app->Start(client, {});
}

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/mqtt/mqtt_client.h"

namespace sdtest {

// Records every call of an MQTT client's lost-connection handler, for a
// bounded wait on them.
struct LostCalls {
  sdk::MqttClient::LostHandler handler() {
    return [this](const sdk::Error& e) {
      std::lock_guard lk(mu);
      texts.push_back(e.text());
      cv.notify_all();
    };
  }
  // The texts seen once `n` have come, or when the bound passes.
  std::vector<std::string> waitFor(std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, bound, [&] { return texts.size() >= n; });
    return texts;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
};

}  // namespace sdtest

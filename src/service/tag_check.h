#pragma once

#include <cstdint>

#include "models/models.h"
#include "sdk/core/error.h"
#include "service/batch.h"
#include "service/device_log.h"

// A device's channel window and the tags in it, as the configuration rules
// accept them, before any link is opened.
namespace service {

// Whether station channel `num` lies in the window of `channels` channels
// from `start` (both after defaults, 1..16), counting on from 16 at 1.
bool inChannelWindow(std::int64_t num, std::int64_t start, std::int64_t channels);

struct AcceptedTags {
  TagTable table;
  std::int64_t maxChanNum = 0;  // the highest channel number of the window
};

// Checks the channel settings (an error when out of range) and then each
// tag: the refused ones go to `log`, to the platform and the console, and
// so, once, does a uid that no MQTT topic can hold.
sdk::Error acceptTags(const models::Device& device, DeviceLog& log, AcceptedTags& out);

}  // namespace service

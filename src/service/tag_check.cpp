#include "service/tag_check.h"

#include <string>

#include "sdk/core/console.h"
#include "sdk/core/console_quote.h"
#include "service/text_format.h"

namespace service {
namespace {

constexpr std::int64_t kMaxChannel = TagTable::kMaxChannel;

// "3 to 6", or "10 to 16 and 1 to 3" for a window that wraps.
std::string windowText(std::int64_t start, std::int64_t channels) {
  std::int64_t last = start + channels - 1;
  auto range = [](std::int64_t a, std::int64_t b) {
    return std::to_string(a) + " to " + std::to_string(b);
  };
  if (last <= kMaxChannel) return range(start, last);
  return range(start, kMaxChannel) + " and " + range(1, last - kMaxChannel);
}

// Says once, for the device, when its uid can stand in no MQTT topic.
void checkUid(const models::Device& device, const DeviceLog& log) {
  const std::string& why = log.uidProblem();
  if (why.empty()) return;
  std::string uid;
  sdk::console::appendQuoted(uid, log.uid());
  std::string consequence =
      log.uid().empty() ? "none of its points can be published"
                        : "none of its points or platform log messages can be published over MQTT";
  sdk::console::error(
      format("deviceID=%s, uid=%s: the uid %s, so %s; its failed points are "
             "counted, not logged one by one",
             device.Id.c_str(), uid.c_str(), why.c_str(), consequence.c_str()));
}

// One tag against the window (`start` and `n` after defaults) and the tags
// accepted before it.
void checkTag(const models::Tag& tag, std::int64_t start, std::int64_t n, DeviceLog& log,
              TagTable& table) {
  const char* uid = log.uid().c_str();
  const char* id = tag.ID.c_str();
  const auto num = static_cast<long long>(tag.Num);
  // The fixed refusal texts name neither the value nor the window: a line
  // of its own does.
  if (!inChannelWindow(tag.Num, start, n)) {
    log.errorNamed(format("deviceID=%s, tagID=%s num not in valid set not set", uid, id));
    sdk::console::error(
        format("deviceID=%s, tagID=%s: num %lld is outside the channel window %s "
               "(startChannel %lld, channels %lld)",
               uid, id, num, windowText(start, n).c_str(), static_cast<long long>(start),
               static_cast<long long>(n)));
  } else if (tag.FreqScale == 0) {
    log.errorNamed(format("deviceID=%s, tagID=%s freqScale not set", uid, id));
    sdk::console::error(
        format("deviceID=%s, tagID=%s: freqScale 0 (or missing) on channel %lld: "
               "the tag is refused; it must be 1 or more",
               uid, id, num));
  } else if (const ChanTags* list = table.find(tag.Num);
             list != nullptr && list->freqScale != tag.FreqScale) {
    log.errorNamed(
        format("deviceID=%s, same channel different freq scale, discarding tag2: "
               "tag1:%s, tag2:%s",
               uid, list->tags.front().rec->tag().ID.c_str(), id));
  } else {
    if (tag.FreqScale < 0) {
      // Accepted, as the rules say, but its channel's packets never make a
      // step, and a batch that ends on that channel sends nothing.
      sdk::console::error(
          format("deviceID=%s, tagID=%s: freqScale %lld on channel %lld is below 1: "
                 "the tag can never publish, and a batch ending on channel "
                 "%lld sends nothing",
                 uid, id, static_cast<long long>(tag.FreqScale), num, num));
    }
    table.add(tag.Num, tag);
  }
}

}  // namespace

bool inChannelWindow(std::int64_t num, std::int64_t start, std::int64_t channels) {
  std::int64_t last = start + channels - 1;
  if (last <= kMaxChannel) return num >= start && num <= last;
  return (num >= start && num <= kMaxChannel) || (num >= 1 && num <= last - kMaxChannel);
}

sdk::Error acceptTags(const models::Device& device, DeviceLog& log, AcceptedTags& out) {
  const models::Settings& s = device.DeviceConfig.Settings;
  std::int64_t n = s.Channels;
  std::int64_t start = s.StartChannel;
  if (n < 0 || n > kMaxChannel || start < 0 || start > kMaxChannel) {
    return sdk::Error(
        format("invalid channel or starting channel: channels=%lld, starting channel=%lld",
               static_cast<long long>(n), static_cast<long long>(start)));
  }
  if (start == 0) start = 1;
  if (n == 0) n = kMaxChannel;
  std::int64_t last = start + n - 1;
  out.maxChanNum = last > kMaxChannel ? kMaxChannel : last;
  out.table = TagTable{};

  checkUid(device, log);
  for (const models::Tag& tag : device.DeviceConfig.Tags) checkTag(tag, start, n, log, out.table);
  sdk::console::debug("map chan2tag:", out.table.dump());
  return {};
}

}  // namespace service

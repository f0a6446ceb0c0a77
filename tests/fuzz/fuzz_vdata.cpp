// Station datagrams: any bytes must parse or fail cleanly, and whatever
// parses must encode back to the same datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  service::VData v;
  sdk::Error err = service::parseVData(bytes, v);
  (void)service::isReplyCode(bytes);
  if (!err) {
    if (v.pkgs < 0 || v.pkgs > service::kMaxPkgs ||
        v.data.size() != static_cast<std::size_t>(v.pkgs)) {
      std::abort();
    }
    std::string again = service::encodeVData(v);
    // The 18 unread header bytes and the frame are not kept; compare the rest.
    if (again.size() != size || again.compare(0, 46, bytes.substr(0, 46)) != 0 ||
        again.compare(64, std::string::npos, bytes.substr(64)) != 0) {
      std::abort();
    }
  }
  return 0;
}

// Reading a packed data message back into its text. Pure: it faces whatever
// a record holds, so every byte is checked before it is trusted.

#include "sdk/publish/packed_point.h"

namespace sdk {
namespace {

std::uint64_t getLe(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

// One marked value at `at` written as text; how many bytes it took, or 0
// when it is out of place or cut short. `words` counts the fixed words
// written, the first included.
std::size_t unpackMarked(std::string_view in, std::size_t at, std::size_t& words,
                         std::string& out) {
  using namespace packed;
  const std::size_t left = in.size() - at;
  const bool inFields = words == kTimeWord;
  switch (in[at]) {
    case kWordMark:
      if (words >= kTimeWord) return 0;
      out += kWords[words++];
      return 1;
    case kFloatMark: {
      if (!inFields || left < 5) return 0;
      const auto f = std::bit_cast<float>(static_cast<std::uint32_t>(getLe(in, at + 1, 4)));
      return json::appendFloat64(out, static_cast<double>(f)) ? 0 : 5;
    }
    case kDoubleMark:
      if (!inFields || left < 9) return 0;
      return json::appendFloat64(out, std::bit_cast<double>(getLe(in, at + 1, 8))) ? 0 : 9;
    case kTimeMark:
      // The last of the message.
      if (!inFields || left != 9) return 0;
      TextForm::time(out, static_cast<std::int64_t>(getLe(in, at + 1, 8)));
      ++words;
      return 9;
    default:
      return 0;
  }
}

}  // namespace

Error unpackPoint(std::string_view packed, std::string& out) {
  const std::size_t start = out.size();
  std::size_t words = 1;
  out += packed::kWords[0];
  std::size_t run = 0;  // the first byte of text not yet copied
  std::size_t i = 0;
  while (i < packed.size()) {
    if (packed::isText(packed[i])) {
      ++i;
      continue;
    }
    out.append(packed.substr(run, i - run));
    const std::size_t n = unpackMarked(packed, i, words, out);
    if (n == 0) break;
    i += n;
    run = i;
  }
  if (words > packed::kTimeWord) return {};
  out.resize(start);
  return Error("packed data message damaged at byte " + std::to_string(i));
}

}  // namespace sdk

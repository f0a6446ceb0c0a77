#include "sdk/core/error.h"

namespace sdk {

std::string_view codeName(ErrorCode c) noexcept {
  switch (c) {
    case ErrorCode::None:
      return "none";
    case ErrorCode::Other:
      return "other";
    case ErrorCode::Closed:
      return "closed";
    case ErrorCode::Timeout:
      return "timeout";
    case ErrorCode::Refused:
      return "refused";
    case ErrorCode::NotConnected:
      return "notConnected";
    case ErrorCode::Protocol:
      return "protocol";
    case ErrorCode::Tls:
      return "tls";
    case ErrorCode::Io:
      return "io";
    case ErrorCode::Config:
      return "config";
    case ErrorCode::Type:
      return "type";
    case ErrorCode::TooDeep:
      return "tooDeep";
    case ErrorCode::TooLarge:
      return "tooLarge";
  }
  return "unknown";
}

}  // namespace sdk

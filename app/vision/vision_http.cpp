#include "app/vision/vision_http.h"

namespace pelquora::app::vision {

std::optional<int> request_health(uint16_t, std::string_view, std::chrono::milliseconds) {
  return std::nullopt;
}

}  // namespace pelquora::app::vision

// The HTTP exchanges of the local vision engine with its model server on the loopback address.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pelquora::app::vision {

// GET "/health" at 127.0.0.1:port with the key as a bearer token, limited to `limit` as a
// whole: the status code, or nullopt when no answer came.
std::optional<int> request_health(uint16_t port, std::string_view api_key,
                                  std::chrono::milliseconds limit);

}  // namespace pelquora::app::vision

// Fuzz target of the DCP reader: any bytes give a validated profile or an error with a message,
// and the colour-matrix reading of the same bytes gives a matrix, none or an error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "trevanoke/model/dcp.h"

namespace model = trevanoke::model;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto p = model::camera_profile_from_dcp(bytes); p.has_value()) {
    if (!model::validate_camera_profile(*p).has_value()) {
      std::fprintf(stderr, "dcp_fuzz: an unvalidated profile was handed out\n");
      std::abort();
    }
  } else if (p.error().message.empty()) {
    std::fprintf(stderr, "dcp_fuzz: error without a message\n");
    std::abort();
  }
  (void)model::read_dcp_identity(bytes);
  return 0;
}

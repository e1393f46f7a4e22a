// Fuzz target of "local-vision.json": any text gives a configuration or an error with a
// message; every file source of a configuration that reads carries a pinned SHA-256 digest.
#include <cstdint>
#include <string_view>

#include "app/vision/vision_config.h"
#include "trevanoke/base/fuzz/fuzz_check.h"

namespace vision = pelquora::app::vision;

namespace {

void check(bool ok, const char* what) {
  trevanoke::base::fuzz::fuzz_check(ok, "vision_config_fuzz", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = vision::parse_vision_config(text);
  if (!config) {
    check(!config.error().empty(), "a refused configuration without a message");
    return 0;
  }
  check(vision::is_sha256_hex(config->model.sha256), "a model without a pinned digest");
  check(vision::is_sha256_hex(config->image_encoder.sha256),
        "an image encoder without a pinned digest");
  return 0;
}

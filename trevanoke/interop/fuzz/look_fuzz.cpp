// Fuzz target of the XMP look reader and the fitted-profile text: any bytes give a look or an
// error, and a look that reads gives a digest and a source for the same look.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "trevanoke/interop/enhanced_profile.h"
#include "trevanoke/interop/fitted_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::interop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_look_table_bytes(std::span(data, size));
  (void)decode_fitted_profile(text, trevanoke::model::PhotoDetails{});
  auto look = parse_enhanced_profile_xmp(text);
  if (!look) return 0;
  if (!look->source || look->source->uuid != look->enhanced.uuid ||
      look->source->digest != look_digest(look->enhanced))
    std::abort();
  return 0;
}

// Fuzz target of the Lightroom catalog row fields the reader maps: the input is split at NUL
// bytes into the develop-settings text and the capture time. Parsing the settings, telling a
// black-and-white edit, mapping them onto sliders for a raw and a rendered photo and reading
// the capture time give a value or nothing, never a crash; mapped sliders are finite.
#include <cmath>
#include <cstdint>
#include <string_view>

#include "app/ai_adjust/catalog_edits.h"
#include "extensions/ai_adjust/photo_identity.h"
#include "trevanoke/base/fuzz/fuzz_check.h"
#include "trevanoke/interop/lightroom_text.h"

namespace {

void check(bool ok, const char* what) {
  trevanoke::base::fuzz::fuzz_check(ok, "lightroom_rows_fuzz", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string_view settings = input.substr(0, cut);
  const std::string_view capture =
      cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  auto fields = trevanoke::interop::parse_lightroom_develop_settings(settings);
  if (fields) (void)trevanoke::interop::lightroom_edit_is_grayscale(*fields);
  for (const bool is_raw : {true, false}) {
    auto edits = pelquora::app::ai_adjust::catalog_edits_of(settings, is_raw);
    check(edits.has_value() == fields.has_value(), "settings that parse give no edits");
    if (edits) {
      check(std::isfinite(edits->edits.exposure) && std::isfinite(edits->edits.temperature),
            "mapped sliders that are not finite");
    }
  }
  (void)pelquora::ai_adjust::parse_capture_time(capture);
  return 0;
}

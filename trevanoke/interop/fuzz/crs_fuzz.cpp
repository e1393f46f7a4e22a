// Fuzz target of the Camera Raw settings path: XMP settings or Lightroom develop text read,
// applied to a recipe and written back; any bytes give a result or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "trevanoke/interop/crs_apply.h"
#include "trevanoke/interop/crs_writer.h"
#include "trevanoke/interop/lightroom_import.h"
#include "trevanoke/interop/lightroom_text.h"
#include "trevanoke/model/tests/fake_profile_services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke;
  using namespace trevanoke::interop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  model::PhotoDetails photo;
  photo.full_size = {4000, 3000};
  photo.orientation = size % 9;
  photo.rendered = size % 2 == 0;
  model::testing::FakeProfileServices services;
  CrsApplyContext context{photo, services};
  context.profiles.push_back(std::make_shared<const model::CameraProfile>(
      model::testing::named_profile("Adobe Standard")));
  (void)parse_lightroom_table_text(text);
  if (auto imported = import_lightroom_develop_settings(text, context)) {
    (void)write_crs_settings(imported->recipe, CrsWritePhoto{photo.orientation, {4000, 3000}});
  }
  if (auto s = read_xmp_sidecar("fuzz.xmp", text, size % 3 == 0)) {
    if (auto r = apply_crs_settings(*s, model::default_recipe(), context)) {
      (void)write_crs_settings(*r, CrsWritePhoto{photo.orientation, {4000, 3000}});
    }
  }
  return 0;
}

// Fuzz target of the XMP readers, the in-place updater and the Description merge: any bytes give
// a record or an error, an update that succeeds reads back as asked, and a merge of a packet that
// parses is well-formed again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "trevanoke/interop/table_text.h"
#include "trevanoke/interop/xmp_descriptive.h"
#include "trevanoke/interop/xmp_merge.h"
#include "trevanoke/interop/xmp_sidecar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::interop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_xmp_sidecar("fuzz.xmp", text, true);
  (void)decode_table_text(text);
  if (auto doc = parse_xmp_for_merge(text)) {
    std::string merged;
    merge_xmp_description(doc->root, {}, merged);
    if (!parse_xml(merged)) std::abort();
  }
  if (!read_descriptive_metadata(text)) return 0;
  DescriptiveUpdate u;
  u.rating = size % 7;
  u.pick = static_cast<int32_t>(size % 3) - 1;
  u.label = "Red";
  u.metadata_date = "2024-01-01T00:00:00Z";
  auto out = update_descriptive_xmp(text, u, kUpdateRating | kUpdatePick | kUpdateLabel);
  if (out && out->has_value()) {
    auto back = read_descriptive_metadata(**out);
    if (!back || back->label != "Red") std::abort();
  }
  // Every other field: a result that succeeds must read back with the title asked for.
  u.title = {PropertyPresence::kValue, {{"x-default", "T"}}};
  u.creator = {PropertyPresence::kValue, {"A"}};
  u.keywords = {KeywordPath{{"K", "L"}, {}}};
  u.capture_date = XmpDateTime{"2024-01-01T00:00:00", {}, "+01:00"};
  u.gps = {PropertyPresence::kValue, GpsPosition{1.5, -2.5, 3.0}};
  constexpr uint32_t kAll = kUpdateKeywords | kUpdateTitle | kUpdateDescription | kUpdateRights |
                            kUpdateCreator | kUpdateCaptureDate | kUpdateGps | kClearRights;
  auto all = update_descriptive_xmp(text, u, kAll);
  if (all && all->has_value()) {
    auto back = read_descriptive_metadata(**all);
    if (!back || back->title.value.size() != 1) std::abort();
  }
  return 0;
}

// Fuzz target of the metadata containers, the EXIF walk, the facts, the ISO base media tables
// and the embedded XMP finder: any bytes give a result or none, every kept entry respects the
// walk's value rules, and a packet range lies inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "trevanoke/interop/embedded_xmp.h"
#include "trevanoke/interop/exif_container.h"
#include "trevanoke/interop/exif_facts.h"
#include "trevanoke/interop/isobmff_items.h"

namespace {

using namespace trevanoke;
using namespace trevanoke::interop;

void check_list(const std::vector<ExifEntry>& list) {
  for (const ExifEntry& e : list) {
    const uint64_t size = uint64_t{e.count} * tiff::field_type_size(e.field_type);
    if (e.field_type < 1 || e.field_type > 12 || size > ExifLimits::kMaxEntryValue ||
        e.value.size() != size) {
      std::abort();
    }
  }
}

void use_entries(const ExifEntries& entries) {
  check_list(entries.ifd0_entries);
  check_list(entries.exif_entries);
  check_list(entries.gps_entries);
  (void)raster_exposure_facts(entries);
  (void)exif_make_text(entries);
  (void)exif_capture_time(entries);
  (void)exif_orientation(entries);
  if (auto gps = read_exif_gps_position(entries)) {
    if (!(gps->latitude >= -90 && gps->latitude <= 90 && gps->longitude >= -180 &&
          gps->longitude <= 180)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView bytes(data, size);
  if (auto container = open_metadata_container(bytes)) {
    for (Ifd0Filter filter : {Ifd0Filter::kDescriptive, Ifd0Filter::kMakeAndModel,
                              Ifd0Filter::kDateTime, Ifd0Filter::kOrientation}) {
      if (auto entries = read_exif_walk(*container, filter)) {
        if (entries->ifd0_entries.empty() && entries->exif_entries.empty()) std::abort();
        use_entries(*entries);
      }
    }
  }
  // The same bytes as the three blocks of the decode entry, split at two points the first
  // bytes choose.
  if (size >= 2) {
    const std::size_t a = data[0] * size / 256, b = a + (size - a) * data[1] / 256;
    if (auto entries = read_photo_exif_for_decode(ByteView(data, a), ByteView(data + a, b - a),
                                                  ByteView(data + b, size - b))) {
      use_entries(*entries);
    }
  }
  (void)read_preview_color_space_jpeg(bytes);
  (void)open_exif_item_tiff(std::vector<uint8_t>(data, data + size));

  tiff::BufferSource source(bytes);
  if (auto meta = read_heif_meta(source, size)) {
    (void)heif_item_properties(*meta, meta->primary_item);
    (void)read_isobmff_metadata(source, size);
  }
  for (bool is_raw : {false, true}) {
    if (auto xmp = find_embedded_xmp(bytes, is_raw)) {
      if (xmp->text.empty()) std::abort();
      if (xmp->range &&
          (xmp->range->offset > size || xmp->range->length > size - xmp->range->offset)) {
        std::abort();
      }
    }
  }
  return 0;
}

#include "trevanoke/raw/containers/canon_maker_note.h"

#include <algorithm>

namespace trevanoke::raw {

using namespace tiff;

namespace {

constexpr uint16_t kTagSensorInfo = 0x00E0;
constexpr uint16_t kTagColorData = 0x4001;

// Positions (in 16-bit values) inside the ColorData record of the 1816 to 1824 value forms.
constexpr uint32_t kAsShotAt = 0x47;  // red, green, green, blue (signed)
constexpr uint32_t kBlackAt = 0x149;  // red, green, green, blue
constexpr uint32_t kNormalWhiteAt = 0x31C;
constexpr uint32_t kSpecularAt = 0x31D;

}  // namespace

std::optional<std::vector<uint32_t>> canon_sensor_info(const TiffReader& reader,
                                                       const TiffIfd& note) {
  auto info = tiff_read_uints(reader, note, kTagSensorInfo, 17);
  if (!info || info->size() < 9) return std::nullopt;
  return info;
}

std::optional<TiffIfd> canon_exif_maker_note(const TiffReader& reader) {
  if (!reader.exif) return std::nullopt;
  const TiffEntry* note = reader.exif->find(kTagMakerNote);
  if (note == nullptr || note->byte_size() <= 4) return std::nullopt;
  auto ifd = tiff_read_ifd_of(reader, note->offset(reader.order));
  if (!ifd) return std::nullopt;
  return std::move(*ifd);
}

std::optional<CanonColorData> canon_color_data(const TiffReader& reader, const TiffIfd& note) {
  auto type_count = tiff_entry_type_count(note, kTagColorData);
  if (!type_count) return std::nullopt;
  const uint32_t count = type_count->second;
  if (count != 1816 && count != 1820 && count != 1824) return std::nullopt;
  auto values = tiff_read_uints(reader, note, kTagColorData, kSpecularAt + 1);
  if (!values || values->size() <= kSpecularAt) return std::nullopt;
  const auto& v = *values;
  CanonColorData out;
  const uint32_t r = v[kAsShotAt], g1 = v[kAsShotAt + 1], g2 = v[kAsShotAt + 2],
                 b = v[kAsShotAt + 3];
  // Signed 16-bit values: only positive ones are usable multipliers.
  const auto usable = [](uint32_t x) { return x != 0 && x < 0x8000; };
  if (usable(r) && usable(g1) && usable(g2) && usable(b)) {
    const float g = static_cast<float>(g1);
    out.as_shot = {static_cast<float>(r) / g, 1.0f, static_cast<float>(b) / g,
                   static_cast<float>(g2) / g};
  }
  out.black = {v[kBlackAt], v[kBlackAt + 1], v[kBlackAt + 3], v[kBlackAt + 2]};
  if (v[kSpecularAt] != 0) out.white = v[kSpecularAt];
  if (v[kNormalWhiteAt] != 0) out.normal_white = v[kNormalWhiteAt];
  return out;
}

}  // namespace trevanoke::raw

#include "trevanoke/raw/containers/canon_maker_note.h"

#include <algorithm>
#include <span>
#include <utility>

namespace trevanoke::raw {

using namespace tiff;

namespace {

constexpr uint16_t kTagSensorInfo = 0x00E0;
constexpr uint16_t kTagColorData = 0x4001;
constexpr uint16_t kTagCameraSettings = 0x0001;
constexpr uint16_t kTagLensModel = 0x0095;
constexpr uint16_t kTagShotInfo = 0x0004;
constexpr uint16_t kTagFileInfo = 0x0093;
constexpr uint16_t kTagProcessingInfo = 0x00A0;
constexpr uint32_t kPictureStyleIndex = 10;   // value 0 is the record's length in bytes
constexpr uint32_t kShotInfoFocusIndex = 19;  // upper, then lower
constexpr uint32_t kFileInfoFocusIndex = 20;
constexpr uint32_t kFocusAtInfinity = 0xFFFF;
constexpr uint32_t kLensTypeIndex = 22;
constexpr uint32_t kNoLensType = 0xFFFF;
// Canon writes the lens model into a fixed 64-byte field (74 on some bodies).
constexpr uint32_t kMaxLensModelBytes = 128;

// Where the items sit in one ColorData form, as positions of 16-bit values. The form is told by
// the record's value count and confirmed by its version (value 0), so that a record of a layout
// not listed here is never read at another form's positions; the two oldest forms have no
// version, their counts alone tell them. The white-balance records are red, green, green, blue
// (signed). A position of 0 marks an item the form does not hold (value 0 is the version).
struct ColorDataForm {
  std::array<uint32_t, 9> counts;    // the value counts of this form (0 = unused)
  std::array<uint32_t, 7> versions;  // the versions of this form (all 0: the form has none)
  uint32_t as_shot;
  std::array<uint32_t, 4> presets;  // daylight, shade, cloudy, tungsten
  uint32_t black;                   // red, green, green, blue
  uint32_t normal_white;
  uint32_t specular_white;
};

// The forms of the CR2 generation: the 20D and 350D; the 1D Mark II and 1Ds Mark II; the 1D Mark
// II N, 5D, 30D and 400D; the 1D Mark III to the 7D; the 600D and 1200D; the 1D X to the 100D;
// the 5DS to the 80D. Then the three forms of the CR3 generation: the EOS M50, R, RP, 250D, 90D,
// M6 Mark II and M200; the 1D X Mark III, R5 and R6; the R3, R7, R10 and R6 Mark II.
constexpr std::array<ColorDataForm, 10> kForms{{
    {{582}, {}, 0x19, {}, 0, 0, 0},
    {{653}, {}, 0x18, {}, 0, 0, 0},
    {{796}, {1}, 0x3F, {0x4E, 0x53, 0x58, 0x5D}, 0, 0, 0},
    {{692, 674, 702, 1227, 1250, 1251, 1337, 1338, 1346}, {2, 3, 4, 5, 6, 7, 9}, 0x3F, {}, 0, 0, 0},
    {{1273, 1275}, {10}, 0x3F, {}, 0, 0, 0},
    {{1312, 1313, 1316, 1506}, {10, 11}, 0x3F, {}, 0, 0, 0},
    {{1560, 1592, 1353, 1602}, {12, 13, 14, 15}, 0x3F, {}, 0, 0, 0},
    {{1816, 1820, 1824}, {16, 17, 18, 19}, 0x47, {0x88, 0x8D, 0x92, 0x97}, 0x149, 0x31C, 0x31D},
    {{2024, 3656}, {32, 33}, 0x55, {0x96, 0x9B, 0xA0, 0xA5}, 0x157, 0x32A, 0x32B},
    {{3973, 3778}, {34, 48}, 0x69, {0xCD, 0xD2, 0xD7, 0xDC}, 0x16B, 0x280, 0x281},
}};

const ColorDataForm* form_of(uint32_t count) {
  if (count == 0) return nullptr;
  for (const ColorDataForm& f : kForms) {
    if (std::find(f.counts.begin(), f.counts.end(), count) != f.counts.end()) return &f;
  }
  return nullptr;
}

// Whether value 0 of the record is a version of the form (any value for a form without one).
bool version_matches(const ColorDataForm& f, uint32_t version) {
  const bool versioned =
      std::any_of(f.versions.begin(), f.versions.end(), [](uint32_t v) { return v != 0; });
  return !versioned || (version != 0 && std::find(f.versions.begin(), f.versions.end(), version) !=
                                            f.versions.end());
}

uint32_t last_position(const ColorDataForm& f) {
  uint32_t last = std::max({f.as_shot, f.black, f.normal_white, f.specular_white}) + 3;
  for (uint32_t p : f.presets) last = std::max(last, p + 3);
  return last;
}

// Signed 16-bit values: only positive ones are usable levels.
bool usable(uint32_t x) {
  return x != 0 && x < 0x8000;
}

// A red, green, green, blue record whose four values are usable.
std::optional<std::array<uint32_t, 4>> rggb_at(std::span<const uint32_t> v, uint32_t at) {
  const std::array<uint32_t, 4> r{v[at], v[at + 1], v[at + 2], v[at + 3]};
  if (!std::all_of(r.begin(), r.end(), usable)) return std::nullopt;
  return r;
}

// The picture styles by their code: the colour-matrix settings of the first bodies that had
// them, the user-defined and downloaded ("PC") slots, and the named styles of later bodies.
struct PictureStyleName {
  uint32_t code;
  const char* name;
};
constexpr std::array<PictureStyleName, 21> kPictureStyles{{
    {0x01, "Standard"},    {0x02, "Portrait"},       {0x03, "High Saturation"},
    {0x04, "Adobe RGB"},   {0x05, "Low Saturation"}, {0x06, "CM Set 1"},
    {0x07, "CM Set 2"},    {0x21, "User Def. 1"},    {0x22, "User Def. 2"},
    {0x23, "User Def. 3"}, {0x41, "PC 1"},           {0x42, "PC 2"},
    {0x43, "PC 3"},        {0x81, "Standard"},       {0x82, "Portrait"},
    {0x83, "Landscape"},   {0x84, "Neutral"},        {0x85, "Faithful"},
    {0x86, "Monochrome"},  {0x87, "Auto"},           {0x88, "Fine Detail"},
}};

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
  const ColorDataForm* form = form_of(type_count->second);
  if (form == nullptr) return std::nullopt;
  auto values = tiff_read_uints(reader, note, kTagColorData, last_position(*form) + 1);
  if (!values || values->size() <= last_position(*form)) return std::nullopt;
  const std::span<const uint32_t> v(*values);
  if (!version_matches(*form, v[0])) return std::nullopt;
  CanonColorData out;
  if (auto wb = rggb_at(v, form->as_shot)) {
    const auto [r, g1, g2, b] = *wb;
    const float g = static_cast<float>(g1);
    out.as_shot = {static_cast<float>(r) / g, 1.0f, static_cast<float>(b) / g,
                   static_cast<float>(g2) / g};
  }
  for (std::size_t i = 0; i < form->presets.size(); ++i) {
    if (form->presets[i] == 0) continue;
    if (auto p = rggb_at(v, form->presets[i])) {
      const auto [r, g1, g2, b] = *p;
      out.presets[i] = {static_cast<float>(r),
                        (static_cast<float>(g1) + static_cast<float>(g2)) / 2,
                        static_cast<float>(b)};
    }
  }
  if (const uint32_t k = form->black; k != 0) out.black = {v[k], v[k + 1], v[k + 3], v[k + 2]};
  if (form->specular_white != 0 && v[form->specular_white] != 0) {
    out.white = v[form->specular_white];
  }
  if (form->normal_white != 0 && v[form->normal_white] != 0) {
    out.normal_white = v[form->normal_white];
  }
  return out;
}

std::optional<std::string> canon_picture_style(const TiffReader& reader, const TiffIfd& note) {
  // A record of 16-bit values; another type would put the style elsewhere.
  auto type_count = tiff_entry_type_count(note, kTagProcessingInfo);
  if (!type_count || (type_count->first != kTypeShort && type_count->first != kTypeSShort)) {
    return std::nullopt;
  }
  auto values = tiff_read_uints(reader, note, kTagProcessingInfo, kPictureStyleIndex + 1);
  if (!values || values->size() <= kPictureStyleIndex) return std::nullopt;
  const uint32_t code = (*values)[kPictureStyleIndex];
  for (const PictureStyleName& s : kPictureStyles) {
    if (s.code == code) return std::string(s.name);
  }
  return std::nullopt;
}

CanonLens canon_lens(const TiffReader& reader, const TiffIfd& note) {
  CanonLens out;
  if (auto model = tiff_read_ascii(reader, note, kTagLensModel, kMaxLensModelBytes)) {
    const std::size_t end = model->find_last_not_of(" \t");
    out.model = end == std::string::npos ? std::string() : model->substr(0, end + 1);
  }
  if (auto settings = tiff_read_uints(reader, note, kTagCameraSettings, kLensTypeIndex + 1);
      settings && settings->size() > kLensTypeIndex) {
    const uint32_t type = (*settings)[kLensTypeIndex];
    if (type != kNoLensType) out.lens_type = type;
  }
  for (const auto& [tag, index] : {std::pair{kTagFileInfo, kFileInfoFocusIndex},
                                   std::pair{kTagShotInfo, kShotInfoFocusIndex}}) {
    auto values = tiff_read_uints(reader, note, tag, index + 2);
    if (!values || values->size() <= index || (*values)[index] == 0) continue;
    const uint32_t lower = values->size() > index + 1 ? (*values)[index + 1] : 0;
    out.focus_distance = canon_focus_distance((*values)[index], lower);
    break;
  }
  return out;
}

float canon_focus_distance(uint32_t upper, uint32_t lower) {
  if (upper == 0 || upper >= kFocusAtInfinity) return 0.0f;
  const float up = static_cast<float>(upper) / 100.0f;
  if (lower == 0 || lower >= kFocusAtInfinity) return up;
  return (up + static_cast<float>(lower) / 100.0f) / 2.0f;
}

void apply_canon_lens(const CanonLens& lens, RawInfo& info) {
  if (info.lens_model.empty()) info.lens_model = lens.model;
  if (lens.lens_type != 0) info.lens_code = lens.lens_type;
  if (lens.focus_distance > 0.0f) info.focus_distance = lens.focus_distance;
}

}  // namespace trevanoke::raw

/*
 * Turns TIFF tags into shot information, image sizes and yes-or-no answers about which camera
 * family a file belongs to. Shot information is gathered in two passes over IFD0 and the EXIF IFD:
 * the first copies direct values into the RawInfo, the second computes exposure time and f-number
 * from APEX values where the first left nothing usable. The recognition tests rest on
 * tiff_make_upper, on find_raw_ifd or on marker tags, and keep no state between calls.
 */
#include "trevanoke/raw/tiff_exif.h"

#include <fmt/format.h>

#include <cmath>

#include "trevanoke/tiff/ifd_reader.h"

namespace trevanoke::raw {

using namespace tiff;

namespace {

// False for zero, negative, infinite and NaN values, which apex_fallbacks treats as missing.
bool positive_finite(float v) {
  return std::isfinite(v) && v > 0;
}
// The bound keeps the powers of two computed from v between 2^-64 and 2^64, well inside the range
// of a float.
bool usable_apex(double v) {
  return std::isfinite(v) && std::fabs(v) < 64;
}

// Writes a field only when its tag gives a value, so a tag absent from the second IFD leaves what
// the first one stored. Zero and negative numbers are stored too; for exposure time and f-number
// apex_fallbacks deals with them afterwards.
void read_source(const TiffReader& r, const TiffIfd& ifd, RawInfo& info, bool exif) {
  if (auto v = tiff_read_f64_tag(r, ifd, kTagExposureTime); v && std::isfinite(*v)) {
    info.exposure_time = static_cast<float>(*v);
  }
  if (auto v = tiff_read_f64_tag(r, ifd, kTagFNumber); v && std::isfinite(*v)) {
    info.f_number = static_cast<float>(*v);
  }
  if (auto v = tiff_read_uint_tag(r, ifd, kTagIsoSpeedRatings)) info.iso = static_cast<float>(*v);
  if (auto v = tiff_read_f64_tag(r, ifd, kTagFocalLength); v && std::isfinite(*v)) {
    info.focal_length = static_cast<float>(*v);
  }
  if (auto v = tiff_read_uint_tag(r, ifd, kTagFocalLength35mm)) {
    info.focal_length_35mm = static_cast<float>(*v);
  }
  // The name is stored untrimmed; a blank one is skipped so that it can't replace a name found
  // earlier.
  if (auto v = tiff_read_ascii(r, ifd, kTagLensModel, 256); v && !trim_unicode_space(*v).empty()) {
    info.lens_model = *v;
  }
  // The size is taken from the EXIF IFD alone, and only as a pair with both sides non-zero.
  if (exif) {
    auto w = tiff_read_uint_tag(r, ifd, kTagPixelXDimension);
    auto h = tiff_read_uint_tag(r, ifd, kTagPixelYDimension);
    if (w && h && *w != 0 && *h != 0) info.exif_pixel_size = std::pair{*w, *h};
  }
}

// Fills only what is still unusable. ApertureValue 4 gives f/4 (2^(4/2)), ShutterSpeedValue 8
// gives 1/256 s, and a negative speed such as -1 gives 2 s.
void apex_fallbacks(const TiffReader& r, const TiffIfd& ifd, RawInfo& info) {
  if (!positive_finite(info.f_number)) {
    if (auto v = tiff_read_f64_tag(r, ifd, kTagApertureValue); v && usable_apex(*v)) {
      info.f_number = static_cast<float>(std::pow(2.0, *v / 2.0));
    }
  }
  if (!positive_finite(info.exposure_time)) {
    if (auto v = tiff_read_f64_tag(r, ifd, kTagShutterSpeedValue); v && usable_apex(*v)) {
      info.exposure_time = static_cast<float>(std::pow(2.0, -*v));
    }
  }
}

// The prefix must be in upper case, since it is compared with the upper-cased Make. A missing Make
// is an empty string and matches none of the prefixes used here.
bool make_starts(const TiffReader& r, std::string_view prefix) {
  return tiff_make_upper(r).starts_with(prefix);
}

}  // namespace

void read_exif_shot_info(const TiffReader& reader, RawInfo& info) {
  read_source(reader, reader.ifd0(), info, false);
  if (reader.exif) read_source(reader, *reader.exif, info, true);
  // Both IFDs must have been read before this, or an APEX value could pre-empt a direct one. Here
  // the first IFD wins, unlike above: once IFD0 has given a usable value, the EXIF IFD's APEX tag
  // is not consulted.
  apex_fallbacks(reader, reader.ifd0(), info);
  if (reader.exif) apex_fallbacks(reader, *reader.exif, info);
}

std::optional<std::array<uint8_t, 4>> exif_cfa_pattern(const TiffReader& reader) {
  if (!reader.exif) return std::nullopt;
  const TiffEntry* e = reader.exif->find(kTagExifCfaPattern);
  if (e == nullptr || e->byte_size() != 8) return std::nullopt;
  auto bytes = tiff_value_bytes(reader, *e, 8);
  if (!bytes || bytes->size() != 8) return std::nullopt;
  // Columns and rows, each 2 in either byte order, then the four indices.
  base::ByteCursor c(*bytes, base::ByteOrder::kLittle);
  // Bytes 02 00 read as 2 and bytes 00 02 as 512, so either byte order passes without knowing the
  // file's. Each call moves the cursor on by one dimension.
  auto two = [&c] {
    const uint16_t v = c.u16().value_or(0);
    return v == 2 || v == 512;
  };
  if (!two() || !two()) return std::nullopt;
  const ByteView& b = *bytes;
  std::array<uint8_t, 4> out{b[4], b[5], b[6], b[7]};
  // One index above 2 rejects the whole pattern.
  for (uint8_t c : out) {
    if (c > 2) return std::nullopt;
  }
  return out;
}

// The pointer refers into reader.ifds, so it is valid only as long as the reader's list is. Null
// means no match; an IFD without the photometric tag compares unequal and is passed over.
const TiffIfd* find_raw_ifd(const TiffReader& reader) {
  for (const TiffIfd& ifd : reader.ifds) {
    if (tiff_read_uint_tag(reader, ifd, kTagPhotometric) == 32803u && ifd.has(kTagImageWidth) &&
        ifd.has(kTagStripOffsets)) {
      return &ifd;
    }
  }
  return nullptr;
}

std::string tiff_make_upper(const TiffReader& reader) {
  std::string make = tiff_read_ascii(reader, reader.ifd0(), kTagMake, 64).value_or("");
  std::string_view t = make;
  // Only ASCII white space is trimmed: the space and the codes from tab to carriage return.
  while (!t.empty() && (t.front() == ' ' || (t.front() >= '\t' && t.front() <= '\r')))
    t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || (t.back() >= '\t' && t.back() <= '\r')))
    t.remove_suffix(1);
  std::string out(t);
  for (char& c : out) {
    // Done by hand on a to z, so the result doesn't depend on the locale and other bytes stay as
    // they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_erf_file(const TiffReader& r) {
  return (make_starts(r, "SEIKO EPSON") || make_starts(r, "MAMIYA")) && find_raw_ifd(r) != nullptr;
}
bool is_fff_file(const TiffReader& r) {
  return make_starts(r, "HASSELBLAD") && find_raw_ifd(r) != nullptr;
}
bool is_nikon_make(const TiffReader& r) {
  return make_starts(r, "NIKON");
}
// The first four bytes settle it whatever the Make says; the Make counts only when none of the
// three signatures is there.
bool is_olympus_make(const TiffReader& r, base::ByteView file) {
  return file.starts_with("MMOR") || file.starts_with("IIRO") || file.starts_with("IIRS") ||
         make_starts(r, "OLYMPUS") || make_starts(r, "OM DIGITAL");
}
// A SAMSUNG make passes both this and is_samsung_make, so the make alone doesn't separate the two
// families.
bool is_pentax_family_make(const TiffReader& r) {
  return make_starts(r, "PENTAX") || make_starts(r, "SAMSUNG") || make_starts(r, "RICOH");
}
bool is_samsung_make(const TiffReader& r) {
  return make_starts(r, "SAMSUNG");
}
bool is_sinar_make(const TiffReader& r) {
  return make_starts(r, "SINAR");
}
bool is_canon_make(const TiffReader& r) {
  return make_starts(r, "CANON");
}

bool is_sony_raw_file(const TiffReader& r) {
  return make_starts(r, "SONY") && find_raw_ifd(r) != nullptr;
}
bool is_kodak_cfa_file(const TiffReader& r) {
  return (make_starts(r, "KODAK") || make_starts(r, "EASTMAN KODAK")) && find_raw_ifd(r) != nullptr;
}
bool is_kodak_dcs_model(const TiffReader& r) {
  std::string model = tiff_read_ascii(r, r.ifd0(), kTagModel, 64).value_or("");
  for (char& c : model) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return model.find("DCS") != std::string::npos;
}

// Tag 65024 must be in IFD0, while 64772 may be in any IFD of the list, IFD0 included.
bool is_kdc_file(const TiffReader& r) {
  if (!r.ifd0().has(65024)) return false;
  for (const TiffIfd& ifd : r.ifds) {
    if (ifd.has(64772)) return true;
  }
  return false;
}

bool is_mos_file(const TiffReader& r) {
  auto bytes = tiff_tag_bytes(r, r.ifd0(), 34310);
  if (!bytes || bytes->size() < 4 || !bytes->starts_with("PKTS")) return false;
  // A samples-per-pixel value other than 1 rules the file out; a missing or unreadable one does
  // not.
  if (auto spp = tiff_read_uints(r, r.ifd0(), kTagSamplesPerPixel, 1); spp && !spp->empty()) {
    return (*spp)[0] == 1;
  }
  return true;
}

RawResult<std::pair<uint32_t, uint32_t>> read_image_size(const TiffReader& r, const TiffIfd& ifd,
                                                         std::string_view family) {
  auto width = tiff_read_uint_tag(r, ifd, kTagImageWidth);
  if (!width) return corrupt(fmt::format("{} width", family));
  auto height = tiff_read_uint_tag(r, ifd, kTagImageLength);
  if (!height) return corrupt(fmt::format("{} height", family));
  TREVANOKE_TRY(check_image_size(*width, *height));
  return std::pair{*width, *height};
}

// Overwrites make, model and flip in every case: an absent name becomes an empty string and an
// absent orientation is passed on as 0.
void read_ifd0_names(const TiffReader& r, RawInfo& info, uint32_t model_bytes) {
  const TiffIfd& ifd0 = r.ifd0();
  info.make = tiff_read_ascii(r, ifd0, kTagMake, 64).value_or("");
  info.model = tiff_read_ascii(r, ifd0, kTagModel, model_bytes).value_or("");
  info.flip = flip_from_exif_orientation(tiff_read_uint_tag(r, ifd0, kTagOrientation).value_or(0));
}

std::optional<std::pair<uint32_t, uint32_t>> single_tile_or_strip(const TiffReader& r,
                                                                  const TiffIfd& ifd) {
  // Offsets and counts must come from the same pair of tags, so tiles are used only when both tile
  // tags are present.
  const bool tiles = tiff_has_tag(ifd, kTagTileOffsets) && tiff_has_tag(ifd, kTagTileByteCounts);
  // A limit of 2 is enough to tell a single value from several.
  const auto offsets = tiff_read_uints(r, ifd, tiles ? kTagTileOffsets : kTagStripOffsets, 2);
  const auto counts = tiff_read_uints(r, ifd, tiles ? kTagTileByteCounts : kTagStripByteCounts, 2);
  if (!offsets || !counts || offsets->size() != 1 || counts->size() != 1) return std::nullopt;
  return std::pair{offsets->front(), counts->front()};
}

}  // namespace trevanoke::raw

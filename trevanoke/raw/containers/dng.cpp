/*
 * Turns a DNG's TIFF tags into a RawInfo and decodes its samples. parse_dng picks the raw image's
 * IFD, checks its shape and stores a DngLayout in info.layout.payload; decode_dng and
 * decode_dng_in_bands read that layout back instead of the tags, so parsing has to come first.
 * White balance, names and private maker notes come from IFD0, while levels, crops and tables come
 * from the raw IFD. The decoders apply the linearisation table and report black and white levels;
 * opcode lists, black deltas and the mask are only carried in the layout. dng_metadata builds the
 * same kind of layout for a reduced preview image.
 */
#include "trevanoke/raw/containers/dng.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/containers/dng_colour.h"
#include "trevanoke/raw/containers/nef.h"
#include "trevanoke/raw/containers/pef.h"
#include "trevanoke/raw/containers/shared_readers.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/names.h"
#include "trevanoke/raw/probes.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

using namespace tiff;

namespace {

// DNG tags (and the TIFF tags the shared reader does not name).
enum : uint16_t {
  kTagSoftware = 305,
  kTagPredictor = 317,
  kTagSampleFormat = 339,
  kTagCfaRepeatPatternDim = 33421,
  kTagUniqueCameraModel = 50708,
  kTagCfaPlaneColor = 50710,
  kTagLinearizationTable = 50712,
  kTagBlackLevelRepeatDim = 50713,
  kTagBlackLevel = 50714,
  kTagBlackLevelDeltaH = 50715,
  kTagBlackLevelDeltaV = 50716,
  kTagWhiteLevel = 50717,
  kTagDefaultCropOrigin = 50719,
  kTagDefaultCropSize = 50720,
  // The colour tags from here to AsShotWhiteXy are read from IFD0, whichever IFD holds the raw
  // image; the level, crop, area and opcode tags are read from the image's own IFD.
  kTagColorMatrix1 = 50721,
  kTagColorMatrix2 = 50722,
  kTagCameraCalibration1 = 50723,
  kTagCameraCalibration2 = 50724,
  kTagAnalogBalance = 50727,
  kTagAsShotNeutral = 50728,
  kTagAsShotWhiteXy = 50729,
  kTagDngPrivateData = 50740,
  kTagCalibrationIlluminant1 = 50778,
  kTagCalibrationIlluminant2 = 50779,
  kTagActiveArea = 50829,
  kTagRowInterleaveFactor = 50975,
  kTagOpcodeList1 = 51008,
  kTagOpcodeList2 = 51009,
  kTagPreviewColorSpace = 51114,
  kTagDefaultUserCrop = 51125,
  kTagColumnInterleaveFactor = 52547,
};

// PhotometricInterpretation values that mark a raw image: a colour filter mosaic here, and already
// demosaiced or single-channel linear samples below. parse_dng takes its linear flag from which of
// the two it finds.
constexpr uint32_t kPhotometricCfa = 32803;
// The same number is also a compression code (lossy JPEG) under the Compression tag, which is how
// dng_metadata uses 34892; the two meanings belong to different tags.
constexpr uint32_t kPhotometricLinearRaw = 34892;

// Limits on the tag values read, each from the format: a linearisation table indexes 16-bit
// samples; BlackLevel holds at most 16 × 16 repeat cells of 4 samples; texts are names.
struct DngLimits {
  static constexpr uint32_t kLinearizationEntries = 65536;
  static constexpr uint32_t kBlackLevels = 1024;
  static constexpr uint32_t kMaxRepeat = 16;
  static constexpr uint32_t kNameBytes = 64;
  static constexpr uint32_t kUniqueModelBytes = 256;
  // The partial reader loads values of at most this size.
  static constexpr uint64_t kRangeBytes = 4'194'304;
  // The preview IFD's size window for the reduced decode.
  static constexpr uint32_t kPreviewMinTarget = 256;
  static constexpr uint32_t kPreviewMaxTarget = 512;
  static constexpr uint32_t kPreviewMaxSide = 2560;
  static constexpr uint64_t kPreviewMaxPixels = 533'333'333;
  // Entries of the RAF header directory looked at, as for a RAF file's own.
  static constexpr uint64_t kRafEntries = 4096;
};

// An absent, unreadable or empty tag gives the fallback, but a stored 0 comes back as 0. Callers
// that divide by the value must therefore handle zero themselves, as dng_strips_or_tiles does for
// RowsPerStrip.
uint32_t first_or(const TiffReader& r, const TiffIfd& ifd, uint16_t tag, uint32_t fallback) {
  auto v = tiff_read_uints(r, ifd, tag, 1);
  return v && !v->empty() ? (*v)[0] : fallback;
}

std::string trim(std::string_view s) {
  // Text of nothing but blanks has no first character to keep and gives an empty string, which
  // read_names takes as a missing name. Past that test a last non-blank character must exist too,
  // so e needs no check of its own.
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Exactly n finite values, or nothing.
std::optional<std::vector<double>> finite_values(const TiffReader& r, const TiffIfd& ifd,
                                                 uint16_t tag, uint32_t n) {
  auto v = tiff_read_f64s_max(r, ifd, tag, n);
  // A short list counts as absent, so callers can index all n values of a result without checking
  // its size again.
  if (!v || v->size() != n) return std::nullopt;
  for (double x : *v) {
    if (!std::isfinite(x)) return std::nullopt;
  }
  return v;
}

// Keeps an absent tag apart from a stored zero. An empty optional compares unequal to every
// number, so tests such as optional_uint(...) != 4u also pass over IFDs that lack the tag.
std::optional<uint32_t> optional_uint(const TiffReader& r, const TiffIfd& ifd, uint16_t tag) {
  auto v = tiff_read_uints(r, ifd, tag, 1);
  if (!v || v->empty()) return std::nullopt;
  return (*v)[0];
}

// ActiveArea [top, left, bottom, right] when valid, else the whole image.
std::array<uint32_t, 4> active_area(const TiffReader& r, const TiffIfd& ifd, uint32_t width,
                                    uint32_t height) {
  auto v = tiff_read_uints_max(r, ifd, kTagActiveArea, 4);
  if (v && v->size() == 4) {
    const uint32_t t = (*v)[0], l = (*v)[1], b = (*v)[2], rt = (*v)[3];
    // The strict comparisons rule out an empty or reversed area, so callers can subtract left from
    // right and top from bottom in unsigned arithmetic without wrapping. The result keeps the
    // tag's order: index 0 is the top and index 1 the left, the reverse of an x, y pair.
    if (t < b && b <= height && l < rt && rt <= width) return {t, l, b, rt};
  }
  return {0, 0, height, width};
}

// The level and table fields parse_dng and dng_metadata read alike from an image IFD.
void read_levels_and_tables(const TiffReader& r, const TiffIfd& ifd, DngLayout& layout,
                            uint32_t white_values) {
  // The caller must have set layout.width and layout.height already, because they cap the number
  // of black deltas read below: one for each column in H, one for each row in V.
  if (auto t =
          tiff_read_uints_max(r, ifd, kTagLinearizationTable, DngLimits::kLinearizationEntries)) {
    layout.linearization.reserve(t->size());
    // Clamping comes before the narrowing to 16 bits: an entry of 70000 becomes 65535, where a
    // bare cast would wrap it to 4464 and turn a highlight dark.
    for (uint32_t v : *t)
      layout.linearization.push_back(static_cast<uint16_t>(std::min(v, 65535u)));
  }
  if (auto dim = tiff_read_uints_max(r, ifd, kTagBlackLevelRepeatDim, 2); dim && dim->size() == 2) {
    const uint32_t rows = (*dim)[0], cols = (*dim)[1];
    // A repeat size outside 1 to 16 leaves repeat_present unset, and the level code then treats
    // the black pattern as a single 1 × 1 cell. This also keeps zero out of the modulo operations
    // in dng_black_per_colour.
    if (rows >= 1 && rows <= DngLimits::kMaxRepeat && cols >= 1 && cols <= DngLimits::kMaxRepeat) {
      layout.repeat_present = 1;
      layout.repeat_rows = rows;
      layout.repeat_cols = cols;
    }
  }
  layout.black_level = tiff_read_f64s_capped(r, ifd, kTagBlackLevel, DngLimits::kBlackLevels);
  layout.black_delta_h = tiff_read_f64s_capped(r, ifd, kTagBlackLevelDeltaH, layout.width);
  layout.black_delta_v = tiff_read_f64s_capped(r, ifd, kTagBlackLevelDeltaV, layout.height);
  if (auto w = tiff_read_uints_max(r, ifd, kTagWhiteLevel, white_values)) layout.white_level = *w;
  // A missing or unreadable opcode list gives an empty vector and does not fail the parse. The
  // flag tells the reader whether it is looking at the second list.
  auto list = [&](uint16_t tag, bool second) {
    const TiffEntry* e = ifd.find(tag);
    if (e == nullptr) return std::vector<DngOpcode>{};
    auto bytes = tiff_value_bytes(r, *e, e->byte_size());
    if (!bytes) return std::vector<DngOpcode>{};
    return read_dng_opcode_list(bytes->span(), second);
  };
  layout.opcodes1 = list(kTagOpcodeList1, false);
  layout.opcodes2 = list(kTagOpcodeList2, true);
  // Recorded because the decoders work from the layout alone and no longer have the TIFF reader to
  // ask for the byte order.
  layout.little_endian = r.order == ByteOrder::kLittle ? 1 : 0;
}

// The plan of a compression and sample format.
RawResult<DecodePlan> choose_plan(uint32_t compression, uint32_t sample_format) {
  // Sample format 1 is unsigned integer and 3 is floating point. A known compression with a format
  // its case does not take, such as uncompressed data of format 2, breaks out of the switch to the
  // same error as an unknown compression.
  switch (compression) {
    case kDngUncompressed:
      if (sample_format == 1) return DecodePlan::kDngUncompressed;
      if (sample_format == 3) return DecodePlan::kDngFloat;
      break;
    case kDngJpeg:
      if (sample_format == 1) return DecodePlan::kDngLjpeg;
      break;
    case kDngDeflate:
      return DecodePlan::kDngDeflate;
    case kDngVc5:
      // VC5 gets a plan, so parsing succeeds and names, colour and previews stay available;
      // decode_dng and decode_dng_in_bands are the ones that refuse it.
      return DecodePlan::kDngVc5;
    case kDngLossyJpeg:
      if (sample_format == 1) return DecodePlan::kDngLossyJpeg;
      break;
    case kDngJpegXl:
      if (sample_format == 1 || sample_format == 3) return DecodePlan::kDngJxl;
      break;
    default:
      break;
  }
  return unsupported(fmt::format("DNG compression {}", compression));
}

// Step 13: the default crop; an origin of (0, 0) with a smaller size is a real crop too.
Rect default_crop(const TiffReader& r, const TiffIfd& raw, uint32_t width, uint32_t height,
                  const std::array<uint32_t, 4>& area) {
  auto origin = tiff_read_f64s_max(r, raw, kTagDefaultCropOrigin, 2);
  auto size = tiff_read_f64s_max(r, raw, kTagDefaultCropSize, 2);
  if (!origin || !size || origin->size() != 2 || size->size() != 2) return kNoCrop;
  const double ox = (*origin)[0], oy = (*origin)[1], sw = (*size)[0], sh = (*size)[1];
  // Written as a negated conjunction so that a NaN, for which each comparison is false, is
  // rejected too. The range check also has to come before the casts to integers below, as
  // converting a negative or huge double is undefined.
  if (!(ox >= 0 && ox <= width && oy >= 0 && oy <= height && sw >= 0 && sw <= width && sh >= 0 &&
        sh <= height)) {
    return kNoCrop;
  }
  // The crop origin is relative to the active area, while the result is in full sensor
  // coordinates. Fractions are cut off, so an origin of 4.5 counts as 4.
  uint64_t x = area[1] + static_cast<uint64_t>(ox), y = area[0] + static_cast<uint64_t>(oy);
  uint64_t w = static_cast<uint64_t>(sw), h = static_cast<uint64_t>(sh);
  if (x > 0xFFFFFFFFu || y > 0xFFFFFFFFu) return kNoCrop;
  // An odd start moves one pixel inwards and the size gives up that pixel, so the far edge stays
  // put. With the active area at left 8, a crop origin of 5 and a width of 6000, x goes from 13 to
  // 14 and w to 5999, and both end at column 6013. A size of zero stays zero instead of wrapping.
  if (x % 2 == 1) {
    ++x;
    w = w > 0 ? w - 1 : 0;
  }
  if (y % 2 == 1) {
    ++y;
    h = h > 0 ? h - 1 : 0;
  }
  const uint64_t area_w = area[3] - area[1], area_h = area[2] - area[0];
  // At the corner and covering the whole active area: no crop to record.
  if (x == area[1] && y == area[0] && w >= area_w && h >= area_h) return kNoCrop;
  return Rect{static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(w),
              static_cast<uint32_t>(h)};
}

// Step 14: the aspect crop from DefaultUserCrop.
Rect aspect_crop_of(const TiffReader& r, const TiffIfd& raw, const Rect& crop,
                    const std::array<uint32_t, 4>& area) {
  auto v = tiff_read_f64s_max(r, raw, kTagDefaultUserCrop, 4);
  if (!v || v->size() != 4) return kNoCrop;
  const double top = (*v)[0], left = (*v)[1], bottom = (*v)[2], right = (*v)[3];
  // The values are fractions of the default crop in the order top, left, bottom, right. One
  // outside 0 to 1, or a NaN, drops the whole crop, as does the full 0, 0, 1, 1 rectangle, which
  // would crop nothing.
  for (double x : *v) {
    if (!(x >= 0 && x <= 1)) return kNoCrop;
  }
  if (!(left < right && top < bottom)) return kNoCrop;
  if (top == 0 && left == 0 && bottom == 1 && right == 1) return kNoCrop;
  double bx, by, bw, bh;
  // The fractions apply to the default crop when there is one and otherwise to the active area, so
  // parse_dng has to compute default_crop first and hand it in.
  if (crop.left == kNoCropCoordinate) {
    bx = area[1], by = area[0], bw = area[3] - area[1], bh = area[2] - area[0];
  } else {
    bx = crop.left, by = crop.top, bw = crop.width, bh = crop.height;
  }
  auto clamp32 = [](double d) -> uint64_t {
    return static_cast<uint64_t>(std::clamp(d, 0.0, 4294967295.0));
  };
  // Edges round inwards to even coordinates: the near edge up, the far edge down. A left edge at
  // 750.5 becomes 751 and then 752, a right edge at 5249.7 becomes 5249 and then 5248, which gives
  // a width of 4496. A very thin crop can collapse this way, and the test below then reports no
  // crop.
  const uint64_t x0 = ((clamp32(std::ceil(left * bw + bx)) + 1) / 2) * 2;
  const uint64_t x1 = (clamp32(std::floor(right * bw + bx)) / 2) * 2;
  const uint64_t y0 = ((clamp32(std::ceil(top * bh + by)) + 1) / 2) * 2;
  const uint64_t y1 = (clamp32(std::floor(bottom * bh + by)) / 2) * 2;
  if (!(x1 > x0 && y1 > y0)) return kNoCrop;
  return Rect{static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), static_cast<uint32_t>(x1 - x0),
              static_cast<uint32_t>(y1 - y0)};
}

// Steps 17 and 18: white balance and the colour matrix.
void read_colour(const TiffReader& r, RawInfo& info) {
  const TiffIfd& ifd0 = r.ifd0();
  // The calibration is gathered before the white balance because AsShotWhiteXy can only be turned
  // into channel gains with it. Each part is optional; one with the wrong count or a non-finite
  // value counts as absent.
  DngCalibration cal;
  cal.color_matrix1 = finite_values(r, ifd0, kTagColorMatrix1, 9);
  cal.color_matrix2 = finite_values(r, ifd0, kTagColorMatrix2, 9);
  cal.camera_calibration1 = finite_values(r, ifd0, kTagCameraCalibration1, 9);
  cal.camera_calibration2 = finite_values(r, ifd0, kTagCameraCalibration2, 9);
  cal.analog_balance = finite_values(r, ifd0, kTagAnalogBalance, 3);
  cal.illuminant1 = optional_uint(r, ifd0, kTagCalibrationIlluminant1);
  cal.illuminant2 = optional_uint(r, ifd0, kTagCalibrationIlluminant2);

  if (auto n = tiff_read_f64s_max(r, ifd0, kTagAsShotNeutral, 3); n && n->size() == 3) {
    // The neutral is the camera's response to white, so the gains are its reciprocals: 0.5, 1,
    // 0.625 gives 2, 1, 1.6. A component that is zero, negative or NaN leaves that gain at its
    // earlier value. The fourth gain, for the second green, repeats the first green's.
    for (int i = 0; i < 3; ++i) {
      if ((*n)[i] > 0) info.as_shot_wb[i] = static_cast<float>(1.0 / (*n)[i]);
    }
    info.as_shot_wb[3] = info.as_shot_wb[1];
  }
  // The test is for the tag's presence, not for a usable value: a malformed AsShotNeutral still
  // keeps AsShotWhiteXy from being read. The white point itself is recorded even when no neutral
  // can be derived from it.
  if (!tiff_has_tag(ifd0, kTagAsShotNeutral)) {
    auto xy = tiff_read_f64s_max(r, ifd0, kTagAsShotWhiteXy, 2);
    if (xy && xy->size() == 2 && (*xy)[0] > 0 && (*xy)[1] > 0 && std::isfinite((*xy)[0]) &&
        std::isfinite((*xy)[1])) {
      info.as_shot_white_xy = std::make_pair((*xy)[0], (*xy)[1]);
      if (auto neutral = dng_neutral_from_white_xy(cal, (*xy)[0], (*xy)[1])) {
        info.as_shot_wb = {
            static_cast<float>(1 / (*neutral)[0]), static_cast<float>(1 / (*neutral)[1]),
            static_cast<float>(1 / (*neutral)[2]), static_cast<float>(1 / (*neutral)[1])};
      }
    }
  }
  info.file_color_matrix =
      dng_file_color_matrix(cal.color_matrix1, cal.color_matrix2, cal.illuminant1, cal.illuminant2);
  info.color_matrix_class = 3;
  // True when exactly one of the two matrices is usable, and then its own illuminant decides the
  // class. With both, with neither, or without an illuminant the class stays 3. For example, a
  // file with only ColorMatrix2 and CalibrationIlluminant2 of 23 gets class 2.
  if (cal.color_matrix1.has_value() != cal.color_matrix2.has_value()) {
    const auto ill = cal.color_matrix1 ? cal.illuminant1 : cal.illuminant2;
    if (ill && *ill >= 3 && *ill <= 24) {
      if (*ill == 3 || *ill == 17 || *ill == 24)
        info.color_matrix_class = 4;
      else if (*ill == 23)
        info.color_matrix_class = 2;
    }
  }
}

// Step 15: names, with UniqueCameraModel for Apple and for files without Make and Model.
void read_names(const TiffReader& r, RawInfo& info) {
  const TiffIfd& ifd0 = r.ifd0();
  std::string make = tiff_read_ascii(r, ifd0, kTagMake, DngLimits::kNameBytes).value_or("");
  std::string model = tiff_read_ascii(r, ifd0, kTagModel, DngLimits::kNameBytes).value_or("");
  std::optional<std::string> unique =
      tiff_read_ascii(r, ifd0, kTagUniqueCameraModel, DngLimits::kUniqueModelBytes);
  // A blank UniqueCameraModel is dropped first, so the replacements below cannot overwrite a name
  // with nothing.
  if (unique && trim(*unique).empty()) unique.reset();
  if (unique && trim(make) == "Apple") model = *unique;
  // The first word becomes the make and the rest the model: "Maker Model X" gives "Maker" and
  // "Model X". A single word goes to the model and the make stays blank.
  if (unique && trim(make).empty() && trim(model).empty()) {
    const std::string u = trim(*unique);
    const auto space = u.find(' ');
    if (space == std::string::npos) {
      model = u;
    } else {
      make = u.substr(0, space);
      model = trim(u.substr(space + 1));
    }
  }
  info.make = make;
  info.model = model;
  // Has to come last, since it works on the make and model just stored in info.
  normalize_raw_names(info);
}

// A reader over the file's TIFF block whose EXIF IFD holds nothing but a MakerNote entry of
// `length` bytes at a block offset: the makers' note readers look for their note there, and DNG
// converters keep it in DNGPrivateData instead.
std::optional<TiffReader> reader_with_maker_note(const TiffReader& r, uint64_t offset,
                                                 uint64_t length) {
  // A TIFF entry holds its count and offset in 32 bits, so larger values cannot be expressed. The
  // length must also be above 4: shorter values sit inside the entry, and the offset stored below
  // would be taken for the note's own bytes. Both callers see to that.
  if (offset > 0xFFFFFFFFu || length > 0xFFFFFFFFu) return std::nullopt;
  TiffReader out;
  out.ifds.push_back(r.ifd0());
  out.data = r.data;
  out.order = r.order;
  out.base = r.base;
  TiffEntry note;
  note.field_type = kTypeUndefined;
  note.count = static_cast<uint32_t>(length);
  // Stored in the file's byte order because readers of the entry decode its offset with the
  // reader's order; the two have to agree.
  base::store<uint32_t>(note.value.data(), static_cast<uint32_t>(offset), r.order);
  TiffIfd exif;
  exif.entries.emplace(kTagMakerNote, note);
  out.exif = std::move(exif);
  return out;
}

// What a maker note kept in DNGPrivateData gives the DNG record.
struct PrivateNote {
  std::optional<std::string> look_name;
  // Holds the lens code of a Pentax-style note, or the Nikon reader's maker_value;
  // read_private_data copies it to info in both cases, and to lens_code only for the former.
  uint32_t maker_value = 0;
  std::optional<float> iso;               // Pentax
  std::array<uint8_t, 20> maker_group{};  // Nikon
};

// A camera's own DNG (Pentax, Samsung, Ricoh) stores its Pentax-style note in DNGPrivateData
// whole: its picture style, lens code and ISO speed.
std::optional<PrivateNote> pentax_private_maker_note(const TiffReader& r) {
  const TiffEntry* e = r.ifd0().find(kTagDngPrivateData);
  // A value of up to 4 bytes is stored in the entry itself, so only from 5 bytes on is the entry's
  // field an offset that can be passed on.
  if (e == nullptr || e->byte_size() < 5) return std::nullopt;
  auto shadow = reader_with_maker_note(r, e->offset(r.order), e->byte_size());
  if (!shadow) return std::nullopt;
  auto note = pentax_maker_note(*shadow);
  if (!note) return std::nullopt;
  return PrivateNote{note->style, note->lens_code, note->iso, {}};
}

// A converter's Nikon note: "Adobe", NUL, "MakN", its length, the byte order and the original
// offset, then "Nikon", NUL and the version 2 note with its own TIFF block 30 bytes in (the
// private data at block offset `at`).
std::optional<PrivateNote> nikon_private_maker_note(const TiffReader& r, base::ByteView data,
                                                    uint64_t at, std::string_view cleaned_model) {
  // 20 is the sum of the wrapper's parts: 6 bytes of "Adobe" with its NUL, 4 of "MakN", 4 of
  // length, 2 of byte order and 4 of original offset. The version byte checked below follows the 6
  // signature bytes, at 26, and the note's TIFF block starts at 30, hence the size test.
  constexpr uint64_t kNikonAt = 20;
  if (!data.starts_with(std::string_view("Adobe\0MakN", 10)) || data.size() <= kNikonAt + 10 ||
      std::memcmp(data.data() + kNikonAt, "Nikon\0", 6) != 0 || data[kNikonAt + 6] != 2) {
    return std::nullopt;
  }
  // The entry points past the wrapper to the Nikon signature itself, with the length shortened by
  // the same 20 bytes so that the note still ends where the private data does.
  auto shadow = reader_with_maker_note(r, at + kNikonAt, data.size() - kNikonAt);
  if (!shadow) return std::nullopt;
  // The DNG's TIFF block starts the file, so the block's data is the file's.
  const NikonMakerNote note = nikon_nef_maker_note(r.data, *shadow, cleaned_model);
  return PrivateNote{note.look_name, note.maker_value, std::nullopt, note.maker_group};
}

// Step 21: what DNG converters and cameras keep of the maker note in the private data.
void read_private_data(const TiffReader& r, RawInfo& info) {
  // The Pentax-style reading comes first and ends the function when it succeeds, as such data is
  // the bare note and not a series of tagged blocks. Its ISO fills info.iso only if that is not
  // positive yet, so read_exif_shot_info has to run before this.
  if (auto pentax = pentax_private_maker_note(r)) {
    info.look_name = pentax->look_name;
    info.maker_value = pentax->maker_value;
    info.lens_code = pentax->maker_value;
    if (pentax->iso && info.iso <= 0) info.iso = *pentax->iso;
    return;
  }
  const TiffEntry* e = r.ifd0().find(kTagDngPrivateData);
  if (e == nullptr || e->byte_size() < 5) return;
  auto bytes = tiff_value_bytes(r, *e, e->byte_size());
  if (!bytes) return;
  const std::string cleaned = normalize_model_name("Nikon", "Nikon", info.model_as_written);
  if (auto nikon = nikon_private_maker_note(r, *bytes, e->offset(r.order), cleaned)) {
    if (nikon->look_name) info.look_name = nikon->look_name;
    info.maker_value = nikon->maker_value;
    info.maker_group = nikon->maker_group;
  }
  // The first 6 bytes of a MakN block are the byte order and the original offset; the maker's note
  // begins after them. A Fujifilm look name is taken only when the Nikon step set none.
  if (auto block = dng_private_block(*bytes, "MakN"); block && block->size() >= 6) {
    const base::ByteView maker(block->data() + 6, block->size() - 6);
    if (auto range = fuji_maker_note_header(maker, 0x1403)) info.dynamic_range = *range;
    if (!info.look_name) info.look_name = fuji_film_simulation_name(maker);
  }
  if (auto raf = dng_private_block(*bytes, "RAF ")) {
    if (auto bias = raf_header_exposure_bias(*raf)) info.exposure_bias = *bias;
  }
}

}  // namespace

// Gathers what the tile decoders need and leaves out levels, tables, opcodes and the mask. Full
// and banded decoding both go through here, so a field the decoders come to depend on has to be
// added in this one place.
DngImageParams dng_image_params(const DngLayout& l) {
  DngImageParams p;
  p.width = l.width;
  p.height = l.height;
  p.samples_per_pixel = l.samples_per_pixel;
  p.tile_width = l.tile_width;
  p.tile_height = l.tile_height;
  p.bits_per_sample = l.bits_per_sample;
  p.compression = l.compression;
  p.sample_format = l.sample_format;
  p.predictor = l.predictor;
  p.little_endian = l.little_endian != 0;
  p.tiles = l.tiles;
  return p;
}

// Presence of the version tag in IFD0 is enough here; parse_dng additionally wants its four bytes
// and answers not_raw without them.
bool is_dng_file(const TiffReader& reader) {
  return reader.ifd0().has(kTagDngVersion);
}

// Describes strips as tiles as wide as the image, so the decoders deal with one kind of grid. The
// tile reading is chosen only when both tile dimensions are present. The offsets returned are
// absolute in the file, with r.base already added.
RawResult<DngTileGrid> dng_strips_or_tiles(const TiffReader& r, const TiffIfd& ifd, uint32_t width,
                                           uint32_t height, uint32_t samples_per_pixel) {
  DngTileGrid grid;
  auto tw = tiff_read_uints(r, ifd, kTagTileWidth, 1);
  auto th = tiff_read_uints(r, ifd, kTagTileLength, 1);
  std::optional<std::vector<uint32_t>> offsets, counts;
  if (tw && th && !tw->empty() && !th->empty()) {
    if (!ifd.has(kTagTileOffsets)) return corrupt("DNG tile offsets");
    if (!ifd.has(kTagTileByteCounts)) return corrupt("DNG tile counts");
    grid.tile_width = (*tw)[0];
    grid.tile_height = (*th)[0];
    TREVANOKE_TRY(check_image_size(grid.tile_width, grid.tile_height));
    if (uint64_t{grid.tile_width} * grid.tile_height * samples_per_pixel > kMaxImageSamples) {
      return too_large("image samples");
    }
    offsets = tiff_read_strip_list(r, ifd, kTagTileOffsets);
    counts = tiff_read_strip_list(r, ifd, kTagTileByteCounts);
    if (!offsets || !counts || offsets->size() != counts->size()) return corrupt("DNG tiles");
    // Both divisions round up to count partly filled tiles at the right and bottom edges: a width
    // of 6000 in tiles of 256 needs (6000 + 255) / 256 = 24. More entries than the grid needs are
    // accepted, fewer are an error.
    const uint64_t across = (uint64_t{width} + grid.tile_width - 1) / grid.tile_width;
    const uint64_t down = (uint64_t{height} + grid.tile_height - 1) / grid.tile_height;
    if (offsets->size() < across * down) return corrupt("DNG tile count");
  } else {
    if (!ifd.has(kTagStripOffsets)) return corrupt("DNG strip offsets");
    if (!ifd.has(kTagStripByteCounts)) return corrupt("DNG strip counts");
    const uint32_t rows = first_or(r, ifd, kTagRowsPerStrip, height);
    grid.tile_width = width;
    // RowsPerStrip may be zero or far larger than the image. Zero becomes 1, which keeps the
    // division below defined, and a large value is cut to the height, giving one strip. With a
    // height of 4000 and 64 rows per strip, 63 strips are needed.
    grid.tile_height = rows == 0 ? 1 : std::min(rows, height);
    offsets = tiff_read_strip_list(r, ifd, kTagStripOffsets);
    counts = tiff_read_strip_list(r, ifd, kTagStripByteCounts);
    const uint64_t strips = (uint64_t{height} + grid.tile_height - 1) / grid.tile_height;
    if (!offsets || !counts || offsets->size() != counts->size() || offsets->size() < strips) {
      return corrupt("DNG strips");
    }
  }
  grid.tiles.reserve(offsets->size());
  for (std::size_t i = 0; i < offsets->size(); ++i) {
    grid.tiles.push_back({r.base + (*offsets)[i], (*counts)[i]});
  }
  return grid;
}

RawResult<CfaLayout> dng_cfa_layout(const TiffReader& r, const TiffIfd& ifd) {
  // A 2 × 2 pattern is assumed when the repeat dimensions are missing. The limit of 16 on each
  // side is tested before the product is compared with the pattern's length, so the loop below
  // reads at most 256 bytes, all of them present.
  uint64_t rows = 2, cols = 2;
  if (auto dim = tiff_read_uints_max(r, ifd, kTagCfaRepeatPatternDim, 2); dim && dim->size() == 2) {
    rows = (*dim)[0];
    cols = (*dim)[1];
  }
  auto pattern = tiff_tag_bytes(r, ifd, kTagCfaPattern);
  if (!pattern || rows < 1 || rows > 16 || cols < 1 || cols > 16 || pattern->size() < rows * cols) {
    return corrupt("DNG CFA pattern");
  }
  // Pattern bytes are indices into this plane list, not colours. Without CFAPlaneColor the list is
  // the identity, so a pattern of 2, 1, 1, 0 means those same colours. With it, each index is
  // looked up, and a resulting colour above 2 is refused.
  std::vector<uint8_t> planes = {0, 1, 2};
  if (auto pc = tiff_tag_bytes(r, ifd, kTagCfaPlaneColor)) {
    planes.assign(pc->data(), pc->data() + pc->size());
  }
  std::vector<uint8_t> colours;
  colours.reserve(rows * cols);
  for (uint64_t i = 0; i < rows * cols; ++i) {
    const uint8_t plane = (*pattern)[i];
    if (plane >= planes.size()) return corrupt("DNG CFA plane");
    if (planes[plane] > 2) return unsupported("DNG with a four-color CFA");
    colours.push_back(planes[plane]);
  }
  return label_second_green(colours, rows, cols);
}

std::optional<DngLayout> find_dng_transparency_mask(const TiffReader& r, uint32_t width,
                                                    uint32_t height) {
  for (const TiffIfd& ifd : r.ifds) {
    auto sub = optional_uint(r, ifd, kTagNewSubfileType);
    // Bit 2 marks a transparency mask and bit 0 a reduced-resolution image. A subfile type of 4
    // passes; 5, the mask of a preview, does not.
    if (!sub || (*sub & 5) != 4) continue;
    if (optional_uint(r, ifd, kTagPhotometric) != 4u) continue;
    if (optional_uint(r, ifd, kTagImageWidth) != width ||
        optional_uint(r, ifd, kTagImageLength) != height) {
      continue;
    }
    const uint32_t spp = first_or(r, ifd, kTagSamplesPerPixel, 1);
    const uint32_t bits = first_or(r, ifd, kTagBitsPerSample, 1);
    const uint32_t format = first_or(r, ifd, kTagSampleFormat, 1);
    const uint32_t predictor = first_or(r, ifd, kTagPredictor, 1);
    const uint32_t compression = first_or(r, ifd, kTagCompression, 1);
    // Limits the mask to one unsigned channel of 8 or 16 bits in a compression handled here. An
    // IFD that fails is passed over and the search goes on, whereas a matching mask with a broken
    // grid ends it without a mask.
    if (spp != 1 || (bits != 8 && bits != 16) || format != 1 || predictor > 2 ||
        (compression != 1 && compression != 7 && compression != 8 && compression != 52546)) {
      continue;
    }
    auto grid = dng_strips_or_tiles(r, ifd, width, height, 1);
    if (!grid) return std::nullopt;
    DngLayout mask;
    mask.width = width;
    mask.height = height;
    mask.tiles = std::move(grid->tiles);
    mask.tile_width = grid->tile_width;
    mask.tile_height = grid->tile_height;
    mask.bits_per_sample = bits;
    mask.compression = compression;
    mask.predictor = predictor;
    mask.little_endian = r.order == ByteOrder::kLittle ? 1 : 0;
    return mask;
  }
  return std::nullopt;
}

std::optional<base::ByteView> dng_private_block(base::ByteView data, std::string_view tag) {
  if (data.size() < 14 || !data.starts_with(std::string_view("Adobe\0", 6))) return std::nullopt;
  uint64_t p = 6;
  // p never passes the end of the data, so the unsigned differences cannot wrap. A block is a
  // 4-byte tag, a big-endian 32-bit length and its payload, with no padding: a first block of 100
  // bytes starts at 6, has its payload at 14, and the next block starts at 114. Even an empty
  // block moves p on by 8, so the loop ends.
  while (data.size() - p > 7) {
    const uint64_t n = base::load<uint32_t>(data.data() + p + 4, ByteOrder::kBig);
    if (data.size() - p < n + 8) return std::nullopt;
    // Compares exactly four bytes, so the tag passed in must have at least four characters; "RAF "
    // carries its trailing space for that reason. The view returned points into data and lives no
    // longer than it.
    if (std::memcmp(data.data() + p, tag.data(), 4) == 0) {
      return base::ByteView(data.data() + p + 8, n);
    }
    p += n + 8;
  }
  return std::nullopt;
}

std::optional<uint32_t> fuji_maker_note_header(base::ByteView note, uint16_t tag) {
  if (!note.starts_with("FUJIFILM") || note.size() < 12) return std::nullopt;
  // The note has its own directory at the offset stored after the 8-byte signature. Offsets count
  // from the note's start and values are little-endian, whatever the byte order of the DNG around
  // it.
  const uint32_t at = base::load<uint32_t>(note.data() + 8, ByteOrder::kLittle);
  auto ifd = tiff_read_ifd_at(note, ByteOrder::kLittle, at);
  if (!ifd) return std::nullopt;
  const TiffEntry* e = ifd->find(tag);
  if (e == nullptr || e->field_type != kTypeShort || e->count == 0) return std::nullopt;
  // One or two 16-bit values fit in the entry's 4-byte field and are read in place; from three on
  // the field is an offset into the note. In both cases the first value is returned.
  if (e->count <= 2) return base::load<uint16_t>(e->value.data(), ByteOrder::kLittle);
  const uint32_t off = e->offset(ByteOrder::kLittle);
  if (off > note.size() || note.size() - off < 2) return std::nullopt;
  return base::load<uint16_t>(note.data() + off, ByteOrder::kLittle);
}

std::optional<std::string> fuji_film_simulation_name(base::ByteView note) {
  // A monochrome shot records its filter in the colour (saturation) setting, tag 0x1003; the
  // colour simulations are tag 0x1401. Names as the cameras' menus give them.
  static constexpr std::pair<uint32_t, std::string_view> kMonochrome[] = {
      {0x300, "MONOCHROME"},
      {0x301, "MONOCHROME+R FILTER"},
      {0x302, "MONOCHROME+Ye FILTER"},
      {0x303, "MONOCHROME+G FILTER"},
      {0x310, "SEPIA"},
      {0x500, "ACROS"},
      {0x501, "ACROS+R FILTER"},
      {0x502, "ACROS+Ye FILTER"},
      {0x503, "ACROS+G FILTER"}};
  static constexpr std::pair<uint32_t, std::string_view> kFilmModes[] = {
      {0x000, "PROVIA/Standard"},
      {0x100, "Studio Portrait"},
      {0x110, "Studio Portrait Enhanced Saturation"},
      {0x120, "ASTIA/Soft"},
      {0x130, "Studio Portrait Increased Sharpness"},
      {0x200, "Velvia/Vivid"},
      {0x300, "Studio Portrait Ex"},
      {0x400, "Velvia"},
      {0x500, "PRO Neg. Std"},
      {0x501, "PRO Neg. Hi"},
      {0x600, "CLASSIC CHROME"},
      {0x700, "ETERNA/Cinema"},
      {0x800, "CLASSIC Neg."},
      {0x900, "ETERNA BLEACH BYPASS"},
      {0xA00, "NOSTALGIC Neg."},
      {0xB00, "REALA ACE"}};
  auto lookup = [](const auto& table, std::optional<uint32_t> v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    for (const auto& [code, name] : table) {
      if (code == *v) return std::string(name);
    }
    return std::nullopt;
  };
  // The monochrome setting is asked first, and a code missing from its table falls through to the
  // film mode. The tables must stay separate because codes overlap: 0x500 is ACROS under tag
  // 0x1003 but PRO Neg. Std under 0x1401.
  if (auto mono = lookup(kMonochrome, fuji_maker_note_header(note, 0x1003))) return mono;
  return lookup(kFilmModes, fuji_maker_note_header(note, 0x1401));
}

std::optional<float> raf_header_exposure_bias(base::ByteView data) {
  if (data.size() < 6 || !data.starts_with("MM")) return std::nullopt;
  // The block begins with "MM" and a big-endian offset. At that offset lie 6 bytes that are
  // skipped, then the directory's length, then the directory itself, so 10 bytes must be present
  // there. A length reaching past the data is cut to what is left.
  const uint64_t o = base::load<uint32_t>(data.data() + 2, ByteOrder::kBig);
  if (o > data.size() || data.size() - o < 10) return std::nullopt;
  const uint64_t length = base::load<uint32_t>(data.data() + o + 6, ByteOrder::kBig);
  // The directory as the RAF header's: a count, then tag, size and data of each entry.
  const base::ByteView dir(data.data() + o + 10, std::min<uint64_t>(length, data.size() - o - 10));
  if (dir.size() < 4) return std::nullopt;
  const uint64_t count =
      std::min<uint64_t>(base::load<uint32_t>(dir.data(), ByteOrder::kBig), DngLimits::kRafEntries);
  uint64_t p = 4;
  // The loop test guarantees a full 4-byte entry header, and the size check after it keeps p
  // within the directory, so the unsigned differences stay valid. The count is capped as well,
  // since it comes straight from the file.
  for (uint64_t i = 0; i < count && dir.size() - p >= 4; ++i) {
    const uint16_t tag = base::load<uint16_t>(dir.data() + p, ByteOrder::kBig);
    const uint64_t size = base::load<uint16_t>(dir.data() + p + 2, ByteOrder::kBig);
    p += 4;
    if (dir.size() - p < size) return std::nullopt;
    // The value is a signed numerator and an unsigned denominator of 16 bits each: the bytes FF FE
    // 00 03 give -2 / 3, about -0.67. A zero denominator yields no bias.
    if (tag == 0x9650 && size == 4) {
      const auto numerator =
          static_cast<int16_t>(base::load<uint16_t>(dir.data() + p, ByteOrder::kBig));
      const uint16_t denominator = base::load<uint16_t>(dir.data() + p + 2, ByteOrder::kBig);
      if (denominator == 0) return std::nullopt;
      return static_cast<float>(numerator) / static_cast<float>(denominator);
    }
    p += size;
  }
  return std::nullopt;
}

RawResult<RawInfo> parse_dng(base::ByteView file, const TiffReader& r) {
  (void)file;
  const TiffIfd& ifd0 = r.ifd0();
  auto version = tiff_tag_bytes(r, ifd0, kTagDngVersion);
  if (!version || version->size() < 4) return raw_fail(RawError::not_raw());

  const TiffIfd* raw = nullptr;
  bool linear = false;
  // Takes the first full-resolution IFD with a raw photometric value. Bit 0 of NewSubfileType
  // marks reduced images, which are skipped, while an IFD without that tag still qualifies.
  for (const TiffIfd& ifd : r.ifds) {
    auto sub = optional_uint(r, ifd, kTagNewSubfileType);
    if (sub && (*sub & 1)) continue;
    auto photometric = optional_uint(r, ifd, kTagPhotometric);
    if (photometric == kPhotometricCfa || photometric == kPhotometricLinearRaw) {
      raw = &ifd;
      linear = photometric == kPhotometricLinearRaw;
      break;
    }
  }
  if (raw == nullptr) return unsupported("DNG without a raw image");

  const uint32_t spp = first_or(r, *raw, kTagSamplesPerPixel, 1);
  // Three samples are accepted only for linear raw stored interleaved. Everything else must have
  // one sample, so a mosaic of three samples is refused by the branch below.
  if (spp == 3 && linear) {
    const uint32_t planar = first_or(r, *raw, kTagPlanarConfiguration, 1);
    if (planar != 1) return unsupported("DNG linear raw in planes");
  } else if (spp != 1) {
    return unsupported(linear ? fmt::format("DNG linear raw of {} samples", spp)
                              : fmt::format("DNG CFA of {} samples", spp));
  }
  auto width = optional_uint(r, *raw, kTagImageWidth);
  if (!width) return corrupt("DNG width");
  auto height = optional_uint(r, *raw, kTagImageLength);
  if (!height) return corrupt("DNG height");
  // The checked sizes are used for the grid and for the allocation at decode time. The product is
  // taken in 64 bits before it is compared with the sample limit.
  TREVANOKE_TRY(check_image_size(*width, *height));
  if (uint64_t{*width} * *height * spp > kMaxImageSamples) return too_large("image samples");

  DngLayout layout;
  layout.width = *width;
  layout.height = *height;
  layout.samples_per_pixel = spp;
  layout.bits_per_sample = first_or(r, *raw, kTagBitsPerSample, 1);
  layout.compression = first_or(r, *raw, kTagCompression, 1);
  layout.sample_format = first_or(r, *raw, kTagSampleFormat, 1);
  layout.predictor = first_or(r, *raw, kTagPredictor, 1);
  for (uint16_t tag :
       std::array<uint16_t, 2>{kTagRowInterleaveFactor, kTagColumnInterleaveFactor}) {
    if (first_or(r, *raw, tag, 1) > 1) return unsupported("DNG of interleaved rows or columns");
  }
  TREVANOKE_ASSIGN_OR_RETURN(DngTileGrid grid, dng_strips_or_tiles(r, *raw, *width, *height, spp));
  layout.tile_width = grid.tile_width;
  layout.tile_height = grid.tile_height;
  layout.tiles = std::move(grid.tiles);
  TREVANOKE_ASSIGN_OR_RETURN(const DecodePlan plan,
                             choose_plan(layout.compression, layout.sample_format));

  RawInfo info;
  if (!linear) {
    TREVANOKE_ASSIGN_OR_RETURN(info.cfa, dng_cfa_layout(r, *raw));
  }
  // The tag is a list of bytes, so it is packed most significant first regardless of the file's
  // order: 1, 4, 0, 0 becomes 0x01040000, and versions compare as plain numbers.
  info.dng_version = base::load<uint32_t>(version->data(), ByteOrder::kBig);
  info.is_dng = true;
  const auto area = active_area(r, *raw, *width, *height);
  info.sensor_width = *width;
  info.sensor_height = *height;
  info.visible_left = area[1];
  info.visible_top = area[0];
  info.visible_width = area[3] - area[1];
  info.visible_height = area[2] - area[0];
  info.monochrome_linear = linear && spp == 1;
  info.plan = plan;
  info.bits = layout.bits_per_sample;
  info.default_crop = default_crop(r, *raw, *width, *height, area);
  info.aspect_crop = aspect_crop_of(r, *raw, info.default_crop, area);
  read_names(r, info);
  info.flip = flip_from_exif_orientation(first_or(r, ifd0, kTagOrientation, 0));
  read_colour(r, info);
  if (linear) {
    // Scales are relative to green, so the middle one is 1: a balance of 1.5, 0.75, 1.5 gives 2,
    // 1, 2. This is done for linear images only, and a balance with a component that is not
    // positive is ignored.
    if (auto ab = finite_values(r, ifd0, kTagAnalogBalance, 3);
        ab && (*ab)[0] > 0 && (*ab)[1] > 0 && (*ab)[2] > 0) {
      info.channel_scales = {static_cast<float>((*ab)[0] / (*ab)[1]), 1.0f,
                             static_cast<float>((*ab)[2] / (*ab)[1])};
    }
  }
  read_exif_shot_info(r, info);
  read_private_data(r, info);
  info.previews = collect_tiff_previews(r);
  // The raw image's own strips are no preview.
  std::erase_if(info.previews, [&](const EmbeddedPreview& p) {
    // Both offsets are absolute positions in the file. This has to happen while layout still owns
    // its tiles, before it is moved into the payload at the end.
    return std::any_of(layout.tiles.begin(), layout.tiles.end(),
                       [&](const DngTileRange& t) { return t.offset == p.offset; });
  });
  if (auto software = tiff_read_ascii(r, ifd0, kTagSoftware, DngLimits::kNameBytes);
      software && software->size() > 4 && software->starts_with("HDR+ ")) {
    info.color_space = 0;
  }
  info.has_uncompressed_preview =
      has_uncompressed_rgb_preview(r) || has_ljpeg_rgb_preview(r, r.ifds);
  read_levels_and_tables(r, *raw, layout, spp);
  if (auto mask = find_dng_transparency_mask(r, *width, *height)) {
    layout.mask = std::make_shared<const DngLayout>(std::move(*mask));
  }
  // Must be read before the move in the next statement, which empties layout. Without a WhiteLevel
  // tag info.white keeps its default; dng_white_per_sample works out a white from the sample depth
  // when decoding.
  if (!layout.white_level.empty()) info.white = layout.white_level[0];
  info.layout.payload = std::make_shared<const DngLayout>(std::move(layout));
  return info;
}

// Gives one white for each sample. A shorter WhiteLevel list repeats its last value, so a single
// 16383 serves all three channels. Without a list, float samples get 1 and integers their full
// range.
std::vector<uint32_t> dng_white_per_sample(const DngLayout& l) {
  const uint32_t n = l.samples_per_pixel == 0 ? 1 : l.samples_per_pixel;
  std::vector<uint32_t> out(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (!l.white_level.empty()) {
      out[i] = l.white_level[std::min<std::size_t>(i, l.white_level.size() - 1)];
    } else if (l.sample_format == 3) {
      out[i] = 1;
    } else {
      // The depth is capped at 16 before shifting, which also keeps the shift count within the
      // type. 12 bits give (1 << 12) - 1 = 4095.
      const uint32_t bits = std::min<uint32_t>(l.bits_per_sample, 16);
      out[i] = bits >= 16 ? 65535 : (1u << bits) - 1;
    }
  }
  return out;
}

namespace {

// Levels: the white of the first sample; the black per colour of the 2 × 2 cells (a longer
// repeat pattern also goes to the black table, per position).
void set_dng_levels(const RawInfo& info, const DngLayout& l, RawImage& image) {
  image.white = dng_white_per_sample(l)[0];
  if (!l.black_level.empty()) image.black = dng_black_per_colour(info, l);
  const uint32_t rr = l.repeat_present ? l.repeat_rows : 1;
  const uint32_t rc = l.repeat_present ? l.repeat_cols : 1;
  const uint64_t cells = uint64_t{rr} * rc * l.samples_per_pixel;
  // The table is filled only when the list has exactly one level for each sample of each cell;
  // otherwise the per-colour levels stand alone. Cells go in row by row with the first sample of
  // each: a 2 × 2 pattern of 3 samples takes entries 0, 3, 6 and 9.
  if (!l.black_level.empty() && cells == l.black_level.size() && (rr > 1 || rc > 1)) {
    image.black_rows = rr;
    image.black_columns = rc;
    for (uint64_t i = 0; i < uint64_t{rr} * rc; ++i) {
      image.black_table.push_back(static_cast<float>(l.black_level[i * l.samples_per_pixel]));
    }
  }
}

}  // namespace

RawResult<RawImage> decode_dng(base::ByteView file, const RawInfo& info, const CancelFlag* cancel) {
  // The payload must hold the DNG alternative, as parse_dng leaves it: std::get throws for another
  // one. The null check covers an info whose layout was not filled in.
  const auto& holder = std::get<std::shared_ptr<const DngLayout>>(info.layout.payload);
  if (holder == nullptr) return corrupt("DNG without its layout");
  if (info.plan == DecodePlan::kDngVc5) return unsupported("DNG of VC5-coded data (GoPro GPR)");
  const DngLayout& l = *holder;
  const DngImageParams params = dng_image_params(l);
  if (l.samples_per_pixel == 0) return corrupt("empty image");
  TREVANOKE_TRY(check_image_size(l.width, l.height));
  const uint64_t row = uint64_t{l.width} * l.samples_per_pixel;
  if (row * l.height > kMaxImageSamples) return too_large("image samples");
  // Stands before the allocations so that an implausible layout is turned down without first
  // reserving memory for the whole image.
  TREVANOKE_TRY(check_dng_data_plausible(params, file));

  RawImage image;
  image.width = l.width;
  image.height = l.height;
  image.samples_per_pixel = l.samples_per_pixel;
  // Float samples go to their own plane and skip the linearisation table, which is indexed by
  // integer samples.
  if (params.is_float()) {
    image.sample_kind = SampleKind::kF32;
    auto plane = base::Plane<float>::filled(row, l.height, 0.0f);
    if (!plane) return too_large("image allocation");
    image.float_samples = std::move(*plane);
    TREVANOKE_TRY(decode_dng_image(params, file, cancel, image.float_samples.view()));
  } else {
    TREVANOKE_ASSIGN_OR_RETURN(image.samples, allocate_samples(row, l.height));
    TREVANOKE_TRY(decode_dng_image(params, file, cancel, image.samples.view()));
    if (!l.linearization.empty()) {
      const std::vector<uint16_t>& table = l.linearization;
      const std::size_t last = table.size() - 1;
      for (std::size_t y = 0; y < image.samples.height(); ++y) {
        uint16_t* s = image.samples.row(y);
        // Samples beyond the table take its last entry: with 4096 entries a sample of 5000 reads
        // table[4095]. The table is not empty here, so last does not wrap.
        for (std::size_t x = 0; x < row; ++x) s[x] = table[std::min<std::size_t>(s[x], last)];
      }
    }
  }

  set_dng_levels(info, l, image);
  return image;
}

// Hands the samples to the sink in bands and returns an image that holds only sizes and levels.
// The linearisation table goes along to the band decoder, as there is no full plane to run it over
// afterwards.
RawResult<RawImage> decode_dng_in_bands(base::ByteView file, const RawInfo& info,
                                        uint32_t band_rows, const SampleBandSink& sink,
                                        const CancelFlag* cancel, const SensorDataReader* reader) {
  const auto* holder = std::get_if<std::shared_ptr<const DngLayout>>(&info.layout.payload);
  if (holder == nullptr || *holder == nullptr) return corrupt("DNG without its layout");
  if (info.plan == DecodePlan::kDngVc5) return unsupported("DNG of VC5-coded data (GoPro GPR)");
  const DngLayout& l = **holder;
  const DngImageParams params = dng_image_params(l);
  TREVANOKE_TRY(check_dng_data_plausible(params, file));
  // Asked before decoding starts, so the sink receives nothing for an image that cannot be done in
  // bands. A missing layout and VC5 were answered above, which leaves float samples as the reason
  // for an empty result.
  std::optional<RawImage> image = dng_banded_levels(info);
  if (!image) return unsupported("DNG of float samples in bands");
  TREVANOKE_TRY(
      decode_dng_image_in_bands(params, file, reader, l.linearization, band_rows, sink, cancel));
  return std::move(*image);
}

// Gives the sizes and levels without touching sample data, so a caller can learn them ahead of the
// bands. An empty result means that banded decoding does not apply to this image.
std::optional<RawImage> dng_banded_levels(const RawInfo& info) {
  const auto* holder = std::get_if<std::shared_ptr<const DngLayout>>(&info.layout.payload);
  if (holder == nullptr || *holder == nullptr || info.plan == DecodePlan::kDngVc5)
    return std::nullopt;
  const DngLayout& l = **holder;
  const DngImageParams params = dng_image_params(l);
  if (params.is_float() || params.compression == kDngVc5) return std::nullopt;
  RawImage image;
  image.width = l.width;
  image.height = l.height;
  image.samples_per_pixel = l.samples_per_pixel;
  set_dng_levels(info, l, image);
  return image;
}

std::array<uint32_t, 4> dng_black_per_colour(const RawInfo& info, const DngLayout& l) {
  std::array<uint32_t, 4> black{};
  if (l.black_level.empty()) return black;
  const uint32_t rr = l.repeat_present ? l.repeat_rows : 1;
  const uint32_t rc = l.repeat_present ? l.repeat_cols : 1;
  // Levels are stored by cell row, cell column, then sample, and the first sample's level is used.
  // An index past a short list takes the last level. Rounding and clamping to 16 bits turn 511.6
  // into 512 and -3 into 0.
  auto level = [&](uint64_t y, uint64_t x) {
    const uint64_t i = ((y % rr) * rc + (x % rc)) * l.samples_per_pixel;
    const double v = i < l.black_level.size() ? l.black_level[i] : l.black_level.back();
    return static_cast<uint32_t>(std::clamp(std::lround(v), 0l, 65535l));
  };
  // Linear images have no CFA, so a plain 2 × 2 layout stands in and gives each of the four cells
  // its own slot, 0, 1, 3 and 2 in reading order.
  const CfaLayout cfa = info.cfa.value_or(CfaLayout{{0, 1, 3, 2}, 2, 2});
  for (uint64_t y = 0; y < 2; ++y) {
    for (uint64_t x = 0; x < 2; ++x) {
      // Walks the four cells at the visible area's corner, in sensor coordinates. If two cells
      // share a colour, the later one's level stays; a colour absent from these cells keeps 0.
      const uint64_t cy = (info.visible_top + y), cx = (info.visible_left + x);
      const uint8_t colour =
          cfa.pattern.empty() ? 0 : cfa.pattern[(cy % cfa.rows) * cfa.columns + cx % cfa.columns];
      black[colour & 3] = level(cy, cx);
    }
  }
  return black;
}

// Lists where the values of the larger tags lie, so that a reader holding only part of the file
// can load them. These are the offset lists and tables themselves, not the image data they point
// to. Values above 4 MiB are left out.
std::vector<ByteRange> dng_data_ranges(const TiffReader& r) {
  std::vector<ByteRange> out;
  for (const TiffIfd& ifd : r.ifds) {
    for (uint16_t tag : std::array<uint16_t, 7>{
             kTagStripOffsets, kTagStripByteCounts, kTagTileOffsets, kTagTileByteCounts,
             kTagLinearizationTable, kTagOpcodeList1, kTagOpcodeList2}) {
      const TiffEntry* e = ifd.find(tag);
      if (e == nullptr) continue;
      auto range = tiff_entry_value_range(*e, r.order, r.base);
      if (range && range->length <= DngLimits::kRangeBytes) out.push_back(*range);
    }
  }
  return out;
}

std::optional<DngPreviewLayout> dng_metadata(const TiffReader& r, const RawInfo& info,
                                             uint32_t requested_size) {
  if (info.monochrome_linear || info.unset_marker != 2 || r.ifds.empty()) return std::nullopt;
  // The size asked for is held between 256 and 512, so a request for 100 looks for 256 and one for
  // 2000 looks for 512. A preview qualifies when its longer side is at least that and at most
  // 2560.
  const uint32_t t =
      std::clamp(requested_size, DngLimits::kPreviewMinTarget, DngLimits::kPreviewMaxTarget);
  const double a = static_cast<double>(info.visible_width) /
                   static_cast<double>(info.visible_height == 0 ? 1 : info.visible_height);
  const TiffIfd* best = nullptr;
  uint32_t best_m = 0;
  for (const TiffIfd& ifd : r.ifds) {
    if (optional_uint(r, ifd, kTagNewSubfileType) != 1u ||
        optional_uint(r, ifd, kTagPhotometric) != kPhotometricLinearRaw ||
        !ifd.has(kTagPreviewColorSpace) || optional_uint(r, ifd, kTagSamplesPerPixel) != 3u) {
      continue;
    }
    if (first_or(r, ifd, kTagPlanarConfiguration, 1) != 1 ||
        first_or(r, ifd, kTagRowInterleaveFactor, 1) > 1 ||
        first_or(r, ifd, kTagColumnInterleaveFactor, 1) > 1) {
      continue;
    }
    auto w = optional_uint(r, ifd, kTagImageWidth), h = optional_uint(r, ifd, kTagImageLength);
    if (!w || !h || *w < 64 || *h < 64) continue;
    const uint32_t m = std::max(*w, *h);
    if (m < t || m > DngLimits::kPreviewMaxSide) continue;
    const double aspect = static_cast<double>(*w) / *h;
    // The shapes must agree within 5 percent, which rules out padded or differently cropped
    // previews. Against a visible 6000 × 4000, or 1.5, a 1024 × 683 preview passes, while 1024 ×
    // 768 is off by 11 percent and is skipped.
    if (std::abs(aspect - a) / std::max(a, 0.000001) > 0.05) continue;
    const uint32_t c = first_or(r, ifd, kTagCompression, 1);
    if (c != 1 && c != 7 && c != 8 && c != 34892 && c != 52546) continue;
    if (auto format = optional_uint(r, ifd, kTagSampleFormat)) {
      if (*format == 3 ? (c != 1 && c != 8 && c != 52546) : c != 1) continue;
    }
    // Keeps the smallest image that is still large enough, as it costs the least to decode;
    // between equals the earlier IFD stays.
    if (best == nullptr || m < best_m) {
      best = &ifd;
      best_m = m;
    }
  }
  if (best == nullptr) return std::nullopt;
  // The loop accepts an IFD only with both sizes present, so these optionals hold values.
  const uint32_t w = *optional_uint(r, *best, kTagImageWidth);
  const uint32_t h = *optional_uint(r, *best, kTagImageLength);
  if (w == 0 || h == 0 || w > kMaxImageSide || h > kMaxImageSide ||
      uint64_t{w} * h > DngLimits::kPreviewMaxPixels) {
    return std::nullopt;
  }
  auto grid = dng_strips_or_tiles(r, *best, w, h, 3);
  // A broken grid in the chosen preview ends the search; the next larger candidate is not tried.
  if (!grid) return std::nullopt;
  DngPreviewLayout out;
  DngLayout& l = out.layout;
  l.width = w;
  l.height = h;
  l.samples_per_pixel = 3;
  l.bits_per_sample = first_or(r, *best, kTagBitsPerSample, 16);
  l.compression = first_or(r, *best, kTagCompression, 1);
  l.sample_format = first_or(r, *best, kTagSampleFormat, 1);
  l.predictor = first_or(r, *best, kTagPredictor, 1);
  l.tile_width = grid->tile_width;
  l.tile_height = grid->tile_height;
  l.tiles = std::move(grid->tiles);
  // Needs the width and height set above, as for the raw image. The 3 allows one white level for
  // each of the preview's samples.
  read_levels_and_tables(r, *best, l, 3);
  const auto area = active_area(r, *best, w, h);
  out.visible = Rect{area[1], area[0], area[3] - area[1], area[2] - area[0]};
  return out;
}

}  // namespace trevanoke::raw

namespace trevanoke::raw {

namespace {

// Requires input.tiff to point to a parsed TIFF reader, as does the parse function below; both
// dereference it without a test.
bool probe_dng(const ContainerInput& input) {
  return is_dng_file(*input.tiff);
}

RawResult<RawInfo> parse_dng_container(const ContainerInput& input) {
  return parse_dng(input.file, *input.tiff);
}

}  // namespace

// A const object at namespace scope has internal linkage by default, so extern is what lets other
// translation units refer to it. constinit makes sure it is initialised at compile time and is
// ready before any dynamic initialiser runs.
extern constinit const RawContainer kDngContainer{"DNG", true, probe_dng, parse_dng_container};

}  // namespace trevanoke::raw

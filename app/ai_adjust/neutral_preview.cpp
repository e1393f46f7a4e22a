/*
 * Turns a photo file into the small RGB preview, capture facts and identity used for analysis, and
 * turns such pixels into a network's input tensor. render_neutral_preview picks one of three
 * sources: a direct decode for rendered formats, the embedded preview for raw files not named as
 * DNG, and the photo engine for DNG files. The picture is then scaled, the EXIF facts are read,
 * and the identity is formed last because it contains the capture time. neutral_identity builds
 * the same identity through the same helpers without decoding the picture.
 */
#include "app/ai_adjust/neutral_preview.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "app/library/library_services.h"
#include "app/memory.h"
#include "app/raw_engine/raw_engine.h"
#include "extensions/ai_adjust/photo_identity.h"
#include "trevanoke/base/text.h"
#include "trevanoke/cull/image_measures.h"
#include "trevanoke/decode/photo_open.h"

namespace pelquora::app::ai_adjust {

namespace fs = std::filesystem;
using trevanoke::decode::ExifEntry;
using trevanoke::decode::ExifIfdKind;
using trevanoke::decode::ExifRecord;
using trevanoke::faces::RgbImage;
using trevanoke::faces::RgbView;

namespace {

bool cancelled(const trevanoke::base::CancelFlag* cancel) {
  return cancel && cancel->is_cancelled();
}

// A tag present in both directories is taken from IFD0; the Exif directory is asked only when IFD0
// lacks it.
const ExifEntry* find_tag(const ExifRecord& exif, uint16_t tag) {
  if (const ExifEntry* e = exif.find(ExifIfdKind::kIfd0, tag)) return e;
  return exif.find(ExifIfdKind::kExif, tag);
}

// The caller must have checked that sizeof(T) bytes are there. Copying instead of casting the
// pointer also allows values at unaligned addresses.
template <class T>
T load_le(const uint8_t* p) {
  T v{};
  std::memcpy(&v, p, sizeof v);  // the record's values are little-endian, as is this machine
  return v;
}

// The first element of a SHORT, LONG, RATIONAL or SRATIONAL entry.
std::optional<double> first_number(const ExifEntry& e) {
  const auto& b = e.value;
  // The cases are EXIF type codes. A value too short for its type or a zero denominator ends in
  // nullopt; a RATIONAL holding 1 and 250 gives 0.004.
  switch (e.field_type) {
    case 3:
      if (b.size() >= 2) return load_le<uint16_t>(b.data());
      break;
    case 4:
      if (b.size() >= 4) return load_le<uint32_t>(b.data());
      break;
    case 5:
      if (b.size() >= 8) {
        const uint32_t d = load_le<uint32_t>(b.data() + 4);
        if (d != 0) return static_cast<double>(load_le<uint32_t>(b.data())) / d;
      }
      break;
    case 10:
      if (b.size() >= 8) {
        const int32_t d = load_le<int32_t>(b.data() + 4);
        if (d != 0) return static_cast<double>(load_le<int32_t>(b.data())) / d;
      }
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::optional<float> positive_fact(const ExifRecord& exif, uint16_t tag) {
  const ExifEntry* e = find_tag(exif, tag);
  if (!e) return std::nullopt;
  auto v = first_number(*e);
  // Zero and negative values count as absent, so an f-number stored as 0/1 is left empty while
  // 28/10 gives 2.8.
  if (!v || !(*v > 0.0)) return std::nullopt;
  return static_cast<float>(*v);
}

std::string ascii_text(const ExifRecord& exif, uint16_t tag) {
  const ExifEntry* e = find_tag(exif, tag);
  if (!e || e->field_type != 2) return {};
  std::string s(e->value.begin(), e->value.end());
  // Trailing NULs and spaces go first, then the text is cut at the first NUL left inside: "AB\0CD"
  // becomes "AB". Entries of a type other than ASCII (2) give an empty string.
  while (!s.empty() && (s.back() == '\0' || std::isspace(static_cast<unsigned char>(s.back())))) {
    s.pop_back();
  }
  if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return s;
}

// Written with the colons and zero padding of an EXIF date, so the fallback goes through the same
// parse_capture_time as the tag's own text.
std::string capture_time_text(const trevanoke::decode::CaptureTime& t) {
  return fmt::format("{:04}:{:02}:{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

void read_file_capture_facts(const fs::path& path, AnalysisPreview& out) {
  const auto exif = trevanoke::decode::read_photo_metadata(path);
  std::optional<std::string> fallback;
  if (auto t = trevanoke::decode::read_capture_dates(path)) fallback = capture_time_text(*t);
  read_capture_facts(exif ? &*exif : nullptr, fallback, out);
}

// Name, size in bytes and capture time, with 0 for an unknown time: a 2048-byte "a.dng" without a
// date gives "a.dng:2048:0". The folder is not part of it. A name that is not valid UTF-8 is
// replaced by "photo".
std::string identity_text(const fs::path& path, uintmax_t size, std::optional<int64_t> capture) {
  std::string name = path.filename().string();
  if (name.empty() || !trevanoke::base::is_valid_utf8(name)) name = "photo";
  return fmt::format("{}:{}:{}", name, size, capture.value_or(0));
}

}  // namespace

// Must give the same text as the identity set by render_neutral_preview, so a change to the facts
// or the format has to reach both. Nullopt means the size could not be read.
std::optional<std::string> neutral_identity(const fs::path& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  AnalysisPreview facts;
  read_file_capture_facts(path, facts);
  return identity_text(path, size, facts.capture_unix);
}

RgbImage scale_to_analysis_size(RgbImage image) {
  const uint32_t m = std::max(image.width, image.height);
  // Only ever shrinks: a picture within the limit, or one whose view is invalid, is returned as it
  // came.
  if (m <= kAnalysisLongEdge || !image.view().valid()) return image;
  const float k = static_cast<float>(kAnalysisLongEdge) / static_cast<float>(m);
  const auto side = [k](uint32_t v) {
    // With a limit of 384, 6000 x 4000 has k = 0.064 and becomes 384 x 256. The floor of 1 keeps a
    // very thin picture from rounding to a side of 0.
    return std::max<uint32_t>(1, static_cast<uint32_t>(std::round(static_cast<float>(v) * k)));
  };
  return trevanoke::cull::resize_triangle(image.view(), side(image.width), side(image.height));
}

std::vector<float> encoder_input_tensor(const RgbView& image, uint32_t side) {
  static constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
  static constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};
  const std::size_t plane = std::size_t{side} * side;
  std::vector<float> out(3 * plane, 0.0f);
  // An invalid image still yields a tensor of full size, filled with zeros; side 0 yields an empty
  // one.
  if (side == 0 || !image.valid()) return out;
  // Declared outside the branch because px may point into it until the loop ends. The resize goes
  // straight to a square and does not keep the aspect ratio.
  RgbImage resized;
  std::span<const uint8_t> px = image.bytes;
  if (image.width != side || image.height != side) {
    resized = trevanoke::cull::resize_triangle(image, side, side);
    px = resized.bytes;
  }
  for (std::size_t p = 0; p < plane; ++p) {
    for (std::size_t c = 0; c < 3; ++c) {
      // Interleaved bytes become three consecutive planes. With side 224 a plane has 50176 values,
      // so the green of pixel 10 moves from byte 31 to index 50186. A red byte of 255 becomes (1 -
      // 0.485) / 0.229, about 2.25.
      out[c * plane + p] = (static_cast<float>(px[p * 3 + c]) / 255.0f - kMean[c]) / kStd[c];
    }
  }
  return out;
}

void read_capture_facts(const ExifRecord* exif, std::optional<std::string_view> fallback_text,
                        AnalysisPreview& out) {
  // Without an EXIF record only the fallback date is used, and the camera and exposure fields of
  // out keep what they held.
  std::optional<std::string> date;
  if (exif) {
    out.make = ascii_text(*exif, 271);
    out.model = ascii_text(*exif, 272);
    out.preview.iso = positive_fact(*exif, 34855);
    out.preview.exposure_time = positive_fact(*exif, 33434);
    out.preview.f_number = positive_fact(*exif, 33437);
    out.preview.focal_length = positive_fact(*exif, 37386);
    out.preview.flash = aa::FlashFact::kUnknown;
    if (const ExifEntry* e = find_tag(*exif, 37385)) {
      if (auto v = first_number(*e)) {
        // Clamped because converting a negative double to an unsigned type is undefined. Bit 0 of
        // the EXIF flash value says whether it fired: 25 is odd and means fired, 16 means not
        // fired. A missing or unreadable entry stays unknown.
        const double clamped = std::clamp(*v, 0.0, 4294967295.0);
        out.preview.flash = (static_cast<uint64_t>(clamped) & 1u) ? aa::FlashFact::kFired
                                                                  : aa::FlashFact::kNotFired;
      }
    }
    if (const ExifEntry* e = find_tag(*exif, 36867); e && e->field_type == 2) {
      date = ascii_text(*exif, 36867);
    }
  }
  std::optional<aa::CaptureTime> parsed;
  if (date) parsed = aa::parse_capture_time(*date);
  // The fallback also steps in when the tag exists but its text does not parse. If neither parses,
  // the capture time and hour are left untouched.
  if (!parsed && fallback_text) parsed = aa::parse_capture_time(*fallback_text);
  if (parsed) {
    out.capture_unix = parsed->unix_seconds;
    out.preview.capture_hour = parsed->hour_of_day;
  }
}

namespace {

// A DNG by its name: exactly the extension "dng" in any letter case.
bool has_dng_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return false;
  // Only the part after the last dot counts: "a.b.DNG" qualifies, "a.dng.xmp" does not, and a file
  // named just ".dng" does.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = name.substr(dot + 1);
  return ext.size() == 3 && std::tolower(static_cast<unsigned char>(ext[0])) == 'd' &&
         std::tolower(static_cast<unsigned char>(ext[1])) == 'n' &&
         std::tolower(static_cast<unsigned char>(ext[2])) == 'g';
}

// The embedded path: the raw file's embedded preview at the analysis size (the smallest of at
// least 384 pixels, else the largest), as the photo engine's analysis image gives it for a raw
// file; no raw metadata.
std::expected<RgbImage, std::string> embedded_analysis_preview(const fs::path& path) {
  // A missing preview and one with a zero side are treated alike, so the caller gets either a
  // picture with real dimensions or an error.
  auto image = raw_engine::embedded_preview_image(path, kAnalysisLongEdge);
  if (!image || image->width == 0 || image->height == 0) {
    return std::unexpected(
        fmt::format("no embedded preview in {}: {}", path.string(), "No embedded preview found"));
  }
  return RgbImage{image->width, image->height, std::move(image->bytes)};
}

}  // namespace

std::expected<AnalysisPreview, std::string> render_neutral_preview(
    const AppState& state, const fs::path& path, const trevanoke::base::CancelFlag* cancel,
    bool allow_embedded_fallback) {
  const std::string kCancelled = "cancelled";
  if (cancelled(cancel)) return std::unexpected(kCancelled);
  // A render's wait for memory ends with the run.
  std::optional<ImageWorkCancel> stop;
  if (cancel != nullptr) stop.emplace(*cancel);
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::unexpected(fmt::format("could not stat {}: {}", path.string(), ec.message()));
  AnalysisPreview out;
  const bool raster = trevanoke::decode::opens_as_rendered(path);
  out.preview.is_raw = !raster;
  // Starts as an error; each branch below must store a picture or return, since the value is
  // dereferenced after them without another check.
  std::expected<RgbImage, std::string> image = std::unexpected(std::string());
  std::string raw_make, raw_model;
  if (raster) {
    // Decoded directly, at the size the analysis needs.
    PhotoEntry photo;
    photo.path = path.native();
    photo.is_raw = false;
    auto decoded =
        library::photo_engine(state.services).render_analysis_image(photo, kAnalysisLongEdge);
    if (!decoded || !decoded->view().valid()) {
      return std::unexpected(fmt::format("could not decode {}: {}", path.string(),
                                         decoded ? std::string("empty image") : decoded.error()));
    }
    image = std::move(*decoded);
  } else if (!has_dng_extension(path)) {
    image = embedded_analysis_preview(path);
    if (!image) {
      // A raw file the raw layer does not read is named with its reason, as its pictures are.
      auto opened = trevanoke::decode::open_raw_photo(path);
      if (!opened) {
        return std::unexpected(
            fmt::format("could not open RAW {}: {}", path.string(), opened.error().message));
      }
      return std::unexpected(image.error());
    }
  } else {
    auto rendered = library::photo_engine(state.services)
                        .render_neutral_analysis_image(path, kAnalysisLongEdge, cancel);
    // Only this path sets the white balance fact, engine_rendered and the engine's camera names; a
    // DNG served by its embedded preview keeps the defaults.
    if (rendered && rendered->image.view().valid()) {
      image = std::move(rendered->image);
      raw_make = std::move(rendered->make);
      raw_model = std::move(rendered->model);
      out.white_balance_fixed = rendered->white_balance_fixed;
      out.engine_rendered = true;
    } else {
      const std::string engine_error =
          rendered ? fmt::format("invalid rendered buffer dimensions for {}", path.string())
                   : rendered.error();
      // Comes before the fallback because a cancelled render also lands here, and it should
      // neither start another decode nor be reported as an engine failure.
      if (cancelled(cancel)) return std::unexpected(kCancelled);
      if (!allow_embedded_fallback) return std::unexpected(engine_error);
      image = embedded_analysis_preview(path);
      if (!image) {
        // Both reasons are kept, as the preview's error alone would hide why the engine's render
        // was not used.
        return std::unexpected(
            fmt::format("could not decode DNG {} ({}; embedded preview fallback: {})",
                        path.string(), engine_error, image.error()));
      }
    }
  }
  // Applied to all sources, since an embedded preview may be larger than the analysis size.
  RgbImage scaled = scale_to_analysis_size(std::move(*image));
  out.preview.width = scaled.width;
  out.preview.height = scaled.height;
  out.preview.image = std::move(scaled.bytes);
  if (cancelled(cancel)) return std::unexpected(kCancelled);

  read_file_capture_facts(path, out);
  // The opened raw photo's names where the EXIF gives none.
  if (out.engine_rendered) {
    // EXIF names win; the engine's names fill only the empty ones, each on its own.
    if (out.make.empty()) out.make = raw_make;
    if (out.model.empty()) out.model = raw_model;
  }
  // Has to follow read_file_capture_facts, otherwise the time part would be 0 and differ from
  // neutral_identity for any photo with a date.
  out.identity = identity_text(path, size, out.capture_unix);
  return out;
}

}  // namespace pelquora::app::ai_adjust

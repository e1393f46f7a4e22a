#include <charconv>
#include <cmath>

#include "app/memory.h"
#include "app/raw_engine/raw_engine.h"
#include "trevanoke/base/text.h"
#include "trevanoke/decode/previews.h"
#include "trevanoke/decode/raster/raster_image.h"
#include "trevanoke/interop/exif_facts.h"

namespace pelquora::app::raw_engine {

namespace fs = std::filesystem;
namespace interop = trevanoke::interop;

namespace {

constexpr uint16_t kTagExposureTime = 33434, kTagFNumber = 33437, kTagIso = 34855;
constexpr uint16_t kTagDateTimeOriginal = 36867, kTagLensModel = 42036;

std::optional<double> entry_number(const interop::ExifEntries& entries, uint16_t tag) {
  const interop::ExifEntry* e = interop::find_exif_entry(entries, tag);
  return e == nullptr ? std::nullopt : interop::exif_entry_number(*e);
}

std::optional<std::string> entry_text(const interop::ExifEntries& entries, uint16_t tag) {
  const interop::ExifEntry* e = interop::find_exif_entry(entries, tag);
  return e == nullptr ? std::nullopt : trevanoke::tiff::read_tiff_ascii_entry(*e);
}

}  // namespace

uint16_t read_exif_orientation_for_recipe(const fs::path& path) {
  return interop::read_exif_orientation(path.string()).value_or(1);
}

std::optional<int64_t> capture_time_from_text(std::string_view raw) {
  const std::string_view s = trevanoke::base::trim(raw);
  if (s.size() < 19) return std::nullopt;
  auto field = [&](std::size_t from, std::size_t to) -> std::optional<int64_t> {
    // A field boundary inside a multi-byte character does not parse.
    for (std::size_t i = from; i < to; ++i)
      if (static_cast<unsigned char>(s[i]) >= 0x80) return std::nullopt;
    std::string_view f = s.substr(from, to - from);
    if (!f.empty() && f[0] == '+') f.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    if (ec != std::errc() || p != f.data() + f.size() || f.empty()) return std::nullopt;
    return v;
  };
  auto year = field(0, 4), month = field(5, 7), day = field(8, 10), hour = field(11, 13),
       minute = field(14, 16), second = field(17, 19);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Days from the civil date (proleptic Gregorian), without range checks.
  int64_t y = *year, m = *month;
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + *day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::string shutter_text(double e) {
  if (!(e > 0)) return {};
  char buf[64];
  if (e >= 0.99999997) {
    std::snprintf(buf, sizeof buf, "%.1fs", e);
  } else {
    std::snprintf(buf, sizeof buf, "1/%.0fs", std::max(1.0, std::round(1.0 / e)));
  }
  return buf;
}

namespace {}  // namespace

std::string joined_camera(std::string_view make, std::string_view model) {
  using trevanoke::base::trim;
  const std::string m(trim(model));
  const std::string maker(trim(make));
  // Most makers repeat their name in the model ("Canon" and "Canon EOS 30D", "NIKON
  // CORPORATION" and "NIKON D750"): the model alone then names the camera.
  const std::string_view first_word = std::string_view(maker).substr(0, maker.find(' '));
  if (!first_word.empty() && m.size() >= first_word.size() &&
      trevanoke::base::equals_ignore_ascii_case(std::string_view(m).substr(0, first_word.size()),
                                                first_word) &&
      (m.size() == first_word.size() || m[first_word.size()] == ' ')) {
    return m;
  }
  return std::string(trim(maker + " " + m));
}

namespace {

// The Auto white balance reads every k-th pixel of every k-th row of the photo's quick
// development, k its long side over this: it makes no render of it at a larger size.
constexpr uint32_t kWhiteBalanceMeasureEdge = 1024;

// The pixel size in a rendered file's header, from its head without decoding pixels. A JPEG
// above the pixel limit, which its decoder refuses, is listed at the size its frame header gives.
std::optional<std::pair<uint32_t, uint32_t>> header_size(const fs::path& path) {
  namespace decode = trevanoke::decode;
  auto head = decode::open_raster_head(path.string());
  if (head) return head->decoder->dimensions();
  if (head.error().kind != trevanoke::base::ErrorKind::kTooLarge) return std::nullopt;
  const auto bytes = decode::read_file_head(path.string(), decode::kRasterHeadBytes);
  if (!bytes) return std::nullopt;
  const trevanoke::base::ByteView view((*bytes)->data(), (*bytes)->size());
  if (view.size() < 3 || view[0] != 0xFF || view[1] != 0xD8) return std::nullopt;
  return decode::jpeg_frame_size(view, 0, view.size());
}

}  // namespace

PhotoFacts read_photo_facts(const RawEngine& engine, const fs::path& path, bool is_raw) {
  PhotoFacts f;
  if (auto exif = trevanoke::decode::read_photo_exif_lists(path)) {
    if (auto t = entry_text(*exif, kTagDateTimeOriginal))
      f.capture.captured_unix = capture_time_from_text(*t);
    // Without a readable DateTimeOriginal the digitized, then the modified date, so photos
    // still sort by when they were taken.
    if (!f.capture.captured_unix) {
      if (auto t = interop::exif_capture_time(*exif))
        f.capture.captured_unix = capture_time_from_text(*t);
    }
    const auto [make, model] = interop::exif_make_text(*exif);
    f.capture.camera = joined_camera(make, model);
    if (auto lens = entry_text(*exif, kTagLensModel); lens && !lens->empty())
      f.capture.lens = *lens;
    std::optional<double> iso = entry_number(*exif, kTagIso);
    std::optional<double> f_number = entry_number(*exif, kTagFNumber);
    std::optional<double> exposure = entry_number(*exif, kTagExposureTime);
    // The derived exposure facts (APEX values, the sensitivity types) where the direct entries
    // are missing.
    if (!iso || !f_number || !exposure) {
      if (auto derived = interop::raster_exposure_facts(*exif)) {
        if (!iso) iso = derived->iso;
        if (!f_number) f_number = derived->f_number;
        if (!exposure) exposure = derived->exposure_time;
      }
    }
    // A fact of 0 (a writer's filler) is one the file does not hold.
    if (iso && *iso >= 1) f.capture.iso = static_cast<float>(*iso);
    if (f_number && *f_number > 0) f.capture.aperture = static_cast<float>(*f_number);
    if (exposure && *exposure > 0) f.capture.shutter = shutter_text(*exposure);
  }
  if (is_raw) {
    f.as_shot_temperature = 5500.0f;
    auto opened = core::open_photo_metadata(engine.context, path);
    if (!opened) return f;
    std::shared_ptr<const core::OpenedPhoto> listed = std::move(*opened);
    // A raw that records no as-shot white balance starts, and is shown, at the engine's Auto
    // white balance: it is measured here as its opening measures it, which develops its sensor,
    // once the image budget has room for that.
    if (core::white_balance_unmeasured(*listed)) {
      MemoryBudget& budget = image_work_budget();
      const std::optional<EngineDecodeCost> cost =
          engine_decode_cost(path, true, kWhiteBalanceMeasureEdge);
      // Without room (above the budget and the free memory, the scan cancelled) the white
      // balance stays unmeasured; a decode above the budget at every scale runs alone.
      if (const MemoryBudget::Reserved room =
              reserve_picture_work(cost ? cost->bytes : budget.limit(), image_work_priority())) {
        listed = core::measure_listed_white_balance(std::move(listed));
      }
    }
    const core::OpenedPhoto& photo = *listed;
    f.width = photo.summary.width;
    f.height = photo.summary.height;
    f.opened_as_rendered = photo.is_rendered();
    // A raw photo turned a quarter by its orientation is shown, and listed, with its sides
    // exchanged, as its thumbnail and preview are.
    if (!f.opened_as_rendered) {
      const uint32_t o = exif_orientation_of_raw_code(photo.summary.orientation);
      if (o >= 5 && o <= 8) std::swap(f.width, f.height);
    }
    if (f.capture.camera.empty() && !photo.summary.model.empty()) {
      f.capture.camera = joined_camera(photo.summary.make, photo.summary.model);
    }
    if (f.capture.lens.empty() && !photo.summary.lens.empty()) f.capture.lens = photo.summary.lens;
    // The shot facts a container keeps outside EXIF (a CRW's records).
    const trevanoke::decode::PhotoDescription& d = photo.info;
    if (!f.capture.iso && d.iso >= 1) f.capture.iso = d.iso;
    if (!f.capture.aperture && d.f_number > 0) f.capture.aperture = d.f_number;
    if (!f.capture.shutter && d.exposure_time > 0)
      f.capture.shutter = shutter_text(d.exposure_time);
    if (!f.capture.captured_unix && d.capture_date)
      f.capture.captured_unix = capture_time_from_text(*d.capture_date);
    // A rendered image under a raw name keeps its own colours: its kelvin sliders start from the
    // nominal 5500 K and tint 0, and its white balance stays as decoded.
    if (f.opened_as_rendered) return f;
    auto start = core::default_recipe_for_photo(photo, *engine.defaults);
    if (!start) return f;
    f.start_note = start->note;
    // The recipe's numbers are saved as the shortest text that reads back to the same float, so
    // the opening's saved copy starts at these values: the listing needs no copy of its own.
    const float t = start->recipe.temperature;
    f.as_shot_temperature = t >= 1500.0f && t <= 55000.0f ? t : 5500.0f;
    if (std::isfinite(start->recipe.tint)) f.as_shot_tint = start->recipe.tint;
    return f;
  }
  f.opened_as_rendered = true;
  if (auto size = header_size(path)) {
    f.width = size->first;
    f.height = size->second;
    const uint16_t o = read_exif_orientation_for_recipe(path);
    if (o >= 5 && o <= 8) std::swap(f.width, f.height);
  }
  return f;
}

}  // namespace pelquora::app::raw_engine

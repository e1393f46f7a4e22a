#include "trevanoke/decode/photo.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "trevanoke/base/file_read.h"
#include "trevanoke/base/text.h"
#include "trevanoke/decode/partial_file.h"
#include "trevanoke/decode/previews.h"
#include "trevanoke/decode/raw_access.h"
#include "trevanoke/raw/containers/dng.h"
#include "trevanoke/raw/dispatch.h"

namespace trevanoke::decode {

SharedRawBytes empty_raw_bytes() {
  static const SharedRawBytes empty = std::make_shared<const RawBytes>();
  return empty;
}

// ---------------------------------------------------------------------------------------------
// Pixel store

std::size_t PixelStore::width() const {
  return base_view().width();
}
std::size_t PixelStore::height() const {
  return base_view().height();
}

base::ImageView3<const float> PixelStore::base_view() const {
  switch (form_.index()) {
    case 0:
      return std::get<0>(form_).view();
    case 1: {
      const auto& shared = std::get<1>(form_);
      return shared ? shared->view() : base::ImageView3<const float>();
    }
    default: {
      const auto& o = std::get<2>(form_);
      return o.buffer ? o.buffer->view() : base::ImageView3<const float>();
    }
  }
}

const std::shared_ptr<const base::Image3F>* PixelStore::shared_buffer() const {
  if (form_.index() == 1) return &std::get<1>(form_);
  if (form_.index() == 2) return &std::get<2>(form_).buffer;
  return nullptr;
}

const OverridePixels* PixelStore::overrides() const {
  return form_.index() == 2 ? &std::get<2>(form_) : nullptr;
}

base::Image3F* PixelStore::dense() {
  return form_.index() == 0 ? &std::get<0>(form_) : nullptr;
}

Rgb PixelStore::pixel_at(std::size_t index) const {
  const auto view = base_view();
  const std::size_t w = view.width();
  TREVANOKE_DASSERT(w != 0 && index < w * view.height());
  if (const OverridePixels* o = overrides()) {
    const std::size_t word = index / 64;
    const uint64_t bit = uint64_t{1} << (index % 64);
    if ((o->bits[word] & bit) != 0) {
      const std::size_t before = o->rank[word] + std::popcount(o->bits[word] & (bit - 1));
      return o->values[before];
    }
  }
  const std::size_t x = index % w, y = index / w;
  return {view.plane(0)(x, y), view.plane(1)(x, y), view.plane(2)(x, y)};
}

bool PixelStore::has_overrides_in(std::size_t start, std::size_t end) const {
  const OverridePixels* o = overrides();
  if (o == nullptr || start >= end) return false;
  for (std::size_t i = start; i < end;) {
    const std::size_t word = i / 64;
    const std::size_t bit = i % 64;
    const std::size_t span = std::min<std::size_t>(64 - bit, end - i);
    uint64_t mask = span == 64 ? ~uint64_t{0} : ((uint64_t{1} << span) - 1) << bit;
    if ((o->bits[word] & mask) != 0) return true;
    i += span;
  }
  return false;
}

std::optional<RecoveredPair> pixels_with_overrides(base::Image3F buffer, std::vector<uint64_t> bits,
                                                   std::vector<Rgb> values) {
  const std::size_t n = buffer.width() * buffer.height();
  if (bits.size() != (n + 63) / 64) return std::nullopt;
  if (n % 64 != 0 && !bits.empty() && (bits.back() >> (n % 64)) != 0) return std::nullopt;
  std::vector<uint32_t> rank(bits.size());
  uint64_t count = 0;
  for (std::size_t w = 0; w < bits.size(); ++w) {
    rank[w] = static_cast<uint32_t>(count);
    count += std::popcount(bits[w]);
  }
  if (count != values.size()) return std::nullopt;
  auto shared = std::make_shared<const base::Image3F>(std::move(buffer));
  if (values.empty()) return RecoveredPair{PixelStore(shared), PixelStore(shared)};
  OverridePixels o{shared, std::move(bits), std::move(values), std::move(rank)};
  return RecoveredPair{PixelStore(shared), PixelStore(std::move(o))};
}

// ---------------------------------------------------------------------------------------------
// Description

PhotoDescription photo_description_copy(const PhotoDescription& d) {
  // Every member is a value or a shared pointer: the member-wise copy is the deep copy.
  return d;
}

namespace {

// The camera-profile names to try. The camera-profile code owns the full rule; this gives the
// identification names first and the normalised names after them, without repeats.
std::vector<std::string> camera_name_candidates(const std::string& make, const std::string& model,
                                                const std::string& a, const std::string& b) {
  std::vector<std::string> names;
  auto add = [&](const std::string& m, const std::string& n) {
    if (m.empty() && n.empty()) return;
    std::string name = m.empty() ? n : n.empty() ? m : m + " " + n;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  add(a, b);
  add(make, model);
  return names;
}

bool is_positive_finite(float v) {
  return std::isfinite(v) && v > 0;
}

uint32_t round_u32(double v) {
  const double r = std::round(v);  // half away from zero
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

// A coordinate relative to the visible origin, 0xFFFF when absent or below the origin.
uint32_t relative_coordinate(uint32_t value, uint32_t origin) {
  if (value >= 0xFFFF || value < origin) return 0xFFFF;
  return value - origin;
}

bool fits(uint64_t start, uint64_t length, uint64_t limit) {
  return start + length <= limit;  // 32-bit inputs: no overflow in 64 bits
}

}  // namespace

std::optional<std::array<float, 4>> normalised_crop(raw::Rect reference, raw::Rect inner,
                                                    Size2 image, uint32_t x0, uint32_t y0) {
  auto relative = [&](raw::Rect r) -> std::optional<raw::Rect> {
    if (r.left >= 65535 || r.top >= 65535 || r.left < x0 || r.top < y0) return std::nullopt;
    raw::Rect out{r.left - x0, r.top - y0, r.width, r.height};
    if (out.width == 0 || out.height == 0) return std::nullopt;
    if (!fits(out.left, out.width, image.width) || !fits(out.top, out.height, image.height)) {
      return std::nullopt;
    }
    return out;
  };
  const auto r = relative(reference);
  const auto i = relative(inner);
  if (!r || !i) return std::nullopt;
  auto frac = [](double num, double den) {
    return std::clamp(static_cast<float>(num / den), 0.0f, 1.0f);
  };
  const double rl = r->left, rt = r->top, rw = r->width, rh = r->height;
  std::array<float, 4> f{frac(i->left - rl, rw), frac(i->top - rt, rh),
                         frac(i->left + double(i->width) - rl, rw),
                         frac(i->top + double(i->height) - rt, rh)};
  const float w = f[2] - f[0], h = f[3] - f[1];
  if (w < 0.01f || h < 0.01f || std::min(w, h) >= 0.99f) return std::nullopt;
  return f;
}

OpenedPhoto new_raw_photo(RawFile file) {
  const raw::RawInfo& info = file.info;
  OpenedPhoto photo;
  PhotoDescription& d = photo.description;

  // Texts.
  d.make = info.make;
  d.model = info.model;
  d.make_as_written = info.make_as_written;
  d.model_as_written = info.model_as_written;
  d.lens_name = std::string(base::trim(info.lens_model));
  d.camera_names =
      camera_name_candidates(info.make, info.model, info.canonical_make, info.canonical_model);
  d.extra_text = info.cfa_note;
  if (info.look_name) {
    if (const std::string_view style = base::trim(*info.look_name); !style.empty()) {
      d.picture_style = std::string(style);
    }
  }

  // White balance.
  std::array<float, 3> a{info.as_shot_wb[0], info.as_shot_wb[1], info.as_shot_wb[2]};
  const std::array<float, 3> dl{info.daylight_wb[0], info.daylight_wb[1], info.daylight_wb[2]};
  if (!(a[0] > 0 || a[1] > 0 || a[2] > 0)) d.white_balance_origin = WhiteBalanceOrigin::kDaylight;
  for (int c = 0; c < 3; ++c) {
    if (!(a[c] > 0)) a[c] = dl[c];
  }
  const float ga = a[1] > 0 ? a[1] : 1.0f;
  const float gd = dl[1] > 0 ? dl[1] : 1.0f;
  d.gains = {a[0] / ga, a[1] / ga, a[2] / ga};
  for (int c = 0; c < 3; ++c) d.daylight_gains[c] = std::max(dl[c] / gd, 0.001f);

  // Size.
  d.sensor_size = {info.sensor_width, info.sensor_height};
  if (info.fuji_layout != 2 && info.super_ccd_size) {
    const uint64_t w = info.super_ccd_size->first, h = info.super_ccd_size->second;
    const uint64_t side = std::min(w, h) + std::max(w, h) / 2;
    const uint64_t clamped = std::min<uint64_t>(side, std::numeric_limits<uint32_t>::max());
    d.image_size = {static_cast<uint32_t>(clamped),
                    side == 0 ? 0 : static_cast<uint32_t>(clamped - 1)};
  } else {
    d.image_size = {info.visible_width, info.visible_height};
  }
  d.xtrans = info.cfa && info.cfa->rows == 6 && info.cfa->columns == 6;

  // Crops.
  const uint32_t x0 = info.visible_left, y0 = info.visible_top;
  const uint32_t W = d.image_size.width, H = d.image_size.height;
  raw::Rect crop = info.default_crop;
  std::optional<raw::Rect> aspect;
  if (!(info.aspect_crop.left == 65535 && info.aspect_crop.top == 65535)) aspect = info.aspect_crop;
  if (!aspect && info.alternative_crop) {
    if (normalised_crop(info.alternative_crop->rect, crop, d.image_size, x0, y0)) {
      aspect = crop;
      crop = info.alternative_crop->rect;
    }
  } else if (!aspect && info.sensor_kind == 0 && base::ascii_lowercase(info.make) == "sony" &&
             crop.width >= 1 && crop.width <= W && crop.height >= 1 && crop.height <= H) {
    const float s = static_cast<float>(W) / static_cast<float>(H);
    const float k = std::fabs(4.0f / 3.0f - s) < std::fabs(1.5f - s) ? 4.0f / 3.0f : 1.5f;
    const float l = (static_cast<float>(crop.width) / static_cast<float>(crop.height)) / k;
    if (!(l >= 0.99f && l <= 1.01f)) {
      uint32_t nw, nh;
      if (l > 1) {
        nw = crop.width;
        nh = round_u32(static_cast<double>(static_cast<float>(crop.width) / k));
      } else {
        nw = round_u32(static_cast<double>(k * static_cast<float>(crop.height)));
        nh = crop.height;
      }
      if (nh <= H && nw <= W) {
        raw::Rect original = crop;
        original.left =
            crop.left < 65535 && crop.left >= x0 ? crop.left : x0 + (W - crop.width) / 2;
        original.top = crop.top < 65535 && crop.top >= y0 ? crop.top : y0 + (H - crop.height) / 2;
        auto place = [](uint32_t start, uint32_t old_size, uint32_t new_size, uint32_t origin,
                        uint32_t full) {
          const int64_t shifted = int64_t{start} - (int64_t{new_size} - int64_t{old_size}) / 2;
          const int64_t lo = origin, hi = int64_t{origin} + full - new_size;
          return static_cast<uint32_t>(std::clamp<int64_t>(std::max<int64_t>(shifted, 0), lo, hi));
        };
        raw::Rect widened{place(original.left, crop.width, nw, x0, W),
                          place(original.top, crop.height, nh, y0, H), nw, nh};
        if (normalised_crop(widened, original, d.image_size, x0, y0)) {
          aspect = original;
          crop = widened;
        }
      }
    }
  }
  d.default_crop = {crop.width, crop.height, relative_coordinate(crop.left, x0),
                    relative_coordinate(crop.top, y0)};
  if (aspect) d.aspect_crop = normalised_crop(crop, *aspect, d.image_size, x0, y0);
  if (info.override_crop) {
    const raw::Rect& o = info.override_crop->rect;
    const uint32_t left = relative_coordinate(o.left, x0), top = relative_coordinate(o.top, y0);
    if (fits(left, o.width, W) && fits(top, o.height, H))
      d.default_crop = {o.width, o.height, left, top};
  }

  // Optional values.
  if (info.fuji_exposure_shift > -100.0f) d.fujifilm_exposure_shift = info.fuji_exposure_shift;
  if (info.sensor_kind == 0) {
    for (int i = 0; i < 4; ++i) {
      const auto& t = info.wb_presets[i];
      if (is_positive_finite(t[0]) && is_positive_finite(t[1]) && is_positive_finite(t[2])) {
        d.calibration_triples[i] = CalibrationTriple{t[0], {t[1], t[2]}};
      }
    }
  }
  if (!(info.channel_scales[0] == 1.0f && info.channel_scales[1] == 1.0f &&
        info.channel_scales[2] == 1.0f)) {
    d.info_triple = info.channel_scales;
  }
  if (info.canon_levels.black || info.canon_levels.white || info.canon_levels.sample_maximum) {
    d.canon_levels =
        CanonLevelsValue{info.canon_levels.black.value_or(0), info.canon_levels.white.value_or(0),
                         info.canon_levels.sample_maximum.value_or(0)};
  }
  d.highlight_priority =
      info.highlight_priority == 1 || info.highlight_priority == 2 ? info.highlight_priority : 0;

  // Values carried as they are.
  d.info_code = static_cast<int32_t>(info.dynamic_range);
  d.info_value = info.exposure_bias;
  d.info_word = info.maker_value;
  d.matrix_code = info.color_matrix_class;
  d.lens_specification = info.lens_spec;
  d.lens_id = info.lens_code;
  d.orientation = info.flip;
  d.iso = info.iso;
  d.exposure_time = info.exposure_time;
  d.f_number = info.f_number;
  d.capture_date = info.capture_date;
  d.focal_length = info.focal_length;
  d.focal_length_35mm = info.focal_length_35mm;
  d.focus_distance = info.focus_distance;
  d.crop_multiplier = info.crop_multiplier;
  if (info.file_color_matrix) d.colour_matrix = *info.file_color_matrix;
  d.xyz_to_camera = info.xyz_to_camera;
  d.small_raw = info.small_raw_three_channel;
  d.monochrome = info.monochrome;
  d.rendered = info.rendered;
  d.matrix_origin = info.rendered ? 1 : 0;

  start_shared_state(d);

  SensorData& s = photo.sensor;
  s.identity_text_a = info.canonical_make;
  s.identity_text_b = info.canonical_model;
  s.visible_left = x0;
  s.visible_top = y0;
  s.file_default_crop = info.default_crop;
  s.file_aspect_crop = info.aspect_crop;
  s.sensor_kind = info.sensor_kind;
  s.file = std::move(file);
  return photo;
}

// ---------------------------------------------------------------------------------------------
// Opening

namespace {

// A whole-file read's error as the decoder reports it.
DecodeError read_error(const base::Error& e) {
  return {e.kind == base::ErrorKind::kTooLarge ? DecodeErrorKind::kTooLarge : DecodeErrorKind::kIo,
          e.message};
}

}  // namespace

namespace {

// A DNG's 8-bit secondary image: its transparency mask decoded whole and each sample scaled
// from its bit depth to 0..255, laid out with the sensor width as row stride. Nothing for other
// files and for a mask that cannot be decoded (the open never fails for it).
std::optional<std::vector<uint8_t>> dng_preview_8bit(const raw::RawInfo& info,
                                                     base::ByteView bytes) {
  const auto* holder = std::get_if<std::shared_ptr<const raw::DngLayout>>(&info.layout.payload);
  if (holder == nullptr || *holder == nullptr || (*holder)->mask == nullptr) return std::nullopt;
  const raw::DngLayout& mask = *(*holder)->mask;
  const raw::DngImageParams params = raw::dng_image_params(mask);
  if (params.is_float() || mask.samples_per_pixel != 1 || mask.width == 0 || mask.height == 0 ||
      mask.bits_per_sample == 0 || mask.bits_per_sample > 16) {
    return std::nullopt;
  }
  const std::size_t stride = std::max<std::size_t>(info.sensor_width, 1);
  const uint64_t samples = uint64_t{mask.width} * mask.height;
  if (samples > raw::kMaxImageSamples || uint64_t{stride} * mask.height > raw::kMaxImageSamples ||
      !raw::check_dng_data_plausible(params, bytes)) {
    return std::nullopt;
  }
  auto plane = base::Plane<uint16_t>::filled(mask.width, mask.height, 0);
  if (!plane || !raw::decode_dng_image(params, bytes, nullptr, plane->view())) return std::nullopt;
  const double top = double((uint32_t{1} << mask.bits_per_sample) - 1);
  std::vector<uint8_t> out(stride * mask.height, 0);
  const std::size_t columns = std::min<std::size_t>(mask.width, stride);
  for (std::size_t y = 0; y < mask.height; ++y) {
    const uint16_t* row = plane->view().row(y);
    for (std::size_t x = 0; x < columns; ++x) {
      const double v = std::round(double(row[x]) / top * 255.0);
      out[y * stride + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<const Gray8Image> crop_secondary_image(const std::vector<uint8_t>& buffer,
                                                       const raw::RawInfo& info) {
  const std::size_t stride = std::max<std::size_t>(info.sensor_width, 1);
  const std::size_t vw = info.visible_width, vh = info.visible_height;
  if (vw == 0 || vh == 0) return nullptr;
  auto plane = Gray8Image::create(vw, vh);
  if (!plane) return nullptr;
  std::size_t copied = 0;
  for (std::size_t y = 0; y < vh; ++y) {
    const std::size_t start = (info.visible_top + y) * stride + info.visible_left;
    if (start > buffer.size() || buffer.size() - start < vw) break;
    std::memcpy(plane->row(y), buffer.data() + start, vw);
    copied += vw;
  }
  if (copied != vw * vh) return nullptr;
  return std::make_shared<const Gray8Image>(std::move(*plane));
}

void start_shared_state(PhotoDescription& d) {
  d.lens_profile_matches = {std::make_shared<const std::vector<std::string>>(),
                            std::make_shared<const std::vector<std::string>>()};
  d.lazy_state = std::make_shared<SetOnce<LazyValue>>();
}

DecodeResult<OpenedPhoto> open_raw_photo_bytes(SharedRawBytes bytes) {
  const base::ByteView view = bytes->view();
  TREVANOKE_ASSIGN_OR_RETURN(raw::RawInfo info, parse_raw_info(view));
  std::optional<std::vector<uint8_t>> secondary = dng_preview_8bit(info, view);
  OpenedPhoto photo = new_raw_photo(RawFile{std::move(info), std::move(bytes)});
  if (secondary) {
    photo.description.dng_secondary_image =
        crop_secondary_image(*secondary, photo.sensor.file.info);
  }
  return photo;
}

namespace {

// An open raw file and the buffer of its length that holds what was read of it; the buffer
// borrows the file's descriptor, so it goes first.
struct RangedFile {
  base::RegularFile file;
  // The file's state when it was opened, to tell a file changed during the read.
  struct stat opened {};
  std::optional<PartialRawFile> buffer;
  // The length is the one the buffer is made for, so that a file cut between its opening and
  // this look at it is still told as changed.
  explicit RangedFile(base::RegularFile f) : file(std::move(f)) {
    ::fstat(file.fd(), &opened);
    opened.st_size = static_cast<off_t>(file.size());
  }
  RangedFile(const RangedFile&) = delete;
  RangedFile& operator=(const RangedFile&) = delete;
  ~RangedFile() { buffer.reset(); }
};

DecodeError too_large(std::string_view why) {
  return {DecodeErrorKind::kTooLarge, fmt::format("The file is too large to open: {}", why)};
}

// The file opened with a buffer of its length holding its head (its first bytes, its last ones
// and the metadata the planner asks for); `head_read` tells whether the planner was satisfied.
// The open's error, or kTooLarge when no buffer of the file's length can be had.
DecodeResult<std::unique_ptr<RangedFile>> read_head(const std::filesystem::path& path,
                                                    bool& head_read) {
  auto file = base::open_regular_file(path, base::kAnyFileSize);
  if (!file) return std::unexpected(read_error(file.error()));
  auto ranged = std::make_unique<RangedFile>(std::move(*file));
  ranged->buffer = PartialRawFile::create(ranged->file.fd(), ranged->file.size());
  if (!ranged->buffer) return std::unexpected(too_large("no buffer of its length could be had"));
  head_read = load_raw_head(*ranged->buffer);
  return ranged;
}

// The sensor data a parser may look into to tell its coding (an ARW6 tile table at the start of
// the strip), read with the head when the rest of the data is left in the file.
constexpr uint64_t kCodingProbeBytes = uint64_t{64} << 10;

// What the ranged read loads beside the head: the declared sensor data and the previews, within
// RawReadLimits; the reason when the file's family or its sensor's declarations are beyond them.
// A preview above the limits is left unread (the preview readers pass it over), so the file's
// other previews and its sensor data still read.
DecodeResult<std::vector<std::pair<uint64_t, uint64_t>>> declared_ranges(base::ByteView head,
                                                                         const raw::RawInfo& info) {
  if (auto checked = raw::check_declared_sensor_data(head, info); !checked) {
    return std::unexpected(map_raw_error(checked.error()));
  }
  std::optional<std::vector<raw::StripRange>> sensor = raw::sensor_data_ranges(info);
  if (!sensor) {
    return std::unexpected(
        too_large(fmt::format("the decoder of {} files reads more than its header declares",
                              raw::container_kind_name(info.layout.kind()))));
  }
  const uint64_t pixels = uint64_t{info.sensor_width} * info.sensor_height;
  const uint64_t allowed =
      std::min(RawReadLimits::kMaxWholeFile,
               pixels * RawReadLimits::kMaxSensorBytesPerPixel + RawReadLimits::kSensorSlackBytes);
  std::vector<std::pair<uint64_t, uint64_t>> out;
  out.reserve(sensor->size() + info.previews.size());
  for (const raw::StripRange& r : *sensor) out.emplace_back(r.offset, r.length);
  // Overlapping and repeated ranges are read once, so they count once.
  if (raw::distinct_byte_count(out) > allowed) {
    return std::unexpected(too_large("its header declares more sensor data than its sensor holds"));
  }
  // Sensor data that decodes band by band is left in the file, to be read as the bands need it:
  // a DNG's tiles (its transparency mask, decoded whole at the opening, is read now), a NEF's or
  // an ARW's strips but their first bytes, which the parse of the read looks into again.
  if (raw::banded_decode_reads_the_file(info)) {
    const auto* dng = std::get_if<std::shared_ptr<const raw::DngLayout>>(&info.layout.payload);
    if (dng == nullptr && !out.empty()) {
      out.resize(1);
      out[0].second = std::min(out[0].second, kCodingProbeBytes);
    } else {
      out.clear();
    }
    if (dng != nullptr && *dng != nullptr && (*dng)->mask != nullptr) {
      const auto mask = raw::sensor_data_ranges(info);
      const std::size_t image_tiles =
          mask->size() - std::min(mask->size(), (*dng)->mask->tiles.size());
      for (std::size_t i = image_tiles; i < mask->size(); ++i) {
        out.emplace_back((*mask)[i].offset, (*mask)[i].length);
      }
    }
  }
  uint64_t previews = 0;
  for (const raw::EmbeddedPreview& p : info.previews) {
    if (!preview_within_limits(p) || p.length > RawReadLimits::kMaxPreviewBytes - previews) {
      continue;
    }
    previews += p.length;
    out.emplace_back(p.offset, p.length);
  }
  return out;
}

// Whether the file still has the length and the modified and change times it had when it was
// opened (a write that gave the modified time back still moved the change time).
bool unchanged_since_open(const base::RegularFile& file, const struct stat& opened) {
  struct stat now {};
  return ::fstat(file.fd(), &now) == 0 && now.st_size == opened.st_size &&
         now.st_mtim.tv_sec == opened.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == opened.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == opened.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == opened.st_ctim.tv_nsec && now.st_ino == opened.st_ino;
}

DecodeError changed_while_read() {
  return {DecodeErrorKind::kIo, "The file changed while it was read"};
}

// Whether the previews lie where the head said they do (a preview's size, which some parsers
// read from the preview's own frame, is known only once its bytes are read).
bool same_places(const std::vector<raw::EmbeddedPreview>& a,
                 const std::vector<raw::EmbeddedPreview>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.offset == y.offset && x.length == y.length;
  });
}

// Reads out.size() bytes from `offset`; false on a read error or an end of file before them.
bool read_exact_at(int fd, std::span<uint8_t> out, uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// open_raw_photo_bytes with `digest` run beside it: the digest runs byte after byte, so it goes
// beside the parse rather than before it (on this thread after it when no thread can be had).
// The digest is done whatever the parse gives.
DecodeResult<OpenedPhoto> parse_beside_digest(SharedRawBytes bytes,
                                              const std::function<void()>& digest) {
  std::future<void> beside;
  try {
    beside = std::async(std::launch::async, digest);
  } catch (const std::system_error&) {
  }
  auto photo = open_raw_photo_bytes(std::move(bytes));
  if (beside.valid()) {
    beside.get();
  } else {
    digest();
  }
  return photo;
}

DecodeResult<OpenedPhoto> open_ranges(std::unique_ptr<RangedFile> ranged, bool head_read) {
  PartialRawFile& buffer = *ranged->buffer;
  if (!head_read) {
    if (!unchanged_since_open(ranged->file, ranged->opened)) {
      return std::unexpected(changed_while_read());
    }
    return std::unexpected(too_large("its metadata could not be read from its head"));
  }
  TREVANOKE_ASSIGN_OR_RETURN(const raw::RawInfo head_info, parse_raw_info(buffer.bytes()));
  TREVANOKE_ASSIGN_OR_RETURN(auto ranges, declared_ranges(buffer.bytes(), head_info));
  if (!buffer.read_ranges(std::move(ranges))) {
    if (!unchanged_since_open(ranged->file, ranged->opened)) {
      return std::unexpected(changed_while_read());
    }
    return decode_fail(DecodeErrorKind::kIo, "Could not read the file");
  }
  std::shared_ptr<const RangedFile> owner = std::move(ranged);
  const base::ByteView view = owner->buffer->bytes();
  RawBytes::Reader reader;
  if (raw::banded_decode_reads_the_file(head_info)) {
    reader = [owner](uint64_t offset, std::span<uint8_t> out) -> raw::RawStatus {
      if (!read_exact_at(owner->file.fd(), out, offset) ||
          !unchanged_since_open(owner->file, owner->opened)) {
        return raw::corrupt("the file changed or could not be read while it was decoded");
      }
      return {};
    };
  }
  // The fingerprint digests what was read: the head, the metadata, the sensor data and the
  // previews, never the rest of the file (nor the sensor data left in it, read as its bands need
  // it).
  std::optional<FileFingerprint> fingerprint;
  TREVANOKE_ASSIGN_OR_RETURN(
      OpenedPhoto photo,
      parse_beside_digest(std::make_shared<const RawBytes>(owner, view, std::move(reader)), [&] {
        auto f = ranges_fingerprint(owner->opened, view, owner->buffer->loaded());
        if (f) fingerprint = std::move(*f);
      }));
  // The parse over the loaded data must find the data where the head said it was.
  if (!unchanged_since_open(owner->file, owner->opened)) {
    return std::unexpected(changed_while_read());
  }
  if (raw::sensor_data_ranges(photo.sensor.file.info) != raw::sensor_data_ranges(head_info) ||
      !same_places(photo.sensor.file.info.previews, head_info.previews)) {
    return std::unexpected(too_large("its header reads differently once its data is read"));
  }
  photo.sensor.file.fingerprint = std::move(fingerprint);
  return photo;
}

}  // namespace

DecodeResult<OpenedPhoto> open_raw_photo_ranges(const std::filesystem::path& path) {
  bool head_read = false;
  TREVANOKE_ASSIGN_OR_RETURN(std::unique_ptr<RangedFile> ranged, read_head(path, head_read));
  return open_ranges(std::move(ranged), head_read);
}

DecodeResult<FileFingerprint> raw_file_fingerprint(const std::filesystem::path& path) {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (!ec && size <= RawReadLimits::kPreferRangesAbove) {
    auto whole = file_fingerprint(path);
    if (!whole) return std::unexpected(read_error(whole.error()));
    return std::move(*whole);
  }
  TREVANOKE_ASSIGN_OR_RETURN(OpenedPhoto ranged, open_raw_photo_ranges(path));
  if (!ranged.sensor.file.fingerprint) {
    return decode_fail(DecodeErrorKind::kIo, "Could not read the file");
  }
  return std::move(*ranged.sensor.file.fingerprint);
}

DecodeResult<OpenedPhoto> open_raw_photo_head(const std::filesystem::path& path) {
  bool head_read = false;
  TREVANOKE_ASSIGN_OR_RETURN(std::unique_ptr<RangedFile> ranged, read_head(path, head_read));
  if (!head_read) {
    if (!unchanged_since_open(ranged->file, ranged->opened)) {
      return std::unexpected(changed_while_read());
    }
    return std::unexpected(too_large("its metadata could not be read from its head"));
  }
  TREVANOKE_ASSIGN_OR_RETURN(raw::RawInfo info, parse_raw_info(ranged->buffer->bytes()));
  return new_raw_photo(RawFile{std::move(info), empty_raw_bytes()});
}

DecodeResult<OpenedPhoto> open_raw_photo(const std::filesystem::path& path) {
  // The head alone tells a file no raw family takes, whatever its length.
  bool head_read = false;
  TREVANOKE_ASSIGN_OR_RETURN(std::unique_ptr<RangedFile> ranged, read_head(path, head_read));
  if (head_read && !raw::head_names_a_raw(ranged->buffer->bytes())) {
    return std::unexpected(map_raw_error(raw::RawError::not_raw()));
  }
  // Read where its header points, never whole: its answer, or the reason it cannot be read so,
  // stands.
  if (ranged->file.size() > RawReadLimits::kPreferRangesAbove) {
    return open_ranges(std::move(ranged), head_read);
  }
  ranged->buffer.reset();
  auto read = read_file_unhashed(ranged->file, RawReadLimits::kMaxWholeFile);
  if (!read) return std::unexpected(read_error(read.error()));
  const std::shared_ptr<std::vector<uint8_t>> bytes = read->bytes;
  auto photo = parse_beside_digest(
      std::make_shared<const RawBytes>(std::shared_ptr<const void>(bytes),
                                       base::ByteView(bytes->data(), bytes->size())),
      [&] { read->fingerprint.content_hash = content_digest(*bytes); });
  if (!photo) return photo;
  photo->sensor.file.fingerprint = std::move(read->fingerprint);
  return photo;
}

}  // namespace trevanoke::decode

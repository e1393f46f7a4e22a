#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "app/memory.h"
#include "app/raw_engine/raw_engine.h"
#include "trevanoke/base/pool.h"
#include "trevanoke/core/view_render.h"
#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/partial_file.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/decode/preview_jpeg.h"
#include "trevanoke/decode/previews.h"
#include "trevanoke/decode/raster/decoded_image.h"
#include "trevanoke/decode/raster/pixel_decoder.h"
#include "trevanoke/decode/raster/raster_image.h"
#include "trevanoke/decode/raster/raster_preview.h"
#include "trevanoke/decode/raster/sniff.h"
#include "trevanoke/decode/rendered_open.h"
#include "trevanoke/export/jpeg_bands.h"
#include "trevanoke/raw/dispatch.h"

namespace pelquora::app::raw_engine {

namespace fs = std::filesystem;
namespace decode = trevanoke::decode;

// ---- RGBA, RGB and JPEG ----

std::expected<RgbImage, std::string> rgba_to_rgb(uint32_t width, uint32_t height,
                                                 const std::vector<uint8_t>& rgba) {
  const unsigned __int128 need = static_cast<unsigned __int128>(width) * height * 3;
  const std::size_t groups = rgba.size() / 4;
  if (need > static_cast<unsigned __int128>(groups) * 3) {
    return std::unexpected(std::string(kInvalidRgba));
  }
  RgbImage out;
  out.width = width;
  out.height = height;
  out.bytes.resize(static_cast<std::size_t>(need));
  trevanoke::core::rgba8_to_rgb8(rgba, out.bytes);
  return out;
}

std::expected<JpegBytes, std::string> encode_rgb_jpeg(const RgbImage& image, int quality,
                                                      std::size_t reserve) {
  if (image.width == 0 || image.height == 0 ||
      image.bytes.size() < static_cast<std::size_t>(image.width) * image.height * 3) {
    return std::unexpected(std::string("cannot encode an empty image"));
  }
  trevanoke::exports::JpegEncodeSettings settings;
  settings.quality = quality;
  auto bytes = trevanoke::exports::encode_jpeg_banded(image.bytes, image.width, image.height,
                                                      settings, reserve);
  if (!bytes) return std::unexpected("JPEG encoding failed: " + bytes.error().message);
  return std::move(*bytes);
}

std::expected<JpegBytes, std::string> encode_preview_jpeg(uint32_t width, uint32_t height,
                                                          const std::vector<uint8_t>& rgba,
                                                          int quality) {
  auto rgb = rgba_to_rgb(width, height, rgba);
  if (!rgb) return std::unexpected(rgb.error());
  return encode_rgb_jpeg(*rgb, quality, 98'304);
}

// ---- Scaling and orientation ----

namespace {

// The taps of a triangle filter from n source samples to m, widened by the ratio when reducing:
// output i sums weights[offset[i] + k] × sample[first[i] + k] for k below count[i].
struct Taps {
  std::vector<std::size_t> first, offset, count;
  std::vector<float> weights;
};

Taps triangle_taps(std::size_t n, std::size_t m) {
  Taps taps;
  taps.first.resize(m);
  taps.offset.resize(m);
  taps.count.resize(m);
  const double ratio = static_cast<double>(n) / m;
  const double support = std::max(1.0, ratio);
  std::vector<double> raw;
  for (std::size_t i = 0; i < m; ++i) {
    const double centre = (i + 0.5) * ratio;
    const auto lo = static_cast<std::ptrdiff_t>(std::floor(centre - support));
    const auto hi = static_cast<std::ptrdiff_t>(std::ceil(centre + support));
    const std::size_t first = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, lo));
    const std::size_t last = static_cast<std::size_t>(std::min<std::ptrdiff_t>(hi, n));
    raw.clear();
    double sum = 0;
    for (std::size_t k = first; k < last; ++k) {
      // Each weight is first held as a float, as the filter applies it, then normalised.
      const double w = std::max(0.0, 1.0 - std::fabs((k + 0.5 - centre) / support));
      raw.push_back(static_cast<float>(w));
      sum += w;
    }
    taps.first[i] = first;
    if (sum <= 0) {
      taps.first[i] = std::min(n - 1, static_cast<std::size_t>(centre));
      raw.assign(1, 1.0f);
      sum = 1;
    }
    taps.offset[i] = taps.weights.size();
    taps.count[i] = raw.size();
    for (double w : raw) taps.weights.push_back(static_cast<float>(w / sum));
  }
  return taps;
}

// Four lanes of single-precision floats, each operation done lane by lane exactly as on one
// float (no fused multiply-add), so the sums below are the scalar filter's to the last bit.
typedef float Lanes __attribute__((vector_size(16)));
typedef int32_t IntLanes __attribute__((vector_size(16)));

// std::lround clamped to 0..255, lane by lane: the whole part of the clamped value, and one more
// when its fraction (exact below 256) is a half or above.
IntLanes rounded_u8(Lanes v) {
  const Lanes zero = {0, 0, 0, 0}, top = {255, 255, 255, 255}, half = {0.5f, 0.5f, 0.5f, 0.5f};
  v = v > zero ? v : zero;
  v = v < top ? v : top;
  const IntLanes whole = __builtin_convertvector(v, IntLanes);
  // A true comparison is -1 in every bit of its lane.
  return whole - (v - __builtin_convertvector(whole, Lanes) >= half);
}

}  // namespace

RgbImage scale_to_long_edge(const RgbImage& image, uint32_t long_edge) {
  const uint32_t w = image.width, h = image.height;
  const uint32_t long_side = std::max(w, h);
  if (long_edge == 0 || long_edge >= long_side || w == 0 || h == 0) return image;
  const double s = static_cast<double>(long_edge) / long_side;
  const auto W = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(w * s)));
  const auto H = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(h * s)));
  return scale_rgb_image(image, W, H);
}

RgbImage scale_rgb_image(const RgbImage& image, uint32_t W, uint32_t H) {
  const uint32_t w = image.width, h = image.height;
  if (w == 0 || h == 0 || W == 0 || H == 0) return image;
  const Taps xs = triangle_taps(w, W), ys = triangle_taps(h, H);
  // Horizontal pass into floats (a pixel's three samples and an unused lane), then vertical;
  // every sum adds its taps in order, starting from zero. Each row of either pass reads only
  // its own taps, so bands of rows are made on the pool.
  constexpr uint32_t kBand = 32;  // rows a task makes
  std::vector<Lanes> mid(std::size_t{W} * h);
  (void)trevanoke::base::parallel_for((h + kBand - 1) / kBand, [&](std::size_t band) {
    std::vector<Lanes> source(w);
    const auto end = static_cast<uint32_t>(std::min<std::size_t>(h, (band + 1) * kBand));
    for (auto y = static_cast<uint32_t>(band * kBand); y < end; ++y) {
      const uint8_t* row = &image.bytes[static_cast<std::size_t>(y) * w * 3];
      for (uint32_t x = 0; x < w; ++x) {
        source[x] = Lanes{static_cast<float>(row[3 * x]), static_cast<float>(row[3 * x + 1]),
                          static_cast<float>(row[3 * x + 2]), 0.0f};
      }
      Lanes* out = &mid[std::size_t{y} * W];
      for (uint32_t x = 0; x < W; ++x) {
        const float* weight = &xs.weights[xs.offset[x]];
        const Lanes* px = &source[xs.first[x]];
        Lanes acc = {0, 0, 0, 0};
        for (std::size_t k = 0; k < xs.count[x]; ++k) acc += weight[k] * px[k];
        out[x] = acc;
      }
    }
  });
  RgbImage out;
  out.width = W;
  out.height = H;
  out.bytes.resize(std::size_t{W} * H * 3);
  (void)trevanoke::base::parallel_for((H + kBand - 1) / kBand, [&](std::size_t band) {
    std::vector<Lanes> acc(W);
    const auto end = static_cast<uint32_t>(std::min<std::size_t>(H, (band + 1) * kBand));
    for (auto y = static_cast<uint32_t>(band * kBand); y < end; ++y) {
      std::fill(acc.begin(), acc.end(), Lanes{0, 0, 0, 0});
      for (std::size_t k = 0; k < ys.count[y]; ++k) {
        const float weight = ys.weights[ys.offset[y] + k];
        const Lanes* src = &mid[(ys.first[y] + k) * W];
        for (uint32_t x = 0; x < W; ++x) acc[x] += weight * src[x];
      }
      uint8_t* dst = &out.bytes[std::size_t{y} * W * 3];
      for (uint32_t x = 0; x < W; ++x) {
        const IntLanes v = rounded_u8(acc[x]);
        for (int c = 0; c < 3; ++c) dst[3 * x + c] = static_cast<uint8_t>(v[c]);
      }
    }
  });
  return out;
}

RgbImage apply_exif_orientation(const RgbImage& image, uint32_t orientation) {
  if (orientation < 2 || orientation > 8 || image.width == 0 || image.height == 0) return image;
  // The raster decoders' eight orientation transforms, on the image's bytes as one plane of
  // three samples a pixel.
  const std::size_t row = std::size_t{image.width} * 3;
  auto plane = trevanoke::base::Plane<uint8_t>::create(row, image.height);
  if (!plane) return image;
  for (uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(plane->row(y), image.bytes.data() + y * row, row);
  }
  auto turned = decode::orient_plane(*plane, 3, decode::orientation_from_exif(orientation));
  if (!turned) return image;
  RgbImage out;
  out.width = static_cast<uint32_t>(turned->width() / 3);
  out.height = static_cast<uint32_t>(turned->height());
  out.bytes.resize(image.bytes.size());
  const std::size_t out_row = std::size_t{out.width} * 3;
  for (uint32_t y = 0; y < out.height; ++y) {
    std::memcpy(out.bytes.data() + y * out_row, turned->row(y), out_row);
  }
  return out;
}

uint32_t exif_orientation_of_raw_code(uint32_t code) {
  switch (code) {
    case 1:
      return 2;
    case 2:
      return 4;
    case 3:
      return 3;
    case 4:
      return 5;
    case 5:
      return 8;
    case 6:
      return 6;
    case 7:
      return 7;
    default:
      return 1;
  }
}

uint32_t jpeg_exif_orientation(std::span<const uint8_t> b, uint32_t pw, uint32_t ph, uint32_t rw,
                               uint32_t rh, uint32_t raw_code) {
  const uint32_t fallback = exif_orientation_of_raw_code(raw_code);
  auto fallback_rule = [&] {
    if (raw_code >= 4 && raw_code <= 7 && pw && ph && rw && rh && ((pw < ph) != (rw < rh)))
      return 1u;
    return fallback;
  };
  if (b.size() < 6 || b[0] != 0xFF || b[1] != 0xD8) return fallback_rule();
  const auto own = decode::jpeg_own_orientation(trevanoke::base::ByteView(b.data(), b.size()));
  if (own && *own >= 2) return *own;
  return fallback_rule();
}

// ---- The fast paths ----

uint64_t scaling_bytes(uint64_t width, uint64_t height, uint32_t long_edge) {
  const uint64_t long_side = std::max(width, height);
  const uint64_t edge = long_edge == 0 ? long_side : std::min<uint64_t>(long_edge, long_side);
  // The horizontal pass (four floats a pixel, a row of the result for every row of the image),
  // the result, and the two copies the orientation makes of it.
  return edge * height * 16 + edge * edge * 3 * 3;
}

namespace {

// Three floats a pixel: the working image of a decode.
constexpr uint64_t kWorkingImageBytes = 12;

// The bytes of a raw file its decode reads, at most (decode::open_raw_photo): a file up to the
// size from which its data is read where its header points is read whole; a larger one only
// there (its sensor data, at most what its sensor holds, and its previews), or not at all.
uint64_t raw_read_bytes(uint64_t file_bytes, const decode::PartialRaw& raw) {
  using Limits = decode::RawReadLimits;
  if (file_bytes <= Limits::kPreferRangesAbove) return file_bytes;
  const trevanoke::raw::RawInfo& info = raw.info;
  // A raw whose sensor data decodes band by band (a NEF's or an ARW's strips, a DNG's tiles) is
  // read only where its header and previews are: its data is read as its bands need it.
  if (trevanoke::raw::banded_decode_reads_the_file(info)) {
    uint64_t previews = 0;
    for (const trevanoke::raw::EmbeddedPreview& p : info.previews) previews += p.length;
    return std::min(file_bytes,
                    Limits::kSensorSlackBytes + std::min(previews, Limits::kMaxPreviewBytes));
  }
  auto sensor = trevanoke::raw::sensor_data_ranges(info);
  if (!sensor) return 0;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const trevanoke::raw::StripRange& r : *sensor) ranges.emplace_back(r.offset, r.length);
  const uint64_t pixels = uint64_t{info.sensor_width} * info.sensor_height;
  const uint64_t declared =
      std::min(trevanoke::raw::distinct_byte_count(ranges),
               pixels * Limits::kMaxSensorBytesPerPixel + Limits::kSensorSlackBytes);
  return std::min(file_bytes, declared + Limits::kMaxPreviewBytes);
}

}  // namespace

uint64_t view_render_bytes(uint32_t long_edge) {
  // The render's planes at the output's size (its stage caches and pyramid, some five working
  // images, as measured with previews of 24-megapixel photos), its 8-bit copy and the encoder's
  // rows, for an output of 4:3; a long edge of 0 is taken as the largest preview.
  const uint64_t edge = long_edge == 0 ? 3200 : long_edge;
  const uint64_t pixels = edge * edge * 3 / 4;
  return pixels * (5 * kWorkingImageBytes + 3 + 4);
}

MemoryBudget::Reserved reserve_picture_work(uint64_t bytes, MemoryBudget::Priority priority,
                                            const trevanoke::base::CancelFlag* cancel) {
  return image_work_budget().reserve_alone(bytes, priority, cancel);
}

std::optional<EngineDecodeCost> engine_decode_cost(
    const fs::path& path, bool is_raw, uint32_t long_edge, bool full,
    const std::optional<trevanoke::raw::Rect>& area) {
  std::error_code ec;
  const uint64_t file_bytes = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  EngineDecodeCost cost;
  if (is_raw) {
    const auto raw = decode::open_partial_raw(path);
    if (!raw) {
      // A raw above the size read whole is opened only where its head points, so one whose head
      // the engine refuses (a sensor larger than any camera's, metadata past its head) is refused
      // by its opening before it holds anything: it asks for no room, and its answer never waits
      // for the whole budget. Any other is weighed as unknown.
      if (file_bytes > decode::RawReadLimits::kPreferRangesAbove &&
          !decode::open_raw_photo_head(path)) {
        return cost;
      }
      return std::nullopt;
    }
    cost.width = std::max(raw->info.sensor_width, raw->info.visible_width);
    cost.height = std::max(raw->info.sensor_height, raw->info.visible_height);
    const uint64_t pixels = uint64_t{cost.width} * cost.height;
    const auto part = area ? decode::developed_area(raw->info, *area) : std::nullopt;
    if (part) {
      // A part of the sensor developed alone (decode_photo's area), at the scale of the whole.
      trevanoke::raw::RawInfo info = raw->info;
      const double longest = std::max(info.visible_width, info.visible_height);
      decode::narrow_visible_area(info, *part);
      const uint64_t shown = uint64_t{part->width} * part->height;
      // The samples: the part's rows alone where they are decoded in bands from the file, else
      // the whole sensor's, decoded before the part is developed (a raw that is not a DNG with
      // the whole visible area its file gives).
      const bool in_bands = file_bytes > decode::RawReadLimits::kPreferRangesAbove &&
                            trevanoke::raw::banded_decode_levels(info).has_value();
      const uint64_t samples = in_bands ? uint64_t{cost.width} * part->height : pixels;
      cost.width = part->width;
      cost.height = part->height;
      if (full) {
        cost.kept = shown * kWorkingImageBytes * 2;
        cost.bytes =
            raw_read_bytes(file_bytes, *raw) + samples * 2 + shown * kWorkingImageBytes + cost.kept;
      } else {
        const uint32_t edge = static_cast<uint32_t>(
            std::ceil(long_edge * static_cast<double>(std::max(part->width, part->height)) /
                      std::max(1.0, longest)));
        const uint32_t factor = std::max<uint32_t>(2, decode::reduction_for_long_edge(info, edge));
        const auto [w, h] = decode::reduced_development_size(info, factor, edge);
        cost.kept = w * h * kWorkingImageBytes * 2;
        cost.bytes = raw_read_bytes(file_bytes, *raw) +
                     decode::reduced_development_bytes(info, factor) + cost.kept;
      }
      return cost;
    }
    if (full) {
      // The full decode's working image, developed beside another of the sensor's and kept
      // with its highlight-recovered companion; the sensor's samples, at most 16 bits each, and
      // the file as its decode reads it.
      cost.kept = pixels * kWorkingImageBytes * 2;
      cost.bytes =
          raw_read_bytes(file_bytes, *raw) + pixels * 2 + pixels * kWorkingImageBytes + cost.kept;
    } else {
      // The reduced decode at the factor for the long edge: its binned image made from bands of
      // the samples (or from the whole decode's samples where the decoder does not stream them)
      // as the file is read, and the image it ends with (the binned one, or that brought up to
      // the long edge) kept with its highlight-recovered companion.
      const uint32_t factor =
          std::max<uint32_t>(2, decode::reduction_for_long_edge(raw->info, long_edge));
      const auto [w, h] = decode::reduced_development_size(raw->info, factor, long_edge);
      cost.kept = w * h * kWorkingImageBytes * 2;
      cost.bytes = raw_read_bytes(file_bytes, *raw) +
                   decode::reduced_development_bytes(raw->info, factor) + cost.kept;
    }
  } else {
    auto open = decode::rendered_open_cost(path, long_edge);
    if (!open) return std::nullopt;
    cost.width = open->width;
    cost.height = open->height;
    const auto [w, h] = decode::reduced_size(open->width, open->height, open->factor);
    cost.kept = uint64_t{w} * h * kWorkingImageBytes * (open->hdr_light ? 2 : 1);
    cost.bytes = open->bytes;
  }
  return cost;
}

namespace {

// A JPEG stream decoded with the largest DCT reduction that still covers the long edge, scaled to
// it and turned by orientation(frame width, frame height), once the image budget has room for
// what the stream, the decode and the scaling hold; a frame above `max_pixels` is not decoded.
template <class Orientation>
std::optional<RgbImage> jpeg_image_for(std::span<const uint8_t> bytes, uint32_t long_edge,
                                       uint64_t max_pixels, const Orientation& orientation) {
  const trevanoke::base::ByteView view(bytes.data(), bytes.size());
  const auto frame = decode::jpeg_frame_size(view, 0, bytes.size());
  const uint32_t reduction =
      frame ? decode::preview_reduction_for_long_edge(frame->first, frame->second, long_edge) : 1;
  const auto cost = decode::preview_jpeg_decode_cost(view, reduction);
  if (!cost) return std::nullopt;
  // Refused room (above the budget and the free memory, a cancel): no fast image, and the
  // caller's render says why.
  const MemoryBudget::Reserved reservation = reserve_picture_work(
      bytes.size() + cost->bytes + scaling_bytes(cost->width, cost->height, long_edge),
      image_work_priority());
  if (!reservation) return std::nullopt;
  auto decoded = decode::decode_preview_jpeg_interleaved(view, reduction, max_pixels);
  if (!decoded || decoded->width == 0 || decoded->height == 0) return std::nullopt;
  const RgbImage image{decoded->width, decoded->height, std::move(decoded->rgb)};
  const uint32_t turn =
      orientation(frame ? frame->first : image.width, frame ? frame->second : image.height);
  return apply_exif_orientation(scale_to_long_edge(image, long_edge), turn);
}

}  // namespace

std::optional<RgbImage> embedded_preview_image(const fs::path& path, uint32_t long_edge) {
  auto raw = decode::open_partial_raw(path);
  if (!raw) return std::nullopt;
  auto* file = &*raw->file;
  const trevanoke::raw::RawInfo* info = &raw->info;
  auto span = decode::pick_preview_for_size(info->previews, file->bytes(), long_edge);
  if (!span) span = decode::pick_largest_preview(info->previews, file->bytes());
  if (!span) return std::nullopt;
  // Read once where the partial read puts it, and decoded from there.
  const auto bytes = decode::read_preview_bytes(*file, *span);
  if (!bytes || decode::is_jxl_stream(bytes->view())) return std::nullopt;
  const std::span<const uint8_t> view(bytes->view().data(), bytes->view().size());
  return jpeg_image_for(view, long_edge, decode::kMaxPreviewPixels, [&](uint32_t pw, uint32_t ph) {
    return jpeg_exif_orientation(view, pw, ph, info->visible_width, info->visible_height,
                                 info->flip);
  });
}

std::optional<RgbImage> rendered_fast_image(const fs::path& path, uint32_t long_edge) {
  // A JPEG is read as its decode at the reduction for the long edge reads it, up to the size
  // the raster decoders read.
  if (auto bytes = decode::read_jpeg_for_long_edge(path, long_edge)) {
    const uint16_t orientation = read_exif_orientation_for_recipe(path);
    return jpeg_image_for(**bytes, long_edge, decode::RasterLimits::kMaxPixels,
                          [orientation](uint32_t, uint32_t) { return orientation; });
  }
  // PNG, TIFF, WebP, JPEG XL, AVIF and HEIF through the raster decoders, which turn them upright
  // as they read them, reduced to the long edge as they read them where they can. What the read
  // holds is weighed from the file's head before the file is read: the file, the decoder's
  // reduced read, its 8-bit sRGB copy and the scaling.
  const auto read = decode::raster_read_cost(path.string(), long_edge);
  if (!read) return std::nullopt;
  const auto [width, height] = decode::reduced_size(read->width, read->height, read->factor);
  const MemoryBudget::Reserved reservation = reserve_picture_work(
      read->bytes + uint64_t{width} * height * 3 * 2 + scaling_bytes(width, height, long_edge),
      image_work_priority());
  if (!reservation) return std::nullopt;
  auto raster = decode::decode_raster(path.string(), false, 0);
  if (!raster) return std::nullopt;
  raster->decoder = decode::reduced_decoder(std::move(raster->decoder), read->factor);
  auto srgb = decode::raster_to_srgb8(std::move(*raster), path.string());
  if (!srgb || srgb->width == 0 || srgb->height == 0) return std::nullopt;
  RgbImage image;
  image.width = srgb->width;
  image.height = srgb->height;
  image.bytes.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  for (std::size_t y = 0; y < image.height; ++y) {
    std::memcpy(&image.bytes[y * image.width * 3], srgb->pixels.row(y),
                static_cast<std::size_t>(image.width) * 3);
  }
  return scale_to_long_edge(image, long_edge);
}

}  // namespace pelquora::app::raw_engine

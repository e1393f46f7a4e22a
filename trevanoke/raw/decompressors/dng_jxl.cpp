/*
 * Decodes one DNG JPEG XL tile by running libjxl's decoder as a loop of events. Basic info, colour
 * encoding and frame events each check the stream and fill in a RowConverter, so the order
 * matters: each later event relies on what the earlier ones set. Once libjxl asks for an output
 * buffer, the sink learns the size and rows flow from libjxl through RowConverter::deliver to the
 * sink's callbacks. Decoder memory is charged to a Budget sized from the tile. The matrix helpers
 * build the step from linear BT.709 to the tile's own primaries, which lossy (XYB) tiles need.
 */
#include "trevanoke/raw/decompressors/dng_jxl.h"

#include <fmt/format.h>
#include <jxl/decode.h>
#include <jxl/parallel_runner.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "trevanoke/raw/decompressors/dng_tiles.h"
#include "trevanoke/raw/decompressors/parallel.h"

namespace trevanoke::raw {

namespace {

// XYZ of the D65 white at Y = 1, from its chromaticity (0.3127, 0.3290): X = 0.3127 / 0.3290 =
// 0.95046.
constexpr double kD65[3] = {0.9504559270516716, 1.0, 1.0890577507598784};

// A memory manager that refuses allocations past a budget. libjxl 0.7 sends its decoder state
// and frame buffers through it; the size checks against the tile bound the rest.
struct Budget {
  // Bytes still available. Atomic because libjxl may allocate from pool threads when the parallel
  // runner is set.
  std::atomic<uint64_t> left;
};
void* budget_alloc(void* opaque, size_t size) {
  auto* b = static_cast<Budget*>(opaque);
  // The 16 extra bytes hold the charged amount in front of the block, so budget_free knows what to
  // give back, and they keep the alignment malloc gave.
  const uint64_t need = uint64_t{size} + 16;
  uint64_t left = b->left.load();
  // A failed exchange reloads `left`, so the limit is tested again against what other threads have
  // left and the counter cannot drop below zero.
  do {
    if (need > left) return nullptr;
  } while (!b->left.compare_exchange_weak(left, left - need));
  auto* p = static_cast<uint64_t*>(std::malloc(size + 16));
  if (p == nullptr) {
    // Nothing was allocated, so the charge goes back.
    b->left += need;
    return nullptr;
  }
  p[0] = need;
  // Two uint64_t are the 16 header bytes; budget_free steps back by the same two.
  return p + 2;
}
void budget_free(void* opaque, void* address) {
  if (address == nullptr) return;
  auto* p = static_cast<uint64_t*>(address) - 2;
  // The header is read before the block that holds it is freed.
  static_cast<Budget*>(opaque)->left += p[0];
  std::free(p);
}

struct DecoderDeleter {
  void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};

std::string_view space_name(JxlColorSpace s) {
  switch (s) {
    case JXL_COLOR_SPACE_RGB:
      return "Rgb";
    case JXL_COLOR_SPACE_GRAY:
      return "Grey";
    case JXL_COLOR_SPACE_XYB:
      return "Xyb";
    default:
      return "Unknown";
  }
}

std::string transfer_name(const JxlColorEncoding& e) {
  switch (e.transfer_function) {
    case JXL_TRANSFER_FUNCTION_709:
      return "Bt709";
    case JXL_TRANSFER_FUNCTION_LINEAR:
      return "Linear";
    case JXL_TRANSFER_FUNCTION_SRGB:
      return "Srgb";
    case JXL_TRANSFER_FUNCTION_PQ:
      return "Pq";
    case JXL_TRANSFER_FUNCTION_DCI:
      return "Dci";
    case JXL_TRANSFER_FUNCTION_HLG:
      return "Hlg";
    case JXL_TRANSFER_FUNCTION_GAMMA:
      return fmt::format("Gamma({})", e.gamma);
    default:
      return "Unknown";
  }
}

// Row-major product a × b; applied to a column vector, b acts first and a second.
std::array<double, 9> multiply(const std::array<double, 9>& a, const std::array<double, 9>& b) {
  std::array<double, 9> m{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      m[r * 3 + c] = a[r * 3] * b[c] + a[r * 3 + 1] * b[3 + c] + a[r * 3 + 2] * b[6 + c];
    }
  }
  return m;
}

std::optional<std::array<double, 9>> invert(const std::array<double, 9>& m) {
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  // Written as a negated comparison so that a NaN determinant is refused along with one near zero.
  if (!(std::abs(det) > 1e-12)) return std::nullopt;
  const double k = 1.0 / det;
  // The adjugate (transposed cofactors) divided by the determinant, row by row.
  return std::array<double, 9>{(m[4] * m[8] - m[5] * m[7]) * k, (m[2] * m[7] - m[1] * m[8]) * k,
                               (m[1] * m[5] - m[2] * m[4]) * k, (m[5] * m[6] - m[3] * m[8]) * k,
                               (m[0] * m[8] - m[2] * m[6]) * k, (m[2] * m[3] - m[0] * m[5]) * k,
                               (m[3] * m[7] - m[4] * m[6]) * k, (m[1] * m[6] - m[0] * m[7]) * k,
                               (m[0] * m[4] - m[1] * m[3]) * k};
}

// The matrix from linear BT.709 RGB to linear RGB with the tile's primaries (D65 only).
RawResult<std::array<double, 9>> check_dng_jxl_tile_color(const JxlColorEncoding& e) {
  if (e.white_point != JXL_WHITE_POINT_D65) {
    return unsupported("DNG JPEG XL tile of a white other than D65");
  }
  // Chromaticities in the order red x, y, green x, y, blue x, y.
  double p[6];
  switch (e.primaries) {
    case JXL_PRIMARIES_SRGB:
      p[0] = 0.64, p[1] = 0.33, p[2] = 0.30, p[3] = 0.60, p[4] = 0.15, p[5] = 0.06;
      break;
    case JXL_PRIMARIES_2100:
      p[0] = 0.708, p[1] = 0.292, p[2] = 0.170, p[3] = 0.797, p[4] = 0.131, p[5] = 0.046;
      break;
    case JXL_PRIMARIES_P3:
      p[0] = 0.680, p[1] = 0.320, p[2] = 0.265, p[3] = 0.690, p[4] = 0.150, p[5] = 0.060;
      break;
    default:
      // Custom primaries as the header stores them, in millionths.
      for (int i = 0; i < 2; ++i) {
        // Rounding takes off floating-point noise: 0.63999999 becomes 640000 / 1e6, the same
        // double as the literal 0.64 used for the named sets.
        p[i] = std::round(e.primaries_red_xy[i] * 1e6) / 1e6;
        p[2 + i] = std::round(e.primaries_green_xy[i] * 1e6) / 1e6;
        p[4 + i] = std::round(e.primaries_blue_xy[i] * 1e6) / 1e6;
      }
      break;
  }
  TREVANOKE_ASSIGN_OR_RETURN(const auto srgb,
                             dng_jxl_tile_primaries(0.64, 0.33, 0.30, 0.60, 0.15, 0.06));
  TREVANOKE_ASSIGN_OR_RETURN(const auto tile,
                             dng_jxl_tile_primaries(p[0], p[1], p[2], p[3], p[4], p[5]));
  auto inverse = invert(tile);
  if (!inverse) return corrupt("DNG JPEG XL tile primaries");
  // Right to left: BT.709 RGB to XYZ, then XYZ to the tile's RGB. Both matrices are built on the
  // same white, so (1, 1, 1) stays (1, 1, 1) up to rounding and no white adaptation is needed.
  return multiply(*inverse, srgb);
}

std::unexpected<RawError> decoder_error() {
  return corrupt("DNG JPEG XL tile: the decoder refused the stream");
}

// libjxl's parallel runner on the shared pool: init with the pool's thread count, then every
// value of the range on the pool, each call told the worker slot it runs in.
JxlParallelRetCode pool_runner(void* /*runner_opaque*/, void* jxl_opaque, JxlParallelRunInit init,
                               JxlParallelRunFunction func, uint32_t start, uint32_t end) {
  const std::size_t threads = pool_threads();
  // init comes before any func call and is told how many worker ids to prepare for; a non-zero
  // status ends the run there.
  const JxlParallelRetCode status = init(jxl_opaque, threads);
  if (status != 0) return status;
  tbb::parallel_for(tbb::blocked_range<uint32_t>(start, end),
                    [&](const tbb::blocked_range<uint32_t>& range) {
                      const int slot = tbb::this_task_arena::current_thread_index();
                      // A negative slot (a thread outside any arena) becomes 0, and the remainder
                      // keeps the id below the count given to init.
                      const auto id = static_cast<std::size_t>(slot < 0 ? 0 : slot) % threads;
                      for (uint32_t v = range.begin(); v != range.end(); ++v) {
                        func(jxl_opaque, v, id);
                      }
                    });
  return 0;
}

// Turns libjxl's rows into the sink's: the colour step of XYB tiles and the raw scale, in runs
// of a stack buffer (no allocation per row), or the exact words as they come.
struct RowConverter {
  // Borrowed: the sink must outlive the decode.
  const DngJxlSink* sink = nullptr;
  uint32_t channels = 1;
  // What nominal 1.0 becomes on the raw scale: 2^bits - 1 for integer tiles, 1 for float tiles.
  float scale = 1.0f;
  bool xyb = false, srgb_transfer = false, words = false;
  // Read by colour() alone, so it matters just for XYB tiles; the colour encoding event fills it
  // before any pixels arrive.
  std::array<double, 9> matrix{};

  // libjxl's pixel callback, with x, y and n counted in pixels. It may run on several threads at
  // once, so it reads the shared converter without changing it and keeps its working buffer on the
  // stack.
  static void deliver(void* opaque, size_t x, size_t y, size_t n, const void* pixels) {
    const auto& self = *static_cast<const RowConverter*>(opaque);
    if (self.words) {
      self.sink->words(x, y, n, static_cast<const uint16_t*>(pixels));
      return;
    }
    const auto* src = static_cast<const float*>(pixels);
    // Values already on the raw scale go on without a copy.
    if (!self.xyb && self.scale == 1.0f) {
      self.sink->floats(x, y, n, src);
      return;
    }
    constexpr std::size_t kRun = 256;
    // Room for 256 pixels of three channels, the most the channel check lets through. A row of 600
    // pixels goes out as runs of 256, 256 and 88.
    float run[kRun * 3];
    for (std::size_t done = 0; done < n; done += kRun) {
      const std::size_t m = std::min(kRun, n - done);
      const float* s = src + done * self.channels;
      const std::size_t count = m * self.channels;
      if (self.xyb) {
        // Steps of three hold because grey XYB tiles are refused at the colour encoding event.
        for (std::size_t i = 0; i < count; i += 3) self.colour(s + i, run + i);
      } else {
        std::copy_n(s, count, run);
      }
      // Scaling follows the transfer curve, which is defined on nominal 0 to 1. In an 8-bit tile
      // 1.0 becomes 255.
      if (self.scale != 1.0f) {
        for (std::size_t i = 0; i < count; ++i) run[i] *= self.scale;
      }
      self.sink->floats(x + done, y, m, run);
    }
  }

  // Linear BT.709 back to the tile's primaries, then its transfer (computed in f64).
  void colour(const float* in, float* out) const {
    const double r = in[0], g = in[1], b = in[2];
    for (int c = 0; c < 3; ++c) {
      double v = matrix[c * 3] * r + matrix[c * 3 + 1] * g + matrix[c * 3 + 2] * b;
      if (srgb_transfer) {
        // Out-of-gamut colours can be negative, where pow would give NaN, so the curve runs on the
        // magnitude and the sign is put back: 0.5 gives about 0.735 and -0.5 about -0.735. Nothing
        // is clamped here.
        const double a = std::abs(v);
        const double e = a <= 0.0031308 ? 12.92 * a : 1.055 * std::pow(a, 1 / 2.4) - 0.055;
        v = std::copysign(e, v);
      }
      out[c] = static_cast<float>(v);
    }
  }
};

}  // namespace

uint64_t dng_jxl_allocation_limit(uint64_t tile_width, uint64_t tile_height,
                                  uint64_t samples_per_pixel) {
  uint64_t product = 0;
  if (__builtin_mul_overflow(tile_width, tile_height, &product) ||
      __builtin_mul_overflow(product, samples_per_pixel, &product) ||
      __builtin_mul_overflow(product, DngTileLimits::kJxlBytesPerSample, &product)) {
    return DngTileLimits::kJxlMinAllocation;
  }
  // For 1024 × 1024 × 3 samples the product is 192 MiB and stands; for 256 × 256 × 3 it is 12 MiB
  // and the 16 MiB floor applies.
  return std::max(product, DngTileLimits::kJxlMinAllocation);
}

RawResult<std::array<double, 9>> dng_jxl_tile_primaries(double xr, double yr, double xg, double yg,
                                                        double xb, double yb) {
  // Tested before the divisions by y; the negated form refuses NaN too.
  if (!(yr > 0) || !(yg > 0) || !(yb > 0)) return corrupt("DNG JPEG XL tile primaries");
  // Each row here is one primary's XYZ at Y = 1, (x / y, 1, (1 - x - y) / y). BT.709 red gives
  // (1.939, 1, 0.091).
  const double cols[3][3] = {{xr / yr, 1.0, (1 - xr - yr) / yr},
                             {xg / yg, 1.0, (1 - xg - yg) / yg},
                             {xb / yb, 1.0, (1 - xb - yb) / yb}};
  // Solve sum_j S_j × column_j = D65 by Cramer's rule.
  auto det3 = [](const double a[3], const double b[3], const double c[3]) {
    return a[0] * (b[1] * c[2] - b[2] * c[1]) - b[0] * (a[1] * c[2] - a[2] * c[1]) +
           c[0] * (a[1] * b[2] - a[2] * b[1]);
  };
  const double d = det3(cols[0], cols[1], cols[2]);
  // The determinant vanishes when the three primaries lie on one line and span no colour triangle.
  if (!(std::abs(d) > 1e-12)) return corrupt("DNG JPEG XL tile primaries");
  // The weight of each primary that makes RGB (1, 1, 1) come out as the white.
  const double s[3] = {det3(kD65, cols[1], cols[2]) / d, det3(cols[0], kD65, cols[2]) / d,
                       det3(cols[0], cols[1], kD65) / d};
  std::array<double, 9> m{};
  for (int r = 0; r < 3; ++r) {
    // Rows are X, Y, Z and columns are red, green, blue, so the primary's index moves to the
    // column.
    for (int c = 0; c < 3; ++c) m[r * 3 + c] = cols[c][r] * s[c];
  }
  return m;
}

RawResult<DngJxlSize> decode_dng_jxl_tile_rows(base::ByteView bytes, uint32_t tile_width,
                                               uint32_t tile_height, uint32_t samples_per_pixel,
                                               const DngJxlSink& sink, bool parallel) {
  // Declared before the decoder so that it is destroyed after it: destroying the decoder calls
  // budget_free, which writes to the budget.
  Budget budget{dng_jxl_allocation_limit(tile_width, tile_height, samples_per_pixel)};
  const JxlMemoryManager manager{&budget, budget_alloc, budget_free};
  std::unique_ptr<JxlDecoder, DecoderDeleter> dec(JxlDecoderCreate(&manager));
  if (!dec) return too_large("DNG JPEG XL decoder");
  if (JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING |
                                               JXL_DEC_FRAME | JXL_DEC_FULL_IMAGE) !=
      JXL_DEC_SUCCESS) {
    return decoder_error();
  }
  // With no runner set, libjxl decodes on the calling thread.
  if (parallel && pool_threads() > 1 &&
      JxlDecoderSetParallelRunner(dec.get(), pool_runner, nullptr) != JXL_DEC_SUCCESS) {
    return decoder_error();
  }
  // The whole stream is handed over at once and then closed, so a later request for more input
  // means a truncated tile. libjxl reads the bytes in place, so they must stay valid throughout
  // the loop.
  JxlDecoderSetInput(dec.get(), bytes.data(), bytes.size());
  JxlDecoderCloseInput(dec.get());

  JxlBasicInfo info{};
  RowConverter rows;
  rows.sink = &sink;
  rows.channels = samples_per_pixel;
  DngJxlSize size;
  int frames = 0;
  bool have_pixels = false;
  for (;;) {
    const JxlDecoderStatus status = JxlDecoderProcessInput(dec.get());
    switch (status) {
      case JXL_DEC_ERROR:
        return decoder_error();
      case JXL_DEC_NEED_MORE_INPUT:
        // A width still 0 means the basic info was never reached, so the header itself is cut
        // short.
        if (frames == 0 && size.width == 0) return corrupt("DNG JPEG XL tile header");
        return corrupt("DNG JPEG XL tile: the stream ends early");
      case JXL_DEC_BASIC_INFO: {
        if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) return decoder_error();
        uint64_t w = info.xsize, h = info.ysize;
        // Orientations 5 to 8 exchange rows and columns: 300 × 200 becomes 200 × 300.
        if (info.orientation >= 5 && info.orientation <= 8) std::swap(w, h);
        // A smaller image passes here; decode_jxl_tile checks afterwards that it covers the tile's
        // part of the image.
        if (w == 0 || h == 0 || w > tile_width || h > tile_height) {
          return corrupt("DNG JPEG XL tile size");
        }
        size = {w, h};
        // Zero exponent bits mark integer samples. 12 bits give a scale of 4095; the limit of 16
        // gives 65535. Float tiles keep the scale of 1.
        if (info.exponent_bits_per_sample == 0) {
          if (info.bits_per_sample < 1 || info.bits_per_sample > 16) {
            return unsupported("DNG JPEG XL tile bit depth");
          }
          rows.scale = static_cast<float>((1u << info.bits_per_sample) - 1);
        }
        // An image not kept in its original profile is stored as XYB, which is how lossy tiles are
        // recognised. The colour encoding event depends on this flag.
        rows.xyb = !info.uses_original_profile;
        // Lossless 16-bit integers come out of libjxl as exact words.
        rows.words = sink.words && !rows.xyb && info.exponent_bits_per_sample == 0 &&
                     info.bits_per_sample == 16;
        break;
      }
      case JXL_DEC_COLOR_ENCODING: {
        JxlColorEncoding enc{};
        const bool encoded =
            JxlDecoderGetColorAsEncodedProfile(
                dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &enc) == JXL_DEC_SUCCESS;
        // When the profile cannot be expressed as an enumerated encoding, the count comes from the
        // basic info instead.
        const uint32_t channels =
            encoded ? (enc.color_space == JXL_COLOR_SPACE_GRAY ? 1 : 3) : info.num_color_channels;
        if (channels != samples_per_pixel) return corrupt("DNG JPEG XL tile channels");
        // Other tiles keep their samples in their own profile, so no colour step applies and an
        // ICC profile is acceptable.
        if (!rows.xyb) break;
        if (!encoded) return unsupported("DNG JPEG XL tile with an ICC profile");
        // colour() can reapply just these two transfers.
        if (enc.transfer_function != JXL_TRANSFER_FUNCTION_LINEAR &&
            enc.transfer_function != JXL_TRANSFER_FUNCTION_SRGB) {
          return unsupported(fmt::format("DNG JPEG XL tile in {} with the {} transfer",
                                         space_name(enc.color_space), transfer_name(enc)));
        }
        if (enc.color_space == JXL_COLOR_SPACE_GRAY) {
          return unsupported("DNG JPEG XL grey lossy tile");
        }
        TREVANOKE_ASSIGN_OR_RETURN(rows.matrix, check_dng_jxl_tile_color(enc));
        rows.srgb_transfer = enc.transfer_function == JXL_TRANSFER_FUNCTION_SRGB;
        // Asks libjxl for linear BT.709 output, the input that rows.matrix expects. It has to be
        // set at this event, before the pixels are decoded.
        JxlColorEncoding linear{};
        linear.color_space = JXL_COLOR_SPACE_RGB;
        linear.white_point = JXL_WHITE_POINT_D65;
        linear.primaries = JXL_PRIMARIES_SRGB;
        linear.transfer_function = JXL_TRANSFER_FUNCTION_LINEAR;
        linear.rendering_intent = JXL_RENDERING_INTENT_RELATIVE;
        if (JxlDecoderSetPreferredColorProfile(dec.get(), &linear) != JXL_DEC_SUCCESS) {
          return decoder_error();
        }
        break;
      }
      case JXL_DEC_FRAME:
        // Found at the second frame's header, when the first frame's rows may already be in the
        // sink; a caller must not use the sink's contents after an error.
        if (++frames > 1) return corrupt("DNG JPEG XL tile frames");
        break;
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        const JxlPixelFormat format{
            samples_per_pixel, rows.words ? JXL_TYPE_UINT16 : JXL_TYPE_FLOAT, JXL_NATIVE_ENDIAN, 0};
        size_t bytes_out = 0;
        if (JxlDecoderImageOutBufferSize(dec.get(), &format, &bytes_out) != JXL_DEC_SUCCESS) {
          return corrupt("DNG JPEG XL tile channels");
        }
        const uint64_t count = size.width * size.height * samples_per_pixel;
        // Confirms that libjxl will produce exactly the size the sink is about to be told, with no
        // row padding: 20 × 10 pixels of three floats are 2400 bytes.
        if (bytes_out != count * (rows.words ? sizeof(uint16_t) : sizeof(float))) {
          return corrupt("DNG JPEG XL tile");
        }
        // Pixels start with the next JxlDecoderProcessInput, so the sink can allocate its storage
        // here.
        if (sink.size) sink.size(size);
        if (JxlDecoderSetImageOutCallback(dec.get(), &format, RowConverter::deliver, &rows) !=
            JXL_DEC_SUCCESS) {
          return decoder_error();
        }
        break;
      }
      case JXL_DEC_FULL_IMAGE:
        have_pixels = true;
        break;
      case JXL_DEC_SUCCESS:
        // The sole successful exit: one frame, fully decoded.
        if (frames != 1 || !have_pixels) return corrupt("DNG JPEG XL tile frames");
        return size;
      // Events that were not subscribed to are not expected, so they count as a failure.
      default:
        return decoder_error();
    }
  }
}

RawResult<DngJxlTile> decode_dng_jxl_tile(base::ByteView bytes, uint32_t tile_width,
                                          uint32_t tile_height, uint32_t samples_per_pixel) {
  DngJxlTile tile;
  DngJxlSink sink;
  // Must run before `floats`, which relies on the buffer and on tile.width for its offsets.
  sink.size = [&](DngJxlSize size) {
    tile.width = size.width;
    tile.height = size.height;
    tile.samples.assign(size.width * size.height * samples_per_pixel, 0.0f);
  };
  // `words` stays unset, so lossless 16-bit tiles arrive here too, as floats scaled to 0 .. 65535.
  sink.floats = [&](uint64_t x, uint64_t y, uint64_t n, const float* values) {
    // With a width of 100 and three channels, a run at x = 10, y = 2 starts at sample (2 × 100 +
    // 10) × 3 = 630.
    std::copy_n(values, n * samples_per_pixel,
                tile.samples.data() + (y * tile.width + x) * samples_per_pixel);
  };
  TREVANOKE_TRY(
      decode_dng_jxl_tile_rows(bytes, tile_width, tile_height, samples_per_pixel, sink, false));
  return tile;
}

}  // namespace trevanoke::raw

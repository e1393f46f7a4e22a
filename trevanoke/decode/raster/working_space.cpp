/*
 * Turns decoded raster samples into three-plane float pixels in linear light, and linear ProPhoto
 * pixels into 8-bit sRGB. Two roads lead in: image_to_rgb_f32 evaluates a colour description
 * itself, with closed-form curves and a matrix, while transform_raster_pixels runs a prepared
 * transform, through lookup tables where it can and a general row transform otherwise. Both spread
 * rows over the pool, where a row writes only its own output, and return an error instead of
 * pixels when cancelled. apply_matrix and highlight_shoulder then adjust float pixels, and
 * prophoto_to_srgb8 makes the 8-bit result.
 */
#include "trevanoke/decode/raster/working_space.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "trevanoke/base/pool.h"

namespace trevanoke::decode {
namespace {

constexpr float kPqScale = 10000.0f / 203.0f;
constexpr float kHlgScale = 1000.0f / 203.0f;

float pq_eotf(float x) {
  // The upper bound also keeps the divisor below positive, since e cannot pass 1.
  x = std::clamp(x, 0.0f, 1.0f);
  const float e = std::pow(x, 1.0f / 78.84375f);
  // Codes near 0 make e smaller than 0.8359375; without the max, pow would get a negative base and
  // return NaN.
  return std::pow(std::max(e - 0.8359375f, 0.0f) / (18.8515625f - 18.6875f * e),
                  1.0f / 0.1593017578125f);
}

// Maps an HLG code to scene light from 0 to 1. The two branches meet at 0.5, where both give 1/12,
// and code 1 gives 1.
float hlg_inverse_oetf(float x) {
  x = std::clamp(x, 0.0f, 1.0f);
  if (x <= 0.5f) return x * x / 3.0f;
  return (std::exp((x - 0.55991073f) / 0.17883277f) + 0.28466892f) / 12.0f;
}

// Scales the three channels by Y^0.2, so luminance Y becomes Y^1.2 and the channel ratios stay.
// The weights must belong to the primaries rgb is in, so this has to run before any matrix. With
// weights that sum to 1, a grey of 0.5 becomes about 0.435.
void hlg_ootf(float* rgb, const std::array<float, 3>& w) {
  const float y = w[0] * rgb[0] + w[1] * rgb[1] + w[2] * rgb[2];
  const float g = y > 0 ? std::pow(y, 0.2f) : 0.0f;
  for (int c = 0; c < 3; ++c) rgb[c] *= g;
}

const PrimariesConversion& primaries_class_conversion(std::uint8_t primaries) {
  // Built once, on the first call; C++ makes that initialisation thread-safe, which matters
  // because pool rows reach it for their pixels.
  static const std::array<PrimariesConversion, 3> table = [] {
    std::array<PrimariesConversion, 3> t{};
    t[0] = *conversion_of(*cicp_chromaticities(9));
    t[1] = *conversion_of(*cicp_chromaticities(12));
    t[2] = *conversion_of(*cicp_chromaticities(1));
    return t;
  }();
  // Codes 0, 1 and 2 select BT.2020, Display P3 and BT.709 primaries; a larger code is treated as
  // 2.
  return table[std::min<std::uint8_t>(primaries, 2)];
}

// The matrix is row-major. The result is a new array, so callers may overwrite v with it
// afterwards.
std::array<float, 3> mul(const Matrix3& m, const float* v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

Error cancelled() {
  return base::make_error(ErrorKind::kCancelled, "Opening cancelled");
}

base::PoolOptions<Error> row_options(const base::CancelFlag* cancel) {
  base::PoolOptions<Error> options;
  // With a null flag the options keep no cancellation, and the loop runs to its end.
  if (cancel != nullptr) options.cancel = base::Cancellation<Error>{*cancel, cancelled()};
  return options;
}

}  // namespace

// Transfer 0 is PQ and 1 is HLG; with another code the values go to the matrix as they are, as
// linear light.
std::array<float, 3> decode_hdr_signal_color(std::array<float, 3> rgb, std::uint8_t primaries,
                                             std::uint8_t transfer) {
  const PrimariesConversion& conv = primaries_class_conversion(primaries);
  if (transfer == 0) {
    for (float& v : rgb) v = pq_eotf(v) * kPqScale;
  } else if (transfer == 1) {
    for (float& v : rgb) v = hlg_inverse_oetf(v);
    hlg_ootf(rgb.data(), conv.luminance);
    for (float& v : rgb) v *= kHlgScale;
  }
  return mul(conv.matrix, rgb.data());
}

Result<base::Image3F> image_to_rgb_f32(const RasterColour& colour, const DecodedImage& image,
                                       const base::CancelFlag* cancel) {
  const std::size_t w = image.width();
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F out, base::Image3F::create(w, image.height()));
  auto status = base::parallel_for(
      image.height(),
      [&](std::size_t y) {
        // Reused from row to row on a thread to avoid an allocation each time; the resize is
        // needed because the next image may have another width.
        thread_local std::vector<float> row;
        row.resize(w * 3);
        row_to_rgb_f32(image, y, row.data());
        float* o[3] = {out.row(0, y), out.row(1, y), out.row(2, y)};
        for (std::size_t x = 0; x < w; ++x) {
          float p[3];
          for (int c = 0; c < 3; ++c) {
            const float v = row[3 * x + c];
            // A single NaN or infinity would spread through the matrix into all three output
            // channels.
            p[c] = std::isfinite(v) ? v : 0.0f;
          }
          std::array<float, 3> r;
          // Tag 0 names its primaries by code, tags 2 and 3 bring their own matrix, and other tags
          // need the matrix alone because their samples get no curve.
          switch (colour.tag) {
            case 0:
              r = decode_hdr_signal_color({p[0], p[1], p[2]}, colour.payload[1], colour.payload[2]);
              break;
            case 2:
              if (colour.payload[0] == 0) {
                for (float& v : p) v = pq_eotf(v) * kPqScale;
              } else if (colour.payload[0] == 1) {
                for (float& v : p) v = hlg_inverse_oetf(v);
                hlg_ootf(p, colour.luminance);
                for (float& v : p) v *= kHlgScale;
              }
              r = mul(colour.matrix, p);
              break;
            case 3:
              for (int c = 0; c < 3; ++c) {
                const auto& k = colour.curves[c];  // g a b c d e f
                // The curve is evaluated on the magnitude and the sign put back, so negative
                // samples mirror positive ones: if 0.5 maps to 0.214, -0.5 maps to -0.214.
                const float a = std::fabs(p[c]);
                const float s = p[c] < 0 ? -1.0f : 1.0f;
                // At or above d the result is (a*x + b)^g + e, below it c*x + f.
                if (a >= k[4]) {
                  const float base = k[1] * a + k[2];
                  p[c] = s * std::fabs((base > 0 ? std::pow(base, k[0]) : 0.0f) + k[5]);
                } else {
                  p[c] = s * std::fabs(k[3] * a + k[6]);
                }
              }
              r = mul(colour.matrix, p);
              break;
            default:
              r = mul(colour.matrix, p);
              break;
          }
          for (int c = 0; c < 3; ++c) o[c][x] = r[c];
        }
      },
      row_options(cancel));
  if (!status) return std::unexpected(status.error());
  return out;
}

// One table entry per possible sample value lets convert index with the raw sample, without
// scaling or interpolation.
ShaperConverter::ShaperConverter(const MatrixShaper& shaper, SampleType sample)
    : tables_(shaper.tables(sample == SampleType::kU8 ? 256 : 65536)), matrix_(shaper.matrix) {}

// Converts rows y0 up to but not including y1, using the same row numbers in the input and in out.
// y0 must not exceed y1, as the unsigned difference would wrap. The samples must have the type
// given to the constructor: a 16-bit value would index past a 256-entry table.
Status ShaperConverter::convert(const RowsView& rows, std::size_t y0, std::size_t y1,
                                base::Image3F& out, const base::CancelFlag* cancel) const {
  const std::size_t w = rows.width, channels = rows.type.channels;
  const bool grey = channels <= 2;
  const Matrix3& m = matrix_;
  const auto run = [&](auto view) {
    return base::parallel_for(
        y1 - y0,
        [&](std::size_t i) {
          const std::size_t y = y0 + i;
          const auto* in = view.row(y);
          float* o0 = out.row(0, y);
          float* o1 = out.row(1, y);
          float* o2 = out.row(2, y);
          for (std::size_t x = 0; x < w; ++x) {
            const auto* p = in + x * channels;
            const float r = tables_[0][p[0]];
            // With one or two channels the first sample feeds all three curves; a second or fourth
            // channel is stepped over.
            const float g = tables_[1][grey ? p[0] : p[1]];
            const float b = tables_[2][grey ? p[0] : p[2]];
            o0[x] = m[0] * r + m[1] * g + m[2] * b;
            o1[x] = m[3] * r + m[4] * g + m[5] * b;
            o2[x] = m[6] * r + m[7] * g + m[8] * b;
          }
        },
        row_options(cancel));
  };
  if (const auto* v8 = std::get_if<base::PlaneView<const std::uint8_t>>(&rows.rows))
    return run(*v8);
  if (const auto* v16 = std::get_if<base::PlaneView<const std::uint16_t>>(&rows.rows))
    return run(*v16);
  return base::fail(ErrorKind::kInvalid, "Float samples have no curve tables");
}

Result<base::Image3F> transform_raster_pixels(const RasterTransform& t, const DecodedImage& image,
                                              const base::CancelFlag* cancel) {
  const std::size_t w = image.width(), h = image.height();
  // Float samples cannot index a table and grey input has a single channel, so both take the
  // general road below.
  if (t.kind == 0 && t.transform.shaper && !t.transform.grey_input &&
      image.type().sample != SampleType::kF32) {
    TREVANOKE_ASSIGN_OR_RETURN(base::Image3F out, base::Image3F::create(w, h));
    advise_huge_pages(out);
    const ShaperConverter converter(*t.transform.shaper, image.type().sample);
    const Status status = converter.convert(rows_view_of(image), 0, h, out, cancel);
    if (!status) return std::unexpected(status.error());
    return out;
  }
  const bool grey = t.transform.grey_input;
  const std::size_t channels = grey ? 1 : 3;
  // The scaled kind divides by the largest finite sample, at least 1.
  float scale = 1.0f;
  // This pass must finish before the rows are converted, because they all share one scale. With a
  // largest sample of 4, a sample of 2 enters the transform as 0.5 and its result is multiplied by
  // 4 again.
  if (t.kind == 1) {
    for (std::size_t y = 0; y < h; ++y) {
      std::vector<float> row(w * channels);
      if (grey)
        row_to_grey_f32(image, y, row.data());
      else
        row_to_rgb_f32(image, y, row.data());
      for (float v : row) {
        if (std::isfinite(v)) scale = std::max(scale, v);
      }
    }
  }
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F out, base::Image3F::create(w, h));
  auto status = base::parallel_for(
      h,
      [&](std::size_t y) -> Status {
        thread_local std::vector<float> in_row, out_row;
        in_row.resize(w * channels);
        out_row.resize(w * 3);
        if (grey)
          row_to_grey_f32(image, y, in_row.data());
        else
          row_to_rgb_f32(image, y, in_row.data());
        if (t.kind == 2) {
          for (std::size_t x = 0; x < w; ++x) {
            float* p = in_row.data() + x * channels;
            for (std::size_t c = 0; c < channels; ++c) p[c] = hlg_inverse_oetf(p[c]);
            // A grey sample is its own luminance; otherwise the weights apply to the decoded
            // values, before the transform changes their primaries.
            const float yv =
                grey ? p[0] : t.luminance[0] * p[0] + t.luminance[1] * p[1] + t.luminance[2] * p[2];
            const float g = yv > 0 ? std::pow(yv, 0.2f) : 0.0f;
            for (std::size_t c = 0; c < channels; ++c) p[c] *= g;
          }
        } else if (scale > 1.0f) {
          for (float& v : in_row) v /= scale;
        }
        t.transform.transform.run(in_row.data(), out_row.data(), w);
        float* o[3] = {out.row(0, y), out.row(1, y), out.row(2, y)};
        for (std::size_t x = 0; x < w; ++x) {
          for (int c = 0; c < 3; ++c) o[c][x] = out_row[3 * x + c] * (scale > 1.0f ? scale : 1.0f);
        }
        return {};
      },
      row_options(cancel));
  if (!status) return std::unexpected(status.error());
  return out;
}

Result<base::Image3F> gain_map_base_pixels(const IccProfile& profile, const DecodedImage& image,
                                           const base::CancelFlag* cancel) {
  // The target is the same profile's linearised form, not the working space.
  auto t = RowTransform::create(profile, profile.linearised(), 3, RowTransform::Precision::kF32);
  if (!t) {
    return base::fail(ErrorKind::kOther,
                      "Could not convert the gain map's base: " + t.error().message);
  }
  RasterTransform plain;
  plain.transform = WorkingTransform{std::move(*t), false};
  return transform_raster_pixels(plain, image, cancel);
}

void apply_matrix(base::Image3F& image, const Matrix3& m) {
  (void)base::parallel_for(image.height(), [&](std::size_t y) {
    float* r = image.row(0, y);
    float* g = image.row(1, y);
    float* b = image.row(2, y);
    for (std::size_t x = 0; x < image.width(); ++x) {
      // All three inputs are copied first, since each output needs the old values and the planes
      // are overwritten in place.
      const float p[3] = {r[x], g[x], b[x]};
      const auto o = mul(m, p);
      r[x] = o[0];
      g[x] = o[1];
      b[x] = o[2];
    }
  });
}

// Compresses highlights above 0.8 so that the largest channel approaches 1. One factor scales all
// channels, which keeps their ratios: (1.0, 0.5, 0.25) has m = 1, s = 0.926, and becomes about
// (0.926, 0.463, 0.232). The curve leaves 0.8 with slope 1, so there is no visible join.
std::array<float, 3> highlight_shoulder(std::array<float, 3> p) {
  float m = -std::numeric_limits<float>::infinity();
  for (float v : p) {
    if (!std::isnan(v)) m = std::max(m, v);
  }
  // Written as a negation of "greater"; if all channels are NaN, m is still minus infinity and the
  // pixel returns unchanged.
  if (!(m > 0.8f)) return p;
  const float w = 0.19999999f;
  const float s = 0.8f + w * (1.0f - std::exp(-(m - 0.8f) / w));
  const float f = s / m;
  for (float& v : p) v *= f;
  return p;
}

Result<Srgb8Image> prophoto_to_srgb8(const base::Image3F& pixels) {
  Srgb8Image out;
  out.width = static_cast<std::uint32_t>(pixels.width());
  out.height = static_cast<std::uint32_t>(pixels.height());
  TREVANOKE_ASSIGN_OR_RETURN(
      out.pixels, base::Plane<std::uint8_t>::filled(std::size_t{out.width} * 3, out.height, 0));
  (void)base::parallel_for(out.height, [&](std::size_t y) {
    const float* R = pixels.row(0, y);
    const float* G = pixels.row(1, y);
    const float* B = pixels.row(2, y);
    std::uint8_t* o = out.pixels.row(y);
    for (std::size_t x = 0; x < out.width; ++x) {
      // Each row of coefficients sums to 1 within rounding, so neutral greys stay neutral.
      const float v[3] = {2.034075f * R[x] - 0.727334f * G[x] - 0.306742f * B[x],
                          -0.228813f * R[x] + 1.231731f * G[x] - 0.002918f * B[x],
                          -0.00857f * R[x] - 0.153286f * G[x] + 1.161856f * B[x]};
      for (int c = 0; c < 3; ++c) {
        // Colours outside sRGB are clipped per channel, and NaN fails the comparison and becomes
        // 0. A linear 0.18 encodes to about 0.461 and is stored as 118.
        float s = v[c] >= 0.0f ? std::min(v[c], 1.0f) : 0.0f;
        s = s <= 0.0031308f ? s * 12.92f : 1.055f * std::pow(s, 0.41666666f) - 0.055f;
        o[3 * x + c] = static_cast<std::uint8_t>(std::min(255.0f, std::nearbyint(s * 255.0f)));
      }
    }
  });
  return out;
}

}  // namespace trevanoke::decode

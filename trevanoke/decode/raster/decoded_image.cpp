/*
 * Allocates, turns, converts and shrinks images held as rows of interleaved 8-bit, 16-bit or float
 * samples. An image's ColourType picks which plane type its sample variant holds, and the later
 * code relies on the two agreeing. Orientation codes 0 to 7 translate to and from EXIF values and
 * drive a pixel-by-pixel copy; the row converters turn one row into one or three channels of the
 * wanted sample type. Two reducers average square blocks through the same summing and mean-writing
 * helpers. One takes full rows from top to bottom and holds sums for a single block row, the other
 * takes runs in any order, from several threads, and holds sums for the whole output until finish.
 */
#include "trevanoke/decode/raster/decoded_image.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <new>
#include <optional>
#include <tuple>

namespace trevanoke::decode {

// Skips buffers under 8 MiB, and ignores the result of madvise because the call is only a hint.
void advise_huge_pages_bytes(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kPage = 4096;
  if (bytes < (std::size_t{8} << 20)) return;
  // The start rounds up and the end rounds down, since madvise needs a page-aligned start and the
  // advice must not spill onto neighbouring memory. A buffer at 4100 starts its advice at 8192.
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kPage - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

std::size_t sample_bytes(SampleType s) {
  switch (s) {
    case SampleType::kU8:
      return 1;
    case SampleType::kU16:
      return 2;
    case SampleType::kF32:
      return 4;
  }
  return 1;
}

Result<DecodedImage> DecodedImage::create(std::uint32_t width, std::uint32_t height,
                                          ColourType type) {
  DecodedImage image;
  image.width_ = width;
  image.height_ = height;
  image.type_ = type;
  // A plane's width counts samples, not pixels: 100 RGB pixels make a row of 300. Code that needs
  // pixels divides by the channel count again.
  const std::size_t row = std::size_t{width} * type.channels;
  // The zero passed in only carries the sample type. Storing the plane selects the matching
  // variant alternative, so the samples agree with `type_`.
  const auto make = [&](auto zero) -> Status {
    using T = decltype(zero);
    TREVANOKE_ASSIGN_OR_RETURN(auto p, base::Plane<T>::create(row, height));
    advise_huge_pages(p);
    image.samples_ = std::move(p);
    return {};
  };
  switch (type.sample) {
    case SampleType::kU8:
      TREVANOKE_TRY(make(std::uint8_t{}));
      break;
    case SampleType::kU16:
      TREVANOKE_TRY(make(std::uint16_t{}));
      break;
    case SampleType::kF32:
      TREVANOKE_TRY(make(float{}));
      break;
  }
  return image;
}

// Code 0 leaves the image as it is and also stands for EXIF 1 and unknown values. Codes 1, 2 and 3
// turn it clockwise by 90, 180 and 270 degrees, 4 mirrors left to right, 5 top to bottom, 6
// transposes and 7 flips about the other diagonal.
std::uint8_t orientation_from_exif(std::uint32_t exif) {
  switch (exif) {
    case 6:
      return 1;
    case 3:
      return 2;
    case 8:
      return 3;
    case 2:
      return 4;
    case 4:
      return 5;
    case 5:
      return 6;
    case 7:
      return 7;
    default:
      return 0;
  }
}

std::uint32_t exif_from_orientation(std::uint8_t code) {
  // Indexed by orientation code, this is the inverse of the switch in orientation_from_exif, so
  // the two must change together: code 1 gives 6, and 6 gives 1 again.
  static constexpr std::uint32_t kExif[8] = {1, 6, 3, 8, 2, 4, 5, 7};
  return code < 8 ? kExif[code] : 1;
}

bool orientation_swaps_axes(std::uint8_t code) {
  return code == 1 || code == 3 || code == 6 || code == 7;
}

template <class T>
Result<base::Plane<T>> orient_plane(const base::Plane<T>& plane, std::size_t channels,
                                    std::uint8_t code) {
  const std::size_t w = channels == 0 ? 0 : plane.width() / channels;
  const std::size_t h = plane.height();
  // Codes outside 1 to 7 mean no turn, but the caller still gets a plane of its own.
  if (code == 0 || code > 7) return plane.copy();
  const bool swap = orientation_swaps_axes(code);
  const std::size_t ow = swap ? h : w;
  const std::size_t oh = swap ? w : h;
  TREVANOKE_ASSIGN_OR_RETURN(base::Plane<T> out, base::Plane<T>::create(ow * channels, oh));
  auto src = plane.const_view();
  auto dst = out.view();
  for (std::size_t dy = 0; dy < oh; ++dy) {
    T* orow = dst.row(dy);
    for (std::size_t dx = 0; dx < ow; ++dx) {
      // Works backwards, finding the source pixel for each output pixel, so each output pixel is
      // written exactly once. With a 3 by 2 source and code 1 the output is 2 by 3: output (0, 0)
      // reads source (0, 1), the bottom left, and output (1, 2) reads source (2, 0), the top
      // right.
      std::size_t x = dx, y = dy;
      switch (code) {
        case 1:
          x = dy;
          y = h - 1 - dx;
          break;
        case 2:
          x = w - 1 - dx;
          y = h - 1 - dy;
          break;
        case 3:
          x = w - 1 - dy;
          y = dx;
          break;
        case 4:
          x = w - 1 - dx;
          break;
        case 5:
          y = h - 1 - dy;
          break;
        case 6:
          x = dy;
          y = dx;
          break;
        case 7:
          x = w - 1 - dy;
          y = h - 1 - dx;
          break;
        default:
          break;
      }
      const T* in = src.row(y) + x * channels;
      std::copy(in, in + channels, orow + dx * channels);
    }
  }
  return out;
}

// The template body lives in this source file, so other files can link only against the sample
// types instantiated here.
template Result<base::Plane<std::uint8_t>> orient_plane(const base::Plane<std::uint8_t>&,
                                                        std::size_t, std::uint8_t);
template Result<base::Plane<std::uint16_t>> orient_plane(const base::Plane<std::uint16_t>&,
                                                         std::size_t, std::uint8_t);
template Result<base::Plane<float>> orient_plane(const base::Plane<float>&, std::size_t,
                                                 std::uint8_t);

Result<DecodedImage> orient_image(DecodedImage image, std::uint8_t code) {
  if (code == 0 || code > 7) return image;
  const bool swap = orientation_swaps_axes(code);
  const std::uint32_t ow = swap ? image.height() : image.width();
  const std::uint32_t oh = swap ? image.width() : image.height();
  // The visitor returns nothing, so an allocation error leaves it through `failure` and is
  // returned after the visit.
  std::optional<base::Error> failure;
  DecodedImage::Samples turned;
  std::visit(
      [&](const auto& plane) {
        auto r = orient_plane(plane, image.type().channels, code);
        if (r)
          turned = std::move(*r);
        else
          failure = r.error();
      },
      image.samples());
  if (failure) return std::unexpected(*failure);
  return DecodedImage::from_samples(ow, oh, image.type(), std::move(turned));
}

namespace {

template <class T>
float to_unit(T v) {
  // Integer samples map to 0..1 by their largest code. Floats pass unclamped, so values above 1 or
  // below 0 survive.
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return static_cast<float>(v) / 255.0f;
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return static_cast<float>(v) / 65535.0f;
  else
    return v;
}

template <class T>
std::uint8_t to_u8(T v) {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return v;
  else if constexpr (std::is_same_v<T, std::uint16_t>) {
    // Adding half the divisor rounds to nearest: 128 gives 65407 / 65535 = 0, and 129 gives 65662
    // / 65535 = 1. The largest product, 65535 * 255, fits easily in 32 bits.
    return static_cast<std::uint8_t>((static_cast<std::uint32_t>(v) * 255u + 32767u) / 65535u);
  } else {
    // NaN and both infinities become 0, whereas a finite value above 1 becomes full scale. The
    // test comes first because clamp would let NaN through to lround.
    const float c = std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
    return static_cast<std::uint8_t>(std::lround(c * 255.0f));
  }
}

template <class T>
std::uint16_t to_u16(T v) {
  // 257 is 65535 / 255, so 255 maps exactly to 65535, and to_u8 brings each widened value back
  // unchanged.
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return static_cast<std::uint16_t>(v * 257u);
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return v;
  else {
    const float c = std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
    return static_cast<std::uint16_t>(std::lround(c * 65535.0f));
  }
}

// Calls fn(sample pointer of pixel x, channels) for each pixel of row y.
template <class Out, class Convert>
void convert_row(const DecodedImage& image, std::size_t y, std::size_t out_channels, Out* out,
                 Convert convert) {
  // With one output channel each pixel's first sample is taken alone, with no luminance mix. Any
  // other `out_channels` writes three samples per pixel, so `out` needs room for 3 * width.
  // Sources of one or two channels repeat their first sample, and samples after the third are
  // dropped.
  std::visit(
      [&](const auto& plane) {
        const auto* in = plane.row(y);
        const std::size_t c = image.type().channels;
        const bool grey = c <= 2;
        for (std::size_t x = 0; x < image.width(); ++x) {
          const auto* p = in + x * c;
          if (out_channels == 1) {
            out[x] = convert(p[0]);
          } else if (grey) {
            const Out v = convert(p[0]);
            out[3 * x] = v;
            out[3 * x + 1] = v;
            out[3 * x + 2] = v;
          } else {
            out[3 * x] = convert(p[0]);
            out[3 * x + 1] = convert(p[1]);
            out[3 * x + 2] = convert(p[2]);
          }
        }
      },
      image.samples());
}

}  // namespace

void row_to_rgb_f32(const DecodedImage& image, std::size_t y, float* out) {
  convert_row(image, y, 3, out, [](auto v) { return to_unit(v); });
}
void row_to_grey_f32(const DecodedImage& image, std::size_t y, float* out) {
  convert_row(image, y, 1, out, [](auto v) { return to_unit(v); });
}
void row_to_rgb8(const DecodedImage& image, std::size_t y, std::uint8_t* out) {
  convert_row(image, y, 3, out, [](auto v) { return to_u8(v); });
}
// `channels` should be 1 or 3, because convert_row writes three samples per pixel for every value
// but 1.
void row_to_u8(const DecodedImage& image, std::size_t y, std::size_t channels, std::uint8_t* out) {
  convert_row(image, y, channels, out, [](auto v) { return to_u8(v); });
}
void row_to_u16(const DecodedImage& image, std::size_t y, std::size_t channels,
                std::uint16_t* out) {
  convert_row(image, y, channels, out, [](auto v) { return to_u16(v); });
}

std::pair<std::uint32_t, std::uint32_t> reduced_size(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t factor) {
  factor = std::clamp<std::uint32_t>(factor, 1, kMaxReduction);
  const auto up = [factor](std::uint32_t v) {
    // Rounds up so that a partial block at the edge gets its own pixel: 1001 at factor 4 gives
    // 251. The 64-bit sum keeps widths near the 32-bit limit from wrapping, and 0 stays 0.
    return static_cast<std::uint32_t>((std::uint64_t{v} + factor - 1) / factor);
  };
  return {up(width), up(height)};
}

std::uint64_t reduced_image_bytes(std::uint32_t width, std::uint32_t height, ColourType type,
                                  std::uint32_t factor) {
  const auto [w, h] = reduced_size(width, height, factor);
  // Applies the same clamped factor as the reducers, so the figure matches the size of their
  // output. It counts sample bytes only, not the reducers' sums.
  return std::uint64_t{w} * h * type.channels * sample_bytes(type.sample);
}

namespace {

// Adds `count` pixels of interleaved samples to the block sums of one block row, the first of
// them in column x of the image.
template <class T, class Sum>
void add_samples(const T* in, std::uint32_t x, std::uint32_t count, std::uint32_t factor,
                 std::size_t channels, Sum* sums) {
  for (std::uint32_t i = 0; i < count; ++i) {
    // The cell follows from the image column, not from the position in the run, so a run may start
    // inside a block. At factor 4, a run of 4 from column 6 adds two pixels to cell 1 and two to
    // cell 2.
    Sum* cell = sums + std::size_t{(x + i) / factor} * channels;
    for (std::size_t c = 0; c < channels; ++c) cell[c] += static_cast<Sum>(in[i * channels + c]);
  }
}

void add_any(const void* samples, SampleType sample, std::uint32_t x, std::uint32_t count,
             std::uint32_t factor, std::size_t channels, std::uint32_t* sums, float* float_sums) {
  // Integer samples go to `sums` and floats to `float_sums`; the other pointer is not touched and
  // may be null. A 32-bit sum holds a full block of 16-bit samples up to factor 256, as 256 * 256
  // * 65535 is 4294901760.
  switch (sample) {
    case SampleType::kU8:
      add_samples(static_cast<const std::uint8_t*>(samples), x, count, factor, channels, sums);
      break;
    case SampleType::kU16:
      add_samples(static_cast<const std::uint16_t*>(samples), x, count, factor, channels, sums);
      break;
    case SampleType::kF32:
      add_samples(static_cast<const float*>(samples), x, count, factor, channels, float_sums);
      break;
  }
}

// Writes one reduced row: each block's sum over the pixels it covers, `rows` rows of the image.
void write_means(DecodedImage& out, std::uint32_t y, std::uint32_t width, std::uint32_t factor,
                 std::uint32_t rows, const std::uint32_t* sums, const float* float_sums) {
  const std::size_t channels = out.type().channels;
  const std::uint32_t out_width = out.width();
  const auto covered = [&](std::uint32_t bx) {
    // Edge blocks divide by the pixels they really cover, otherwise they would come out too dark.
    // Width 10 at factor 4 gives blocks of 4, 4 and 2 columns, so with 2 rows the last divides by
    // 4.
    return std::min(factor, width - bx * factor) * rows;
  };
  switch (out.type().sample) {
    case SampleType::kU8:
    case SampleType::kU16: {
      const bool wide = out.type().sample == SampleType::kU16;
      for (std::uint32_t bx = 0; bx < out_width; ++bx) {
        const std::uint32_t n = covered(bx);
        for (std::size_t c = 0; c < channels; ++c) {
          const std::size_t i = bx * channels + c;
          // Adding n / 2 rounds to nearest, halves upwards: a sum of 10 over 4 pixels gives 12 / 4
          // = 3. The addition is done in 64 bits because the sum may already be close to the
          // 32-bit limit.
          const std::uint32_t mean = static_cast<std::uint32_t>((std::uint64_t{sums[i]} + n / 2) /
                                                                std::max<std::uint32_t>(n, 1));
          if (wide) {
            out.view<std::uint16_t>().row(y)[i] = static_cast<std::uint16_t>(mean);
          } else {
            out.view<std::uint8_t>().row(y)[i] = static_cast<std::uint8_t>(mean);
          }
        }
      }
      break;
    }
    case SampleType::kF32:
      for (std::uint32_t bx = 0; bx < out_width; ++bx) {
        const float n = static_cast<float>(std::max<std::uint32_t>(covered(bx), 1));
        for (std::size_t c = 0; c < channels; ++c) {
          const std::size_t i = bx * channels + c;
          out.view<float>().row(y)[i] = float_sums[i] / n;
        }
      }
      break;
  }
}

}  // namespace

Result<RowReducer> RowReducer::create(std::uint32_t width, std::uint32_t height, ColourType type,
                                      std::uint32_t factor) {
  RowReducer r;
  r.width_ = width;
  r.height_ = height;
  r.factor_ = std::clamp<std::uint32_t>(factor, 1, kMaxReduction);
  r.type_ = type;
  const auto [w, h] = reduced_size(width, height, r.factor_);
  TREVANOKE_ASSIGN_OR_RETURN(r.out_, DecodedImage::create(w, h, type));
  // One block row of sums is enough because rows arrive in order and each finished block row goes
  // straight to `out_`.
  const std::size_t cells = std::size_t{w} * type.channels;
  if (type.sample == SampleType::kF32) {
    r.float_sums_.assign(cells, 0.0f);
  } else {
    r.sums_.assign(cells, 0);
  }
  return r;
}

// Rows carry no index, so they must come from top to bottom, each with width * channels samples.
// Rows past the height are ignored.
void RowReducer::add_row(const void* samples) {
  if (next_ >= height_) return;
  add_any(samples, type_.sample, 0, width_, factor_, type_.channels, sums_.data(),
          float_sums_.data());
  // The count must go up before the flush, which reads `next_` as the number of rows taken so far.
  ++next_;
  if (next_ % factor_ == 0 || next_ == height_) flush_block_row();
}

void RowReducer::flush_block_row() {
  // With 10 rows at factor 4, the last flush has `next_` at 10, giving block row 2 with 2 rows.
  // The sums are then cleared for the next block row.
  const std::uint32_t block_row = (next_ - 1) / factor_;
  const std::uint32_t rows = next_ - block_row * factor_;
  write_means(out_, block_row, width_, factor_, rows, sums_.data(), float_sums_.data());
  std::fill(sums_.begin(), sums_.end(), 0u);
  std::fill(float_sums_.begin(), float_sums_.end(), 0.0f);
}

Result<DecodedImage> RowReducer::finish() {
  // Rows never handed on count as zero.
  while (next_ < height_) {
    // Only the counter advances, so a block row cut short is still divided by its full row count.
    // At factor 4, a block that got one row of four ends at a quarter of that row's mean.
    ++next_;
    if (next_ % factor_ == 0 || next_ == height_) flush_block_row();
  }
  // Moves the image out, so finish may be called only once.
  return std::move(out_);
}

// A mutex cannot be moved, so the locks sit behind a pointer to keep the reducer movable.
struct BlockReducer::Locks {
  std::array<std::mutex, 64> rows;
};

// Defaulted here, where Locks is complete, because an owning pointer such as std::unique_ptr
// cannot delete an incomplete type.
BlockReducer::BlockReducer(BlockReducer&&) noexcept = default;
BlockReducer& BlockReducer::operator=(BlockReducer&&) noexcept = default;
BlockReducer::~BlockReducer() = default;

Result<BlockReducer> BlockReducer::create(std::uint32_t width, std::uint32_t height,
                                          ColourType type, std::uint32_t factor) {
  BlockReducer r;
  r.width_ = width;
  r.height_ = height;
  r.factor_ = std::clamp<std::uint32_t>(factor, 1, kMaxReduction);
  r.type_ = type;
  std::tie(r.out_width_, r.out_height_) = reduced_size(width, height, r.factor_);
  // Sums for the whole output are kept because runs may arrive in any order. Each cell takes 4
  // bytes whatever the sample type, so an 8-bit image needs four times its reduced size here, plus
  // the output itself in finish.
  const std::size_t cells = std::size_t{r.out_width_} * r.out_height_ * type.channels;
  try {
    if (type.sample == SampleType::kF32) {
      r.float_sums_.assign(cells, 0.0f);
    } else {
      r.sums_.assign(cells, 0);
    }
  } catch (const std::bad_alloc&) {
    return base::fail(ErrorKind::kTooLarge, "Not enough memory for the image");
  }
  r.locks_ = std::make_unique<Locks>();
  return r;
}

void BlockReducer::add(std::uint32_t x, std::uint32_t y, std::uint32_t count, const void* samples) {
  // Runs starting outside the image are dropped. This check must precede the clipping, as `width_
  // - x` would wrap for a larger x.
  if (y >= height_ || x >= width_) return;
  count = std::min(count, width_ - x);
  const std::uint32_t block_row = y / factor_;
  const std::size_t offset = std::size_t{block_row} * out_width_ * type_.channels;
  // A run lies within one image row and so within one block row, which makes a single lock enough.
  // Block rows 64 apart, such as 3 and 67, share a mutex and merely wait for each other. Coverage
  // is not recorded: a pixel added twice counts twice, and one never added counts as zero.
  std::lock_guard lock(locks_->rows[block_row % locks_->rows.size()]);
  add_any(samples, type_.sample, x, count, factor_, type_.channels,
          sums_.empty() ? nullptr : sums_.data() + offset,
          float_sums_.empty() ? nullptr : float_sums_.data() + offset);
}

// Takes no lock, so all add calls must have ended before it starts.
Result<DecodedImage> BlockReducer::finish() {
  TREVANOKE_ASSIGN_OR_RETURN(DecodedImage out,
                             DecodedImage::create(out_width_, out_height_, type_));
  const std::size_t row_cells = std::size_t{out_width_} * type_.channels;
  for (std::uint32_t by = 0; by < out_height_; ++by) {
    const std::uint32_t rows = std::min(factor_, height_ - by * factor_);
    write_means(out, by, width_, factor_, rows,
                sums_.empty() ? nullptr : sums_.data() + by * row_cells,
                float_sums_.empty() ? nullptr : float_sums_.data() + by * row_cells);
  }
  // With the sums emptied, add and finish would hand null pointers to the helpers, so neither may
  // be called after a successful finish.
  sums_ = {};
  float_sums_ = {};
  return out;
}

}  // namespace trevanoke::decode

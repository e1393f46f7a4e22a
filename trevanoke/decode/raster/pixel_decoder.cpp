/*
 * Loads file bytes into shared buffers, gives pixel decoders their default size, limit and
 * reduction behaviour, and words the errors of the raster paths. File reads funnel down from path
 * to open file to the pread loop in read_file_at. The default reduced read decodes the whole image
 * and hands it to reduce_image, which works on bands of rows in parallel. reduced_decoder instead
 * wraps a decoder, so that its plain read asks the inner one for a reduced image.
 */
#include "trevanoke/decode/raster/pixel_decoder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "trevanoke/base/file_read.h"
#include "trevanoke/base/pool.h"
#include "trevanoke/model/crop_frame.h"

namespace trevanoke::decode {

std::unexpected<base::Error> image_too_large(std::uint64_t width, std::uint64_t height,
                                             std::uint64_t limit) {
  // The counts are divided by 1e6, so 20000 × 10000 reads as 200.0 megapixels and the default
  // limit as 150.
  return base::fail(ErrorKind::kTooLarge,
                    fmt::format("Image too large to preview: {} × {} pixels ({:.1f} megapixels), "
                                "above the limit of {:g} megapixels",
                                width, height, static_cast<double>(width * height) / 1e6,
                                static_cast<double>(limit) / 1e6));
}

// The limit passed here never shortens a file, since read_file_head refuses anything larger.
Result<FileBytes> read_whole_file(const std::string& path) {
  return read_file_head(path, RasterLimits::kMaxFileBytes);
}

Result<FileBytes> read_file_head(const std::string& path, std::uint64_t limit) {
  auto opened = base::open_regular_file(path, base::kAnyFileSize);
  if (!opened)
    return base::fail(ErrorKind::kIo, "Could not open " + path + ": " + opened.error().message);
  return read_file_head(*opened, path, limit);
}

Result<FileBytes> read_file_head(const base::RegularFile& file, const std::string& path,
                                 std::uint64_t limit) {
  if (file.size() > RasterLimits::kMaxFileBytes) {
    return base::fail(ErrorKind::kTooLarge, "The file is too large to open");
  }
  // The smaller of the two sizes the buffer, so a short file does not cost an allocation of
  // `limit` bytes.
  const std::uint64_t wanted = std::min(file.size(), limit);
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(wanted));
  // A file that shrank since it was opened keeps what is there.
  TREVANOKE_ASSIGN_OR_RETURN(const std::size_t done, read_file_at(file, path, 0, *bytes));
  bytes->resize(done);
  return FileBytes(std::move(bytes));
}

// Reaching the end of the file early is not an error: the count is then below out.size(), and a
// caller that needs every byte must compare the two.
Result<std::size_t> read_file_at(const base::RegularFile& file, const std::string& path,
                                 std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  // One pread may return fewer bytes than asked, so each pass resumes at offset + done. pread
  // leaves the descriptor's own position alone, so reads at different offsets don't disturb each
  // other.
  while (done < out.size()) {
    const ssize_t n =
        ::pread(file.fd(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal interrupted the call before it read anything; the same range is asked for again.
      if (errno == EINTR) continue;
      return base::fail(ErrorKind::kIo, "Could not read " + path + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::uint64_t PixelDecoder::total_bytes() const {
  const auto [w, h] = dimensions();
  const ColourType t = colour_type();
  // Two 32-bit sides can already fill 64 bits before channels and sample bytes are multiplied in,
  // so the product is formed in 128 bits and capped, never wrapped to a small size.
  unsigned __int128 total =
      static_cast<unsigned __int128>(w) * h * t.channels * sample_bytes(t.sample);
  if (total > std::numeric_limits<std::uint64_t>::max()) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(total);
}

Result<DecodedImage> PixelDecoder::read_reduced(std::uint32_t factor) {
  TREVANOKE_ASSIGN_OR_RETURN(DecodedImage image, read_image());
  if (factor <= 1) return image;
  return reduce_image(image, factor);
}

// Matches the default read_reduced, which holds the full image and the result together. For a
// factor of 0 or 1 the decoded image is itself the result, so nothing is added.
std::uint64_t PixelDecoder::reduced_read_bytes(std::uint32_t factor) const {
  const auto [w, h] = dimensions();
  return total_bytes() + (factor > 1 ? reduced_image_bytes(w, h, colour_type(), factor) : 0);
}

Result<DecodedImage> reduce_image(const DecodedImage& image, std::uint32_t factor) {
  factor = std::clamp<std::uint32_t>(factor, 1, kMaxReduction);
  const auto [w, h] = reduced_size(image.width(), image.height(), factor);
  // Each band of `factor` rows is reduced on its own into its row of the result.
  std::optional<Error> failed;
  std::mutex failure;
  TREVANOKE_ASSIGN_OR_RETURN(DecodedImage out, DecodedImage::create(w, h, image.type()));
  (void)base::parallel_for(h, [&](std::size_t by) {
    const std::uint32_t y0 = static_cast<std::uint32_t>(by) * factor;
    // The last band may be short: with a factor of 4 and 10 rows, the band starting at row 8 takes
    // 2.
    const std::uint32_t rows = std::min(factor, image.height() - y0);
    auto band = RowReducer::create(image.width(), rows, image.type(), factor);
    if (!band) {
      std::lock_guard lock(failure);
      // Bands finish in no fixed order, so the error kept is the first one recorded, not
      // necessarily that of the topmost band.
      if (!failed) failed = band.error();
      return;
    }
    std::visit(
        [&](const auto& plane) {
          for (std::uint32_t y = 0; y < rows; ++y) band->add_row(plane.row(y0 + y));
        },
        image.samples());
    auto row = band->finish();
    if (!row) {
      std::lock_guard lock(failure);
      if (!failed) failed = row.error();
      return;
    }
    std::visit(
        [&](auto& to) {
          using T = std::remove_reference_t<decltype(*to.row(0))>;
          // std::get throws if the sample types differ; they agree because the reducer and `out`
          // are both created with image.type().
          const auto& from = std::get<base::Plane<T>>(row->samples());
          // Each band writes only its own row of `out`, so the copy needs no lock.
          std::memcpy(to.row(by), from.row(0), std::size_t{w} * image.type().channels * sizeof(T));
        },
        out.samples());
  });
  if (failed) return std::unexpected(*failed);
  return out;
}

std::uint32_t reduction_for_long_side(std::uint32_t width, std::uint32_t height,
                                      std::uint32_t long_side) {
  if (long_side == 0) return 1;
  // Rounding down keeps the result from falling below the request: 6000 / 1600 gives 3, a long
  // side of 2000. An image smaller than the request gives 0, which the clamp raises to 1.
  const std::uint32_t factor = std::max(width, height) / long_side;
  return std::clamp<std::uint32_t>(factor, 1, kMaxReduction);
}

namespace {

// Reports the reduced size while inner_ keeps its full one. Factors multiply, so a wrapper of 2
// asked for 3 makes a single inner read at 6, up to kMaxReduction, rather than reducing twice.
class ReducedDecoder final : public ForwardingDecoder {
 public:
  ReducedDecoder(std::unique_ptr<PixelDecoder> inner, std::uint32_t factor)
      : ForwardingDecoder(std::move(inner)), factor_(factor) {}
  std::pair<std::uint32_t, std::uint32_t> dimensions() const override {
    const auto [w, h] = inner_->dimensions();
    return reduced_size(w, h, factor_);
  }
  Result<DecodedImage> read_image() override { return inner_->read_reduced(factor_); }
  Result<DecodedImage> read_reduced(std::uint32_t factor) override {
    return inner_->read_reduced(std::clamp<std::uint32_t>(factor_ * factor, 1, kMaxReduction));
  }
  std::uint64_t reduced_read_bytes(std::uint32_t factor) const override {
    return inner_->reduced_read_bytes(
        std::clamp<std::uint32_t>(factor_ * factor, 1, kMaxReduction));
  }

 private:
  std::uint32_t factor_;
};

}  // namespace

std::unique_ptr<PixelDecoder> reduced_decoder(std::unique_ptr<PixelDecoder> decoder,
                                              std::uint32_t factor) {
  if (!decoder || factor <= 1) return decoder;
  return std::make_unique<ReducedDecoder>(std::move(decoder), factor);
}

// Checks without storing the limits. A side equal to its maximum passes, and dimensions() is
// virtual, so a wrapper that inherits this is judged by the size it reports.
Status PixelDecoder::set_limits(const DecoderLimits& limits) {
  const auto [w, h] = dimensions();
  if ((limits.max_width && w > *limits.max_width) ||
      (limits.max_height && h > *limits.max_height)) {
    return std::unexpected(dimension_limit_error());
  }
  return {};
}

Error dimension_limit_error() {
  return base::make_error(ErrorKind::kTooLarge, "The image is larger than the decoding limits");
}

std::string format_name_of_path(std::string_view path) {
  switch (model::image_format_from_path(path)) {
    case 0:
      return "JPEG";
    case 1:
      return "TIFF";
    case 2:
      return "PNG";
    case 3:
      return "WebP";
    case 4:
      return "AVIF";
    case 5:
      return "HEIF";
    case 6:
      return "JPEG XL";
    default:
      return "image";
  }
}

// The kind is kept, so callers can still branch on it. The format name follows the path's
// extension, not the file's content.
Error read_failure(std::string_view path, const Error& error) {
  if (error.kind != ErrorKind::kCorrupt && error.kind != ErrorKind::kUnsupported &&
      error.kind != ErrorKind::kTruncated) {
    return error;
  }
  // Decoders report their innermost cause as it is (they never wrap it), and such a cause may
  // itself hold ": ", so the message is taken whole.
  return Error(error.kind,
               "Could not read the " + format_name_of_path(path) + " file: " + error.message);
}

}  // namespace trevanoke::decode

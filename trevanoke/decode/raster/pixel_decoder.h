// The boxed pixel decoder that every raster container hands out (its size, colour type,
// metadata and one whole-image read), the shared file bytes it reads from, the raster limits
// and the error helpers of the raster paths.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/error.h"
#include "trevanoke/base/file_read.h"
#include "trevanoke/decode/raster/decoded_image.h"

namespace trevanoke::decode {

using base::ByteView;
using base::Error;
using base::ErrorKind;

// Limits of raster decoding, each with its reason.
struct RasterLimits {
  // One pixel limit for every raster photo and decoding plan: 150 MP is above any camera and
  // keeps a three-channel float working image near 1.8 GB.
  static constexpr std::uint64_t kMaxPixels = 150'000'000;
  // Gain maps: decoded size at most 512 MiB (a map is at most the base's size).
  static constexpr std::uint64_t kMaxGainMapBytes = std::uint64_t{512} << 20;
  // A file read whole: 2 GiB is above a 150 MP 16-bit RGB TIFF.
  static constexpr std::uint64_t kMaxFileBytes = std::uint64_t{2} << 30;
  // One image row as a decoder expands it, checked before any row buffer is sized: a PNG row
  // (width x at most 4 channels x 2 bytes, checked from the IHDR chunk; the PNG library keeps
  // two rows beside the image) or a TIFF line. 64 MiB is a row of over 8 million 16-bit RGBA
  // pixels, far above the widest stitched panorama; the pixel cap alone would let a one-row
  // image take gigabytes of rows.
  static constexpr std::uint64_t kMaxRowBytes = std::uint64_t{64} << 20;
  // One TIFF tile as decoded, and any one buffer the TIFF library allocates for itself: 256 MiB
  // is a 4096 x 4096 tile of 16-bit RGBA, far above the tiles writers use (256 to 1024 pixels
  // square), so a declared tile cannot take gigabytes before its data is read.
  static constexpr std::uint64_t kMaxTiffBufferBytes = std::uint64_t{256} << 20;
  // PNG text chunks (tEXt, zTXt, iTXt) give the decoder nothing: they are passed over, never
  // inflated or kept, so no count or size of them costs memory or time. The one XMP iTXt chunk
  // is read by the embedded packet reader, within its own packet cap. An iCCP chunk whose
  // profile declares more than IccProfile::kMaxBytes is passed over the same way, before the
  // PNG library allocates and inflates the whole declared profile.
};

// The refusal of an image of width × height pixels above `limit` (RasterLimits::kMaxPixels, or
// a decoder's own): "Image too large to preview", with the image's size and the limit.
std::unexpected<base::Error> image_too_large(std::uint64_t width, std::uint64_t height,
                                             std::uint64_t limit = RasterLimits::kMaxPixels);

// The bytes of one opened file, shared by the decoder and the metadata readers.
using FileBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Reads a whole file (at most RasterLimits::kMaxFileBytes) or fails with kIo.
Result<FileBytes> read_whole_file(const std::string& path);
// Reads the first `limit` bytes of a file (all of it when it is shorter), with read_whole_file's
// errors (a file above RasterLimits::kMaxFileBytes is refused however little is asked for).
Result<FileBytes> read_file_head(const std::string& path, std::uint64_t limit);
// The same from a file already open (its size as opened); `path` names it in messages.
Result<FileBytes> read_file_head(const base::RegularFile& file, const std::string& path,
                                 std::uint64_t limit);
// Reads into `out` from `offset` of an open file until `out` is full or the file ends; how many
// bytes were read. Errors: kIo, with `path` named.
Result<std::size_t> read_file_at(const base::RegularFile& file, const std::string& path,
                                 std::uint64_t offset, std::span<std::uint8_t> out);

// The limits a caller may set on a decoder before reading.
struct DecoderLimits {
  std::optional<std::uint32_t> max_width;
  std::optional<std::uint32_t> max_height;
};

class PixelDecoder {
 public:
  virtual ~PixelDecoder() = default;
  virtual std::pair<std::uint32_t, std::uint32_t> dimensions() const = 0;
  virtual ColourType colour_type() const = 0;
  virtual ColourType original_colour_type() const { return colour_type(); }
  virtual std::optional<std::vector<std::uint8_t>> icc_profile() const = 0;
  virtual std::optional<std::vector<std::uint8_t>> exif() const { return std::nullopt; }
  // One of the eight orientation codes of decoded_image.h.
  virtual Result<std::uint8_t> orientation() const { return std::uint8_t{0}; }
  // The byte size of the decoded image (the largest value on overflow).
  std::uint64_t total_bytes() const;
  // Refused with kTooLarge when a maximum is set and the image exceeds it.
  virtual Status set_limits(const DecoderLimits& limits);
  // Decodes the whole image; the decoder is spent afterwards. A decoding failure has the kind
  // kCorrupt (or kUnsupported) and its message is the innermost cause.
  virtual Result<DecodedImage> read_image() = 0;
  // As read_image, telling `ready` from the decoding thread each time the first `rows` rows of
  // the image hold their final samples, so a caller can convert them while the rest decodes.
  // `rows` grows; the view stays valid until both the decoder and the returned image are gone.
  using RowsReady = std::function<void(const RowsView& view, std::uint32_t rows)>;
  virtual Result<DecodedImage> read_image_progressively(const RowsReady& ready) {
    auto image = read_image();
    if (image && ready) ready(rows_view_of(*image), image->height());
    return image;
  }
  // The image reduced by `factor` in each direction (reduced_size; each pixel the mean of the
  // block it covers, or the format library's own scaled decode of that size); the decoder is
  // spent afterwards. Decoders that read their image in rows (JPEG, PNG without interlacing,
  // TIFF strips and tiles, lossy WebP) hold one block of rows at a time beside the result; AVIF,
  // HEIF and JPEG XL reduce the library's decoded image as they convert it, without an image of
  // their own at its size; the others decode the whole image first.
  virtual Result<DecodedImage> read_reduced(std::uint32_t factor);
  // What read_reduced(factor) holds at its height beside the file's bytes: the result, the rows
  // it reduces and the format library's own buffers, as the header declares them.
  virtual std::uint64_t reduced_read_bytes(std::uint32_t factor) const;
};

// A decoder over another that changes what it reads (reduced_decoder, the alpha compositing of
// raster_image.cpp): its size, colour types and metadata are the other's unless it says
// otherwise.
class ForwardingDecoder : public PixelDecoder {
 public:
  explicit ForwardingDecoder(std::unique_ptr<PixelDecoder> inner) : inner_(std::move(inner)) {}
  std::pair<std::uint32_t, std::uint32_t> dimensions() const override {
    return inner_->dimensions();
  }
  ColourType colour_type() const override { return inner_->colour_type(); }
  ColourType original_colour_type() const override { return inner_->original_colour_type(); }
  std::optional<std::vector<std::uint8_t>> icc_profile() const override {
    return inner_->icc_profile();
  }
  std::optional<std::vector<std::uint8_t>> exif() const override { return inner_->exif(); }
  Result<std::uint8_t> orientation() const override { return inner_->orientation(); }

 protected:
  std::unique_ptr<PixelDecoder> inner_;
};

// The image reduced by `factor` (a whole image, reduced by blocks on the pool).
Result<DecodedImage> reduce_image(const DecodedImage& image, std::uint32_t factor);

// The factor that brings an image of width × height to a long side of at least `long_side`
// pixels: the long side divided by it, rounded down, at least 1 (1 for a long side of 0), at most
// kMaxReduction.
std::uint32_t reduction_for_long_side(std::uint32_t width, std::uint32_t height,
                                      std::uint32_t long_side);

// A decoder whose image is `decoder`'s read by read_reduced(factor): its dimensions are the
// reduced ones, everything else `decoder`'s; `decoder` itself for a factor of 1.
std::unique_ptr<PixelDecoder> reduced_decoder(std::unique_ptr<PixelDecoder> decoder,
                                              std::uint32_t factor);

// The error of a decoder that refused a pixel size above its limits.
Error dimension_limit_error();

// "JPEG", "TIFF", "PNG", "WebP", "AVIF", "HEIF", "JPEG XL" from the path's extension, or "image".
std::string format_name_of_path(std::string_view path);

// "Could not read the {} file: {}" for a decoding failure (the decoder's own innermost cause),
// the error itself for any other kind.
Error read_failure(std::string_view path, const Error& error);

inline std::unexpected<Error> corrupt(std::string message) {
  return base::fail(ErrorKind::kCorrupt, std::move(message));
}
inline std::unexpected<Error> unsupported(std::string message) {
  return base::fail(ErrorKind::kUnsupported, std::move(message));
}

}  // namespace trevanoke::decode

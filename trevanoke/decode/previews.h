// Embedded previews of raw files: choosing a preview (the largest, or the smallest that covers a
// size), taking its bytes, and decoding a JPEG or JPEG XL preview into an 8-bit RGB image in
// display orientation, reduced to a size when asked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/decode/decode_error.h"
#include "trevanoke/decode/partial_file.h"
#include "trevanoke/decode/photo.h"

namespace trevanoke::decode {

// The largest preview that is decoded, in pixels (a JPEG or JPEG XL preview above it is refused
// before any pixel is decoded).
inline constexpr uint64_t kMaxPreviewPixels = 120'000'000;

inline constexpr std::string_view kNoPreviewWithoutWholeFile =
    "No embedded preview found without reading the whole file";

struct ByteSpan {
  uint64_t offset = 0;
  uint64_t length = 0;
  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

// A JPEG stream starts with FF D8 or EE D8 (a damaged first byte), or has D8 FF at its second
// byte; a JPEG XL stream starts with FF 0A or the 12-byte container signature.
bool is_jpeg_stream(base::ByteView bytes);
bool is_jxl_stream(base::ByteView bytes);

// The orientation (1 to 8) in the first EXIF segment (APP1 "Exif\0\0") of a JPEG stream
// before its scan; nothing without one, or when the segment is cut short or unreadable.
std::optional<uint32_t> jpeg_own_orientation(base::ByteView jpeg);

// The width and height of the first start-of-frame marker of the JPEG stream at offset, within
// count bytes, or nothing.
std::optional<std::pair<uint32_t, uint32_t>> jpeg_frame_size(base::ByteView file, uint64_t offset,
                                                             uint64_t count);

// Whether a preview is one the readers take: longer than 2 bytes and at most
// RawReadLimits::kMaxPreviewBytes (a longer one is refused alone, the file's other previews and
// its sensor data still read).
bool preview_within_limits(const raw::EmbeddedPreview& preview);

// The preview within the limits with the largest size rank among those that start like a JPEG
// or JPEG XL stream within the bytes; equal ranks go to the longer, then to the later one.
std::optional<ByteSpan> pick_largest_preview(const std::vector<raw::EmbeddedPreview>& previews,
                                             base::ByteView file);
// The smallest JPEG preview within the limits whose longer side is at least size and whose aspect
// is within 2 % of the largest's; the largest when none is, or when the largest's frame size cannot
// be read.
std::optional<ByteSpan> pick_preview_for_size(const std::vector<raw::EmbeddedPreview>& previews,
                                              base::ByteView file, uint32_t size);

// "Embedded preview of {w} × {h} pixels": a preview above kMaxPreviewPixels.
DecodeError preview_too_large(uint64_t width, uint64_t height);

// The preview's bytes with a first byte other than FF (and not JPEG XL) repaired to FF; the
// "No thumbnail in file" error when the range lies beyond the bytes.
DecodeResult<std::vector<uint8_t>> embedded_preview_bytes(base::ByteView file, uint64_t offset,
                                                          uint64_t count);

// A preview's bytes where a partial read put them, or a copy when its first byte was repaired to
// FF (as embedded_preview_bytes repairs it).
class PreviewBytes {
 public:
  explicit PreviewBytes(base::ByteView bytes);
  PreviewBytes(PreviewBytes&& other) noexcept;
  PreviewBytes(const PreviewBytes&) = delete;
  PreviewBytes& operator=(const PreviewBytes&) = delete;
  PreviewBytes& operator=(PreviewBytes&&) = delete;
  base::ByteView view() const { return view_; }

 private:
  std::vector<uint8_t> repaired_;
  base::ByteView view_;
};
// The span's bytes read once into the partial file; nothing when the span is above
// RawReadLimits::kMaxPreviewBytes, lies past the file's end or cannot be read.
std::optional<PreviewBytes> read_preview_bytes(PartialRawFile& file, ByteSpan span);

// The bytes of the preview chosen for a size, or of the largest preview, of an opened photo.
DecodeResult<std::vector<uint8_t>> embedded_preview_bytes_sized(const OpenedPhoto& photo,
                                                                uint32_t size);
DecodeResult<std::vector<uint8_t>> largest_embedded_preview_bytes(const OpenedPhoto& photo);
// The same over a raw file's bytes and its identification.
DecodeResult<std::vector<uint8_t>> largest_embedded_preview_bytes(base::ByteView file,
                                                                  const raw::RawInfo& info);

struct DecodedPreview {
  base::Image3<uint8_t> rgb;
  uint32_t orientation = 1;  // the EXIF orientation that was applied
};

// Decodes preview bytes. raw_flip is the raw file's flip (3: 180°, 5: 90° counter-clockwise,
// 6: 90° clockwise); the JPEG's own EXIF orientation takes precedence. With fit, an image whose
// longer side exceeds size is reduced to size on that side with a box filter.
DecodeResult<DecodedPreview> embedded_preview_decode(base::ByteView bytes, uint32_t raw_flip,
                                                     bool fit, uint32_t size);

// A JPEG preview decoded one row at a time in the frame's own orientation, reduced in the
// decoder's transform by `reduction` (1, 2, 4 or 8), each row's red, green and blue bytes a pixel
// handed to take(y, row), so that no image is held: the frame's size before the reduction and
// the EXIF orientation embedded_preview_decode would turn it by. The kUnsupported kind for JPEG
// XL and for samples other than 8-bit grey, YCbCr or RGB, which embedded_preview_decode takes.
struct PreviewRows {
  uint64_t width = 0;
  uint64_t height = 0;
  uint32_t orientation = 1;  // still to apply
};
DecodeResult<PreviewRows> embedded_preview_rows(
    base::ByteView bytes, uint32_t raw_flip, uint32_t reduction,
    const std::function<void(std::size_t, std::span<const uint8_t>)>& take);

// From a file on disk, reading only its metadata and the chosen preview.
DecodeResult<DecodedPreview> embedded_preview_for_size(const std::filesystem::path& path,
                                                       uint32_t size);
DecodeResult<DecodedPreview> largest_embedded_preview(const std::filesystem::path& path, bool fit,
                                                      uint32_t size);

// The box filter of previews: each output sample is the rounded mean of the source samples its
// box covers.
base::Result<base::Image3<uint8_t>> box_resize(const base::Image3<uint8_t>& image,
                                               std::size_t width, std::size_t height);

}  // namespace trevanoke::decode

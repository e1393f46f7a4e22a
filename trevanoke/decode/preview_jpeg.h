// Decoding of 8-bit JPEG previews through libjpeg-turbo, at full size or reduced in its
// transform by 1/2, 1/4 or 1/8, into a planar 8-bit RGB image or interleaved RGB bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/decode/decode_error.h"
#include "trevanoke/decode/previews.h"

namespace trevanoke::decode {

// The largest reduction among 1/8, 1/4 and 1/2 (or none, 1) whose image still covers
// width × height pixels of a frame of frame_width × frame_height; the reduced sides are the
// frame's divided by it, rounded up, as the decoder makes them.
uint32_t preview_reduction_for(uint64_t frame_width, uint64_t frame_height, uint64_t width,
                               uint64_t height);

// The stream without the AC scans of the listed components (their ids): a component that a 1/8
// decode of a progressive frame gives a 1 × 1 transform reads each block's DC coefficient alone,
// so its spectral-selection scans (Ss > 0), most of the entropy-coded data, need not be read;
// chroma that the decoder leaves at 2 × 2 keeps its scans. Decoded at 1/8 without block
// smoothing, the stream gives the whole stream's pixels to the bit. None for a sequential frame,
// an AC scan of several components, or a stream whose segments do not walk cleanly to its end
// marker (the whole stream is decoded then, with the whole stream's errors).
std::optional<std::vector<uint8_t>> progressive_scans_without_ac(
    base::ByteView stream, std::span<const uint8_t> dc_only_components);

// The reduction decode_preview_jpeg takes for an image of a long edge of `long_edge` pixels
// (0: the full frame) from a frame of frame_width × frame_height: the largest whose image still
// covers the frame scaled to that long edge, each side rounded up.
uint32_t preview_reduction_for_long_edge(uint64_t frame_width, uint64_t frame_height,
                                         uint32_t long_edge);

// The window through which read_jpeg_for_long_edge reads a file: room for the largest segment (a
// 16-bit length) many times over.
inline constexpr std::size_t kJpegReadWindowBytes = std::size_t{1} << 20;

// The bytes of the JPEG file at `path` that a decode at the reduction for `long_edge` reads, for
// decode_preview_jpeg_interleaved: for a progressive frame at 1/8 whose components include 1 × 1
// ones, the stream progressive_scans_without_ac gives of the file, read front to back through a
// window of `window_bytes` (at least a segment's 65,539), so that the AC scans it leaves out (most
// of a photo) are never held in memory; otherwise, or when the file does not walk as that stream
// needs, the whole file. Nothing when the file cannot be read or does not begin as a JPEG stream
// (FF D8 FF).
std::optional<std::shared_ptr<const std::vector<uint8_t>>> read_jpeg_for_long_edge(
    const std::filesystem::path& path, uint32_t long_edge,
    std::size_t window_bytes = kJpegReadWindowBytes);

struct ReducedJpeg {
  base::Image3<uint8_t> rgb;
  // The frame's size before the reduction.
  uint64_t frame_width = 0;
  uint64_t frame_height = 0;
};

// Decodes the stream reduced by `reduction` (1, 2, 4 or 8; at 8 a progressive stream's AC scans
// of 1 × 1 components are not read, as progressive_scans_without_ac says); grey is repeated into
// the three channels. The decoder's message on failure, also for data that ends before the image
// does; the kUnsupported kind for a stream that is not 8-bit grey, YCbCr or RGB (12-bit samples,
// CMYK), which the caller decodes otherwise. A frame above kMaxPreviewPixels is refused before any
// pixel is decoded.
DecodeResult<ReducedJpeg> decode_preview_jpeg(base::ByteView stream, uint32_t reduction);

// The stream decoded reduced by `reduction` (1, 2, 4 or 8) one row at a time, each row's red,
// green and blue bytes a pixel handed to take(y, row) and never kept, so that no image is held;
// the frame's width and height before the reduction, with the same errors as
// decode_preview_jpeg.
DecodeResult<std::pair<uint64_t, uint64_t>> decode_preview_jpeg_rows(
    base::ByteView stream, uint32_t reduction,
    const std::function<void(std::size_t, std::span<const uint8_t>)>& take);

struct InterleavedJpeg {
  uint32_t width = 0;
  uint32_t height = 0;
  // Three bytes a pixel, rows top to bottom without padding.
  std::vector<uint8_t> rgb;
  uint64_t frame_width = 0;
  uint64_t frame_height = 0;
};

// The same decode, the samples kept as the decoder gives them: red, green and blue a pixel. A
// frame above `max_pixels` is refused before any pixel is decoded (a photo file's own JPEG may
// be as large as the raster decoders read).
DecodeResult<InterleavedJpeg> decode_preview_jpeg_interleaved(
    base::ByteView stream, uint32_t reduction, uint64_t max_pixels = kMaxPreviewPixels);

// The most memory decode_preview_jpeg_interleaved holds for the stream at `reduction`, from its
// header alone: the reduced image, and the decoder's own buffers (for a progressive frame the
// coefficients of the whole frame, two bytes each, which it keeps until its last scan; for a
// sequential one a few rows of blocks), with the size of the reduced image. None when the header
// cannot be read.
struct PreviewJpegCost {
  uint64_t bytes = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};
std::optional<PreviewJpegCost> preview_jpeg_decode_cost(base::ByteView stream, uint32_t reduction);

}  // namespace trevanoke::decode

// AVIF: the container checks of the primary item, the AV1 decode through dav1d (drained until it
// has no more frames), and the conversion of the picture from YUV to RGB with our own matrices
// and chroma upsampler.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "trevanoke/decode/raster/heif_container.h"

namespace trevanoke::decode {

// Picture layouts of the AV1 decoder.
enum class ChromaLayout : std::uint8_t { k400, k420, k422, k444 };

// A decoded AV1 picture's planes (8-bit samples, or 16-bit for 10 and 12 bits).
struct YuvPicture {
  std::uint32_t width = 0, height = 0;
  unsigned bits = 8;
  ChromaLayout layout = ChromaLayout::k420;
  const void* planes[3] = {nullptr, nullptr, nullptr};
  std::ptrdiff_t luma_stride = 0;    // in bytes
  std::ptrdiff_t chroma_stride = 0;  // in bytes
};

// The chroma value at output (column i, row d) of a 4:2:0 plane upsampled bilinearly with chroma
// sited at the centre of each 2 × 2 block of luma: the nearer chroma row and column weigh 3/4,
// the farther 1/4 (the 9-3-3-1 filter); `at(column, row)` reads the chroma plane.
template <class At>
std::uint32_t upsample_chroma_420(At at, std::uint32_t i, std::uint32_t d, std::uint32_t width,
                                  std::uint32_t height) {
  const std::uint32_t last_row = (height + 1) / 2 - 1, last_col = (width + 1) / 2 - 1;
  const std::uint32_t near_row = d / 2, near_col = i / 2;
  // Even positions lie a quarter chroma sample before their block's centre, odd ones after it.
  const std::uint32_t far_row =
      d % 2 == 0 ? (near_row == 0 ? 0 : near_row - 1) : std::min(near_row + 1, last_row);
  const std::uint32_t far_col =
      i % 2 == 0 ? (near_col == 0 ? 0 : near_col - 1) : std::min(near_col + 1, last_col);
  return (9 * at(near_col, near_row) + 3 * at(far_col, near_row) + 3 * at(near_col, far_row) +
          at(far_col, far_row) + 8) /
         16;
}

// Converts rows [y0, y1) of a picture into `out` (RGB, 8-bit or 16-bit of the picture's depth
// before widening), picture row y into row y - `first` of `out`. `matrix` is the H.273 matrix
// code (0 identity), `full_range` the range.
Status convert_yuv_picture(const YuvPicture& picture, unsigned matrix, bool full_range,
                           DecodedImage* out, std::uint32_t y0 = 0, std::uint32_t y1 = UINT32_MAX,
                           std::uint32_t first = 0);

// The orientation code of AVIF rotation and mirror properties.
std::uint8_t avif_orientation(const std::vector<const ItemProperty*>& properties);

Result<ContainerDecoder> open_avif_container(FileBytes bytes, IsobmffMeta meta);

}  // namespace trevanoke::decode

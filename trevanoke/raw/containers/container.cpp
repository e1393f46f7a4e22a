/*
 * Cuts bounds-checked views out of the file and turns rows of packed or 16-bit samples into
 * images. The two row decoders share one order: size check, length check, allocation, then
 * decoding straight into the new image's samples.
 */
#include "trevanoke/raw/containers/container.h"

#include <algorithm>

#include <fmt/format.h>

namespace trevanoke::raw {

RawResult<base::ByteView> slice_checked(base::ByteView file, uint64_t offset, uint64_t length) {
  // The length is compared with what remains after the offset, since offset + length could wrap
  // around in 64 bits. In a 100-byte file, 20 bytes at 90 fail because only 10 remain.
  if (offset > file.size() || length > file.size() - offset) {
    return raw_fail(past_end_error(offset, length));
  }
  return *file.sub(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

RawResult<base::ByteView> slice_to_end(base::ByteView file, uint64_t offset, uint64_t length) {
  // An offset equal to the file's size passes and gives an empty view.
  if (offset > file.size()) return raw_fail(past_end_error(offset, length));
  return *file.sub(static_cast<std::size_t>(offset),
                   static_cast<std::size_t>(std::min<uint64_t>(length, file.size() - offset)));
}

RawResult<RawImage> decode_packed_rows(base::ByteView data, const PackedLayout& layout,
                                       uint64_t stride, uint32_t width, uint32_t height,
                                       const std::array<uint32_t, 4>& black, uint32_t white,
                                       std::string_view family, const CancelFlag* cancel) {
  TREVANOKE_TRY(check_image_size(width, height));
  // Dividing avoids an overflow in stride * height. The last row needs its full stride too,
  // padding included.
  if (data.size() / height < stride) return corrupt(fmt::format("{} data ends early", family));
  TREVANOKE_ASSIGN_OR_RETURN(RawImage image, new_raw_image(width, height, black, white));
  TREVANOKE_TRY(packed_decode(data, layout, stride, image.samples.view(), cancel));
  return image;
}

RawResult<RawImage> decode_word_rows(base::ByteView data, bool big_endian, uint32_t width,
                                     uint32_t height, const std::array<uint32_t, 4>& black,
                                     uint32_t white, std::string_view family,
                                     const CancelFlag* cancel) {
  TREVANOKE_TRY(check_image_size(width, height));
  // Rows follow each other without padding: for 4 rows of 5 samples, 39 bytes give 39 / 4 / 2 = 4
  // and fail, 40 give 5 and pass.
  if (data.size() / height / 2 < width) return corrupt(fmt::format("{} data ends early", family));
  TREVANOKE_ASSIGN_OR_RETURN(RawImage image, new_raw_image(width, height, black, white));
  TREVANOKE_TRY(word_decode(data, big_endian, 0, image.samples.view(), cancel));
  return image;
}

RawResult<RawInfo> not_read_by_this_version(std::string_view files) {
  return unsupported(fmt::format("{} are not read by this version", files));
}

}  // namespace trevanoke::raw

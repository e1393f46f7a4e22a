#include "trevanoke/raw/decompressors/packed.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "trevanoke/raw/bitstreams/bit_reader.h"
#include "trevanoke/raw/decompressors/parallel.h"

namespace trevanoke::raw {

std::expected<void, RawError> packed_decode(base::ByteView data, const PackedLayout& layout, uint64_t width,
                                            uint64_t stride, std::span<uint16_t> output, const CancelFlag* cancel) {
  if (width == 0) return {};
  const uint64_t rows = output.size() / width;
  const uint64_t group = layout.group == 0 ? 1 : std::min<uint64_t>(layout.group, 4);
  const uint32_t bits = layout.bits;
  const uint64_t run = (10ull * bits + 7) / 8;
  std::vector<uint8_t> scratch;
  for (uint64_t r = 0; r < rows; ++r) {
    if (r % 256 == 0 && is_cancelled(cancel)) return cancelled();
    uint64_t start;
    if (!base::checked_mul(r, stride, &start) || start >= data.size()) break;
    const uint64_t end = std::min<uint64_t>(data.size(), start + std::min<uint64_t>(stride, data.size() - start));
    const uint8_t* row = data.data() + start;
    const uint64_t n = end - start;
    scratch.clear();
    if (layout.filler != 0 && run > 0) {
      for (uint64_t p = 0; p < n;) {
        const uint64_t take = std::min(run, n - p);
        scratch.insert(scratch.end(), row + p, row + p + take);
        p += take;
        p += std::min<uint64_t>(layout.filler, n - p);
      }
    } else {
      scratch.assign(row, row + n);
    }
    if (group > 1) {
      for (uint64_t g = 0; g < scratch.size(); g += group) {
        std::reverse(scratch.begin() + static_cast<std::ptrdiff_t>(g),
                     scratch.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(g + group, scratch.size())));
      }
    }
    uint16_t* out = output.data() + r * width;
    if (bits == 0) continue;
    BitReader reader(scratch.data(), scratch.size(), false);
    if (layout.index_xor == 0) {
      if (bits <= 16) {
        for (uint64_t i = 0; i < width; ++i) out[i] = static_cast<uint16_t>(reader.fill(bits));
      } else {
        for (uint64_t i = 0; i < width; ++i) out[i] = static_cast<uint16_t>(reader.fill(std::min(bits, 57u)));
      }
    } else {
      for (uint64_t i = 0; i < width; ++i) {
        const uint64_t v = reader.fill(std::min(bits, 57u));
        const uint64_t at = i ^ layout.index_xor;
        if (at < width) out[at] = static_cast<uint16_t>(v);
      }
    }
  }
  return {};
}

std::expected<void, RawError> decode_packed_interlaced(base::ByteView data, const PackedLayout& layout,
                                                       uint64_t width, uint64_t stride,
                                                       std::span<uint16_t> output, const CancelFlag* cancel) {
  if (width == 0) return {};
  const uint64_t rows = output.size() / width;
  const uint64_t half = (rows + 1) / 2;
  std::vector<uint16_t> scratch;
  try {
    scratch.assign(width * half, 0);
  } catch (const std::bad_alloc&) {
    return too_large("image allocation");
  }
  uint64_t field1 = 0;
  if (!base::checked_mul(stride, half, &field1)) field1 = UINT64_MAX;
  field1 = field1 > UINT64_MAX - 2047 ? UINT64_MAX : (field1 + 2047) / 2048 * 2048;
  for (int f = 0; f < 2; ++f) {
    std::fill(scratch.begin(), scratch.end(), 0);
    base::ByteView fd = f == 0 ? data : (field1 < data.size() ? base::ByteView(data.data() + field1, data.size() - field1) : base::ByteView());
    TREVANOKE_TRY(packed_decode(fd, layout, width, stride, scratch, cancel));
    for (uint64_t k = 0; f + 2 * k < rows; ++k) {
      if (k % 256 == 0 && is_cancelled(cancel)) return cancelled();
      std::memcpy(output.data() + (f + 2 * k) * width, scratch.data() + k * width, width * 2);
    }
  }
  return {};
}

std::expected<void, RawError> word_decode(base::ByteView data, bool big_endian, uint32_t shift,
                                          std::span<uint16_t> output, const CancelFlag* cancel) {
  const uint64_t n = std::min<uint64_t>(output.size(), data.size() / 2);
  const uint32_t sh = std::min(shift, 15u);
  const uint8_t* p = data.data();
  for (uint64_t i0 = 0; i0 < n; i0 += 1048576) {
    if (is_cancelled(cancel)) return cancelled();
    const uint64_t i1 = std::min<uint64_t>(n, i0 + 1048576);
    if (big_endian) {
      for (uint64_t i = i0; i < i1; ++i) output[i] = static_cast<uint16_t>(((p[2 * i] << 8) | p[2 * i + 1]) >> sh);
    } else {
      for (uint64_t i = i0; i < i1; ++i) output[i] = static_cast<uint16_t>((p[2 * i] | (p[2 * i + 1] << 8)) >> sh);
    }
  }
  return {};
}

std::expected<void, RawError> words_shift4_parallel(base::ByteView data, std::span<uint16_t> output,
                                                    uint64_t chunk, const CancelFlag* cancel) {
  if (chunk == 0) chunk = 1;
  const uint64_t words = data.size() / 2;
  const uint64_t n = std::min<uint64_t>(output.size(), words);
  const uint64_t chunks = (n + chunk - 1) / chunk;
  const uint8_t* p = data.data();
  return parallel_for_each_index(chunks, [&](std::size_t c) -> std::expected<void, RawError> {
    if (is_cancelled(cancel)) return cancelled();
    const uint64_t i0 = c * chunk, i1 = std::min(n, i0 + chunk);
    for (uint64_t i = i0; i < i1; ++i) output[i] = static_cast<uint16_t>((p[2 * i] | (p[2 * i + 1] << 8)) >> 4);
    return {};
  });
}

}  // namespace trevanoke::raw

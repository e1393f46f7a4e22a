#include "trevanoke/raw/containers/brcm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "trevanoke/raw/containers/shared_readers.h"

namespace trevanoke::raw {

std::optional<uint64_t> jpeg_end_offset(base::ByteView bytes) {
  const uint64_t n = bytes.size();
  if (n < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
  uint64_t p = 2;
  while (p < n) {
    if (bytes[p] != 0xFF) return std::nullopt;
    if (p + 1 >= n) return std::nullopt;
    const uint8_t m = bytes[p + 1];
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      p += 2;
      continue;
    }
    if (m == 0xD9) return p + 2;
    if (m == 0xFF) {
      ++p;
      continue;
    }
    if (p + 3 >= n) return std::nullopt;
    const uint64_t length = uint64_t{bytes[p + 2]} << 8 | bytes[p + 3];
    if (length < 2) return std::nullopt;
    p += 2 + length;
    if (m != 0xDA) continue;
    // The entropy-coded data: stuffed FF 00 and restart markers belong to it.
    for (;;) {
      if (p >= n) return std::nullopt;
      const uint8_t* ff = static_cast<const uint8_t*>(std::memchr(bytes.data() + p, 0xFF, n - p));
      if (ff == nullptr) return std::nullopt;
      p = static_cast<uint64_t>(ff - bytes.data());
      if (p + 1 >= n) return std::nullopt;
      const uint8_t next = bytes[p + 1];
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        p += 2;
        continue;
      }
      break;
    }
  }
  return std::nullopt;
}

std::optional<BrcmRaw> find_brcm_raw(base::ByteView file) {
  const auto end = jpeg_end_offset(file);
  if (!end) return std::nullopt;
  const uint64_t limit = std::min<uint64_t>(file.size(), *end + BrcmHeader::kSearch + 4);
  std::optional<uint64_t> start;
  for (uint64_t s = *end; s + 4 <= limit; ++s) {
    if (std::memcmp(file.data() + s, "BRCM", 4) == 0) {
      start = s;
      break;
    }
  }
  if (!start) return std::nullopt;
  const uint64_t s = *start;
  auto u16 = [&](uint64_t at) -> std::optional<uint16_t> {
    auto v = file.read_at<uint16_t>(s + at, base::ByteOrder::kLittle);
    if (!v) return std::nullopt;
    return *v;
  };
  const auto stride = u16(BrcmHeader::kStride), width = u16(BrcmHeader::kWidth),
             height = u16(BrcmHeader::kHeight);
  const auto bits = file.u8_at(s + BrcmHeader::kBits);
  if (!stride || !width || !height || !bits) return std::nullopt;
  if (*width < 1 || *width > *stride || *height == 0) return std::nullopt;
  const uint64_t need = uint64_t{*stride} * *height + BrcmHeader::kSize;
  if (file.size() - s < need) return std::nullopt;
  return BrcmRaw{s, *stride, *width, *height, *bits};
}

std::optional<float> brcm_gain(std::string_view text, std::string_view key) {
  const base::ByteView bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  for (const std::string& piece : text_pieces(bytes, false)) {
    if (piece.size() < 7 || piece.compare(0, 6, key) != 0 || piece[6] != '=') continue;
    auto v = parse_text_float(std::string_view(piece).substr(7));
    if (!v || !std::isfinite(*v) || !(*v > 0)) return std::nullopt;
    return *v;
  }
  return std::nullopt;
}

}  // namespace trevanoke::raw

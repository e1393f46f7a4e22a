/*
 * Walks a JPEG's markers to find where the stream ends, then looks for a "BRCM" block just behind
 * that point and checks its header against the file size. The search depends on the walk: without
 * a complete JPEG at the start of the file, no block is reported.
 */
#include "trevanoke/decode/raw_behind_jpeg.h"

#include <cstring>

namespace trevanoke::decode {

namespace {

constexpr uint64_t kBrcmHeader = 32768;
constexpr uint64_t kBrcmSearch = 20;

}  // namespace

std::optional<uint64_t> jpeg_end_offset(base::ByteView bytes) {
  auto at = [&](uint64_t p) { return bytes.u8_at(p); };
  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
  uint64_t p = 2;
  while (p < bytes.size()) {
    if (bytes[p] != 0xFF) return std::nullopt;
    auto code = at(p + 1);
    if (!code) return std::nullopt;
    const uint8_t m = *code;
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      p += 2;
    } else if (m == 0xD9) {
      return p + 2;
    } else if (m == 0xFF) {
      p += 1;
    } else {
      auto length = bytes.read_at<uint16_t>(p + 2, base::ByteOrder::kBig);
      if (!length || *length < 2) return std::nullopt;
      // The length counts its own two bytes but not the marker, hence the refusal below 2: at p =
      // 2, a length of 16 leads to p = 20.
      p += 2 + uint64_t{*length};
      if (m != 0xDA) continue;
      // Entropy-coded data: up to the first FF that is neither stuffing nor a restart marker.
      for (;;) {
        while (p < bytes.size() && bytes[p] != 0xFF) ++p;
        auto next = at(p + 1);
        if (!next) return std::nullopt;
        if (*next == 0x00 || (*next >= 0xD0 && *next <= 0xD7)) {
          p += 2;
          continue;
        }
        // p stays on the FF of the next marker for the outer loop to read; a JPEG with several
        // scans comes back here for each.
        break;
      }
    }
  }
  return std::nullopt;
}

std::optional<BrcmRaw> find_brcm_raw(base::ByteView file) {
  const auto end = jpeg_end_offset(file);
  if (!end) return std::nullopt;
  const uint64_t limit = std::min<uint64_t>(file.size(), *end + kBrcmSearch);
  std::optional<uint64_t> start;
  // All four bytes must lie before the limit: with the JPEG ending at 1000, the last start tried
  // is 1016.
  for (uint64_t s = *end; s + 4 <= limit; ++s) {
    if (std::memcmp(file.data() + s, "BRCM", 4) == 0) {  // s + 4 lies within the file
      start = s;
      break;
    }
  }
  if (!start) return std::nullopt;
  const auto u16 = [&](uint64_t offset) {
    return file.read_at<uint16_t>(*start + offset, base::ByteOrder::kLittle);
  };
  auto stride = u16(160), width = u16(208), height = u16(210);
  auto bits = file.u8_at(*start + 246);
  if (!stride || !width || !height || !bits) return std::nullopt;
  if (*width < 1 || *width > *stride || *height == 0) return std::nullopt;
  if (file.size() < *start + uint64_t{*stride} * *height + kBrcmHeader) return std::nullopt;
  return BrcmRaw{*start, *stride, *width, *height, *bits};
}

}  // namespace trevanoke::decode

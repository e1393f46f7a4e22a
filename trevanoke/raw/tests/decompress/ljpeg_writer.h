// A small lossless JPEG writer for tests: one table for all components, any sampling, any
// restart interval, differences supplied by the caller (so that a test can state exactly what
// the decoder must see), with byte stuffing and restart markers.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace trevanoke::raw::testing {

// Code lengths for difference lengths 0..16: a complete canonical code.
inline constexpr std::array<uint8_t, 16> kWriterCounts{0, 3, 1, 1, 1, 1, 1, 1,
                                                       1, 1, 1, 1, 1, 1, 1, 1};
inline constexpr std::array<uint8_t, 17> kWriterSymbols{0, 1,  2,  3,  4,  5,  6,  7, 8,
                                                        9, 10, 11, 12, 13, 14, 15, 16};

struct BitWriter {
  std::vector<uint8_t> out;
  uint64_t acc = 0;
  int n = 0;
  void put(uint32_t v, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      acc = (acc << 1) | ((v >> i) & 1);
      if (++n == 8) {
        const uint8_t b = static_cast<uint8_t>(acc);
        out.push_back(b);
        if (b == 0xFF) out.push_back(0);
        acc = 0;
        n = 0;
      }
    }
  }
  void flush() {
    while (n != 0) put(1, 1);
  }
};

struct WriterCode {
  uint32_t code;
  int len;
};

// Table 1 gives the symbols in the reverse order, so that its codes differ from table 0's.
inline constexpr std::array<uint8_t, 17> kWriterSymbols1{16, 15, 14, 13, 12, 11, 10, 9, 8,
                                                         7,  6,  5,  4,  3,  2,  1,  0};

inline std::array<WriterCode, 17> writer_codes(int table = 0) {
  std::array<WriterCode, 17> codes{};
  uint32_t code = 0;
  std::size_t k = 0;
  const auto& syms = table == 0 ? kWriterSymbols : kWriterSymbols1;
  for (int len = 1; len <= 16; ++len) {
    for (int i = 0; i < kWriterCounts[len - 1]; ++i) codes[syms[k++]] = {code++, len};
    code <<= 1;
  }
  return codes;
}

// Puts one difference; long16 writes 16 extra bits for length-16 differences.
inline void put_diff(BitWriter& w, int32_t d, bool long16 = false, int table = 0) {
  static const auto codes0 = writer_codes(0);
  static const auto codes1 = writer_codes(1);
  const auto& codes = table == 0 ? codes0 : codes1;
  if (d == 0) {
    w.put(codes[0].code, codes[0].len);
    return;
  }
  if (d == 32768 && !long16) {
    w.put(codes[16].code, codes[16].len);
    return;
  }
  const uint32_t mag = static_cast<uint32_t>(d < 0 ? -d : d);
  int s = 0;
  while ((1u << s) <= mag) ++s;
  if (long16 && s >= 16) {
    w.put(codes[16].code, codes[16].len);
    w.put(static_cast<uint32_t>(d < 0 ? d + 65535 : d) & 0xFFFF, 16);
    return;
  }
  w.put(codes[s].code, codes[s].len);
  const uint32_t v = d < 0 ? static_cast<uint32_t>(d + static_cast<int32_t>((1u << s) - 1)) : mag;
  w.put(v, s);
}

struct WriterComponent {
  uint8_t id, h, v;
};

// Header up to SOS, then the entropy data (already coded by the caller), then EOI.
inline std::vector<uint8_t> ljpeg_stream(uint16_t width, uint16_t height, uint8_t precision,
                                         uint8_t predictor, uint8_t pt, uint16_t restart,
                                         const std::vector<WriterComponent>& comps,
                                         const std::vector<uint8_t>& entropy, bool eoi = true,
                                         bool two_tables = false) {
  std::vector<uint8_t> s{0xFF, 0xD8};
  auto u16 = [&](uint32_t v) {
    s.push_back(static_cast<uint8_t>(v >> 8));
    s.push_back(static_cast<uint8_t>(v));
  };
  s.push_back(0xFF);
  s.push_back(0xC4);
  u16(2 + 17 + kWriterSymbols.size());
  s.push_back(0x00);
  s.insert(s.end(), kWriterCounts.begin(), kWriterCounts.end());
  s.insert(s.end(), kWriterSymbols.begin(), kWriterSymbols.end());
  if (two_tables) {
    s.push_back(0xFF);
    s.push_back(0xC4);
    u16(2 + 17 + kWriterSymbols1.size());
    s.push_back(0x01);
    s.insert(s.end(), kWriterCounts.begin(), kWriterCounts.end());
    s.insert(s.end(), kWriterSymbols1.begin(), kWriterSymbols1.end());
  }
  if (restart) {
    s.push_back(0xFF);
    s.push_back(0xDD);
    u16(4);
    u16(restart);
  }
  s.push_back(0xFF);
  s.push_back(0xC3);
  u16(8 + 3 * comps.size());
  s.push_back(precision);
  u16(height);
  u16(width);
  s.push_back(static_cast<uint8_t>(comps.size()));
  for (const auto& c : comps) {
    s.push_back(c.id);
    s.push_back(static_cast<uint8_t>(c.h << 4 | c.v));
    s.push_back(0);
  }
  s.push_back(0xFF);
  s.push_back(0xDA);
  u16(6 + 2 * comps.size());
  s.push_back(static_cast<uint8_t>(comps.size()));
  for (std::size_t k = 0; k < comps.size(); ++k) {
    s.push_back(comps[k].id);
    s.push_back(two_tables && k % 2 == 1 ? 0x10 : 0x00);
  }
  s.push_back(predictor);
  s.push_back(0);
  s.push_back(pt);
  s.insert(s.end(), entropy.begin(), entropy.end());
  if (eoi) {
    s.push_back(0xFF);
    s.push_back(0xD9);
  }
  return s;
}

}  // namespace trevanoke::raw::testing

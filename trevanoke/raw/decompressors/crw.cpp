#include "trevanoke/raw/decompressors/crw.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "trevanoke/raw/bitstreams/bit_reader.h"
#include "trevanoke/raw/decompressors/huffman.h"
#include "trevanoke/raw/decompressors/parallel.h"
#include "trevanoke/raw/decompressors/raster_writer.h"

namespace trevanoke::raw {

namespace {

struct TableDef {
  std::array<uint8_t, 16> counts;
  std::vector<uint8_t> symbols;
};

// Canon's three fixed pairs: for each set, the DC-length table, then the AC run/size table.
const std::array<TableDef, 6>& crw_tables() {
  static const std::array<TableDef, 6> t{{
      {{0, 1, 4, 2, 3, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {0x04, 0x03, 0x05, 0x06, 0x02, 0x07, 0x01, 0x08, 0x09, 0x00, 0x0A, 0x0B}},
      {{0, 2, 2, 2, 1, 4, 2, 1, 2, 5, 1, 1, 0, 0, 0, 139},
       {0x03, 0x04, 0x02, 0x05, 0x01, 0x06, 0x07, 0x08, 0x12, 0x13, 0x11, 0x14, 0x09, 0x15, 0x22,
        0x00, 0x21, 0x16, 0x0A, 0xF0, 0x23, 0x17, 0x24, 0x31, 0x32, 0x18, 0x19, 0x33, 0x25, 0x41,
        0x34, 0x42, 0x35, 0x51, 0x36, 0x37, 0x38, 0x29, 0x79, 0x26, 0x1A, 0x39, 0x56, 0x57, 0x28,
        0x27, 0x52, 0x55, 0x58, 0x43, 0x76, 0x59, 0x77, 0x54, 0x61, 0xF9, 0x71, 0x78, 0x75, 0x96,
        0x97, 0x49, 0xB7, 0x53, 0xD7, 0x74, 0xB6, 0x98, 0x47, 0x48, 0x95, 0x69, 0x99, 0x91, 0xFA,
        0xB8, 0x68, 0xB5, 0xB9, 0xD6, 0xF7, 0xD8, 0x67, 0x46, 0x45, 0x94, 0x89, 0xF8, 0x81, 0xD5,
        0xF6, 0xB4, 0x88, 0xB1, 0x2A, 0x44, 0x72, 0xD9, 0x87, 0x66, 0xD4, 0xF5, 0x3A, 0xA7, 0x73,
        0xA9, 0xA8, 0x86, 0x62, 0xC7, 0x65, 0xC8, 0xC9, 0xA1, 0xF4, 0xD1, 0xE9, 0x5A, 0x92, 0x85,
        0xA6, 0xE7, 0x93, 0xE8, 0xC1, 0xC6, 0x7A, 0x64, 0xE1, 0x4A, 0x6A, 0xE6, 0xB3, 0xF1, 0xD3,
        0xA5, 0x8A, 0xB2, 0x9A, 0xBA, 0x84, 0xA4, 0x63, 0xE5, 0xC5, 0xF3, 0xD2, 0xC4, 0x82, 0xAA,
        0xDA, 0xE4, 0xF2, 0xCA, 0x83, 0xA3, 0xA2, 0xC3, 0xEA, 0xC2, 0xE2, 0xE3}},
      {{0, 2, 2, 3, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
       {0x03, 0x02, 0x04, 0x01, 0x05, 0x00, 0x06, 0x07, 0x09, 0x08, 0x0A, 0x0B}},
      {{0, 2, 2, 1, 4, 1, 4, 1, 3, 3, 1, 0, 0, 0, 0, 140},
       {0x02, 0x03, 0x01, 0x04, 0x05, 0x12, 0x11, 0x06, 0x13, 0x07, 0x08, 0x14, 0x22, 0x09, 0x21,
        0x00, 0x23, 0x15, 0x31, 0x32, 0x0A, 0x16, 0xF0, 0x24, 0x33, 0x41, 0x42, 0x19, 0x17, 0x25,
        0x18, 0x51, 0x34, 0x43, 0x52, 0x29, 0x35, 0x61, 0x39, 0x71, 0x62, 0x36, 0x53, 0x26, 0x38,
        0x1A, 0x37, 0x81, 0x27, 0x91, 0x79, 0x55, 0x45, 0x28, 0x72, 0x59, 0xA1, 0xB1, 0x44, 0x69,
        0x54, 0x58, 0xD1, 0xFA, 0x57, 0xE1, 0xF1, 0xB9, 0x49, 0x47, 0x63, 0x6A, 0xF9, 0x56, 0x46,
        0xA8, 0x2A, 0x4A, 0x78, 0x99, 0x3A, 0x75, 0x74, 0x86, 0x65, 0xC1, 0x76, 0xB6, 0x96, 0xD6,
        0x89, 0x85, 0xC9, 0xF5, 0x95, 0xB4, 0xC7, 0xF7, 0x8A, 0x97, 0xB8, 0x73, 0xB7, 0xD8, 0xD9,
        0x87, 0xA7, 0x7A, 0x48, 0x82, 0x84, 0xEA, 0xF4, 0xA6, 0xC5, 0x5A, 0x94, 0xA4, 0xC6, 0x92,
        0xC3, 0x68, 0xB5, 0xC8, 0xE4, 0xE5, 0xE6, 0xE9, 0xA2, 0xA3, 0xE3, 0xC2, 0x66, 0x67, 0x93,
        0xAA, 0xD4, 0xD5, 0xE7, 0xF8, 0x88, 0x9A, 0xD7, 0x77, 0xC4, 0x64, 0xE2, 0x98, 0xA5, 0xCA,
        0xDA, 0xE8, 0xF3, 0xF6, 0xA9, 0xB2, 0xB3, 0xF2, 0xD2, 0x83, 0xBA, 0xD3}},
      {{0, 0, 6, 3, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {0x06, 0x05, 0x07, 0x04, 0x08, 0x03, 0x09, 0x02, 0x00, 0x0A, 0x01, 0x0B}},
      {{0, 0, 6, 2, 1, 3, 3, 2, 5, 1, 2, 2, 8, 10, 0, 117},
       {0x04, 0x05, 0x03, 0x06, 0x02, 0x07, 0x01, 0x08, 0x09, 0x12, 0x13, 0x14, 0x11, 0x15, 0x0A,
        0x16, 0x17, 0xF0, 0x00, 0x22, 0x21, 0x18, 0x23, 0x19, 0x24, 0x32, 0x31, 0x25, 0x33, 0x38,
        0x37, 0x34, 0x35, 0x36, 0x39, 0x79, 0x57, 0x58, 0x59, 0x28, 0x56, 0x78, 0x27, 0x41, 0x29,
        0x77, 0x26, 0x42, 0x76, 0x99, 0x1A, 0x55, 0x98, 0x97, 0xF9, 0x48, 0x54, 0x96, 0x89, 0x47,
        0xB7, 0x49, 0xFA, 0x75, 0x68, 0xB6, 0x67, 0x69, 0xB9, 0xB8, 0xD8, 0x52, 0xD7, 0x88, 0xB5,
        0x74, 0x51, 0x46, 0xD9, 0xF8, 0x3A, 0xD6, 0x87, 0x45, 0x7A, 0x95, 0xD5, 0xF6, 0x86, 0xB4,
        0xA9, 0x94, 0x53, 0x2A, 0xA8, 0x43, 0xF5, 0xF7, 0xD4, 0x66, 0xA7, 0x5A, 0x44, 0x8A, 0xC9,
        0xE8, 0xC8, 0xE7, 0x9A, 0x6A, 0x73, 0x4A, 0x61, 0xC7, 0xF4, 0xC6, 0x65, 0xE9, 0x72, 0xE6,
        0x71, 0x91, 0x93, 0xA6, 0xDA, 0x92, 0x85, 0x62, 0xF3, 0xC5, 0xB2, 0xA4, 0x84, 0xBA, 0x64,
        0xA5, 0xB3, 0xD2, 0x81, 0xE5, 0xD3, 0xAA, 0xC4, 0xCA, 0xF2, 0xB1, 0xE4, 0xD1, 0x83, 0x63,
        0xEA, 0xC3, 0xE2, 0x82, 0xF1, 0xA3, 0xC2, 0xA1, 0xC1, 0xE3, 0xA2, 0xE1}},
  }};
  return t;
}

int32_t sign_rule(uint32_t v, uint32_t s) {
  if (s == 0) return 0;
  return (v >> (s - 1)) & 1 ? static_cast<int32_t>(v)
                            : static_cast<int32_t>(v) - static_cast<int32_t>((1u << s) - 1);
}

struct CrwTables {
  HuffmanTable dc, ac;
};

// One block's codes at the reader into block[0 .. 63] (zero on entry): its DC difference in
// block[0], its AC values after. An error for an invalid code or DC length.
std::expected<void, RawError> decode_block(const CrwTables& t, BitReader& r, int32_t* block) {
  const int32_t s = huffman_symbol_or_invalid(t.dc, r);
  if (s < 0) return corrupt("invalid Huffman code");
  if (s > 16) return corrupt("CRW difference size");
  block[0] =
      sign_rule(static_cast<uint32_t>(r.fill(static_cast<uint32_t>(s))), static_cast<uint32_t>(s));
  for (uint32_t k = 1; k <= 63;) {
    const int32_t a = huffman_symbol_or_invalid(t.ac, r);
    if (a < 0) return corrupt("invalid Huffman code");
    if (a == 0xF0) {
      k += 16;
      continue;
    }
    if (a == 0) break;
    const uint32_t size = a & 15, run = static_cast<uint32_t>(a) >> 4;
    const int32_t value = sign_rule(static_cast<uint32_t>(r.fill(size)), size);
    k += run;
    if (k < 64) block[k] = value;
    ++k;
  }
  return {};
}

int32_t add_dc(int32_t base, int32_t difference) {
  return static_cast<int32_t>(static_cast<uint32_t>(base) + static_cast<uint32_t>(difference));
}

// The serial decode: blocks in order, each sample from its difference and the sample two to its
// left.
std::expected<void, RawError> decode_serial(const CrwTables& t, base::ByteView compressed,
                                            base::PlaneView<uint16_t> output,
                                            const CancelFlag* cancel) {
  const uint64_t W = output.width(), H = output.height(), total = W * H;
  BitReader r(compressed.data(), compressed.size(), true);
  const uint64_t blocks = (total + 63) / 64;
  int32_t dc_base = 0;
  std::array<int32_t, 64> block;
  uint64_t x = 0, y = 0;  // the next sample's position
  for (uint64_t b = 0; b < blocks; ++b) {
    if (b % 1024 == 0 && is_cancelled(cancel)) return cancelled();
    block.fill(0);
    TREVANOKE_TRY(decode_block(t, r, block.data()));
    dc_base = add_dc(dc_base, block[0]);
    block[0] = dc_base;
    for (uint64_t j = 0; j < 64 && y < H; ++j) {
      uint16_t* row = output.row(y);
      const int32_t base = x < 2 ? 512 : row[x - 2];
      row[x] = static_cast<uint16_t>(static_cast<uint32_t>(block[j]) + static_cast<uint32_t>(base));
      if (++x == W) {
        x = 0;
        ++y;
      }
    }
  }
  return {};
}

// The coded bytes as the JPEG-mode reader sees them: stuffed 0xFF 0x00 pairs become 0xFF, and
// the first marker ends the data (the reader feeds zeros from there, as a plain reader does past
// the end). A 0xFF that is the last byte stays.
std::vector<uint8_t> unstuffed(base::ByteView compressed) {
  std::vector<uint8_t> out;
  out.reserve(compressed.size());
  const uint8_t* d = compressed.data();
  const uint64_t n = compressed.size();
  uint64_t q = 0;
  while (q < n) {
    const void* ff = std::memchr(d + q, 0xFF, n - q);
    const uint64_t at = ff ? static_cast<uint64_t>(static_cast<const uint8_t*>(ff) - d) : n;
    out.insert(out.end(), d + q, d + at);
    if (at == n) break;
    if (at + 1 == n) {
      out.push_back(0xFF);
      break;
    }
    if (d[at + 1] != 0x00) break;  // a marker
    out.push_back(0xFF);
    q = at + 2;
  }
  return out;
}

// The blocks a chunk's speculative run decoded, from its first bit on as if a block began there:
// where each began, and their 64 values (the DC difference first) kept to 16 bits, as the output
// keeps them. A run stops at the first block that begins at or past the chunk's end, or at the
// first block it cannot decode (`stop`, where that block begins).
struct CrwRun {
  std::vector<uint64_t> starts;
  std::vector<uint16_t> values;
  uint64_t end = 0;  // where the block after the last one begins
};

constexpr uint64_t kCrwMinChunkBytes = 65536;
constexpr uint64_t kCrwMinParallelBytes = 4 * kCrwMinChunkBytes;

CrwRun speculative_run(const CrwTables& t, const std::vector<uint8_t>& plain, uint64_t start,
                       uint64_t end, uint64_t max_blocks, const CancelFlag* cancel) {
  CrwRun run;
  BitReader r = BitReader::at_bit(plain.data(), plain.size(), start, false);
  const uint64_t base_bits = 8 * (start / 8);
  uint64_t p = start;
  std::array<int32_t, 64> block;
  while (p < end && run.starts.size() < max_blocks) {
    if (run.starts.size() % 1024 == 0 && is_cancelled(cancel)) break;
    block.fill(0);
    if (!decode_block(t, r, block.data())) break;
    run.starts.push_back(p);
    for (int32_t v : block) run.values.push_back(static_cast<uint16_t>(v));
    p = base_bits + r.position();
  }
  run.end = p;
  return run;
}

// Decodes the blocks' values into the output in raster order with the chunks of the coded data
// decoded side by side: each chunk's run from its own first bit, then a serial join that follows
// the true blocks from bit 0 and, wherever a true block begins where a run's block began, takes
// that run's blocks from there (a block's decoding depends on nothing but where it begins, and
// the DC differences are summed in the join). Between such places, and past the runs, the join
// decodes the blocks itself, so its blocks and its first error are those of the serial decode.
// The true blocks only move forward, so a chunk's run is let go once the join has passed it.
std::expected<void, RawError> decode_values_parallel(const CrwTables& t,
                                                     const std::vector<uint8_t>& plain,
                                                     base::PlaneView<uint16_t> output,
                                                     const CancelFlag* cancel) {
  const uint64_t total = uint64_t{output.width()} * output.height();
  const uint64_t blocks = (total + 63) / 64;
  const uint64_t bits = 8 * static_cast<uint64_t>(plain.size());
  const uint64_t chunks =
      std::clamp<uint64_t>(plain.size() / kCrwMinChunkBytes, 1, 4 * pool_threads());
  const uint64_t chunk_bits = (bits + chunks - 1) / chunks;
  std::vector<CrwRun> runs(chunks);
  TREVANOKE_TRY(parallel_for_each_index(chunks, [&](std::size_t k) -> RawStatus {
    runs[k] = speculative_run(t, plain, k * chunk_bits, std::min(bits, (k + 1) * chunk_bits),
                              blocks, cancel);
    return {};
  }));
  if (is_cancelled(cancel)) return cancelled();
  RasterWriter writer(output);
  int32_t dc_base = 0;
  uint64_t b = 0, p = 0;
  std::optional<BitReader> serial;  // the join's own reader, while it decodes blocks
  uint64_t serial_base = 0;
  std::array<int32_t, 64> block;
  auto put_block = [&](const auto* values) {
    const uint64_t n = std::min<uint64_t>(64, total - 64 * b);
    dc_base = add_dc(dc_base, static_cast<int32_t>(values[0]));
    writer.put(static_cast<uint16_t>(dc_base));
    writer.put_n(values + 1, n - 1);
    ++b;
  };
  uint64_t released = 0;
  while (b < blocks) {
    const uint64_t k = std::min(p / chunk_bits, chunks - 1);
    for (; released < k; ++released) runs[released] = CrwRun{};
    const CrwRun& run = runs[k];
    auto it = std::lower_bound(run.starts.begin(), run.starts.end(), p);
    if (it != run.starts.end() && *it == p) {
      for (auto g = static_cast<uint64_t>(it - run.starts.begin());
           g < run.starts.size() && b < blocks; ++g) {
        if (b % 1024 == 0 && is_cancelled(cancel)) return cancelled();
        put_block(run.values.data() + 64 * g);
        p = g + 1 < run.starts.size() ? run.starts[g + 1] : run.end;
      }
      serial.reset();
      continue;
    }
    if (b % 1024 == 0 && is_cancelled(cancel)) return cancelled();
    if (!serial) {
      serial = BitReader::at_bit(plain.data(), plain.size(), p, false);
      serial_base = 8 * (p / 8);
    }
    block.fill(0);
    TREVANOKE_TRY(decode_block(t, *serial, block.data()));
    for (int32_t& v : block) v = static_cast<uint16_t>(v);
    put_block(block.data());
    p = serial_base + serial->position();
  }
  return {};
}

}  // namespace

std::expected<void, RawError> crw_decode(const CrwInput& in, base::PlaneView<uint16_t> output,
                                         const CancelFlag* cancel) {
  if (in.table_set > 2) return unsupported(fmt::format("CRW decoder table {}", in.table_set));
  const auto& defs = crw_tables();
  CrwTables t;
  TREVANOKE_ASSIGN_OR_RETURN(
      t.dc, build_huffman_table(defs[2 * in.table_set].counts, defs[2 * in.table_set].symbols));
  TREVANOKE_ASSIGN_OR_RETURN(t.ac, build_huffman_table(defs[2 * in.table_set + 1].counts,
                                                       defs[2 * in.table_set + 1].symbols));
  const uint64_t W = output.width(), H = output.height(), total = W * H;
  if (W < 2) return corrupt("CRW image size");
  if (in.compressed.size() < kCrwMinParallelBytes || pool_threads() < 2) {
    TREVANOKE_TRY(decode_serial(t, in.compressed, output, cancel));
  } else {
    // The Huffman codes run on without restart points, so they are decoded speculatively in
    // chunks; the rows are then independent: each sample adds its difference to the sample two
    // to its left, from 512 at the start of every row, and the low bits are per sample.
    TREVANOKE_TRY(decode_values_parallel(t, unstuffed(in.compressed), output, cancel));
    TREVANOKE_TRY(parallel_for_each_index(
        H,
        [&](std::size_t y) -> RawStatus {
          uint16_t* row = output.row(y);
          row[0] = static_cast<uint16_t>(row[0] + 512);
          row[1] = static_cast<uint16_t>(row[1] + 512);
          for (uint64_t x = 2; x < W; ++x) row[x] = static_cast<uint16_t>(row[x] + row[x - 2]);
          return {};
        },
        64));
  }
  if (!in.low_bits.empty()) {
    const uint64_t samples = std::min<uint64_t>(total, 4 * in.low_bits.size());
    const uint8_t* low = in.low_bits.data();
    TREVANOKE_TRY(parallel_for_each_index(
        H,
        [&](std::size_t y) -> RawStatus {
          uint16_t* row = output.row(y);
          for (uint64_t x = 0; x < W && y * W + x < samples; ++x) {
            const uint64_t i = y * W + x;
            row[x] = static_cast<uint16_t>(row[x] * 4 + ((low[i / 4] >> (2 * (i % 4))) & 3));
          }
          return {};
        },
        64));
  }
  return {};
}

}  // namespace trevanoke::raw

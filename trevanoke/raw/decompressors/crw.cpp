#include "trevanoke/raw/decompressors/crw.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "trevanoke/raw/bitstreams/bit_reader.h"
#include "trevanoke/raw/decompressors/huffman.h"
#include "trevanoke/raw/decompressors/jpeg_unstuffed.h"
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

// The prefix bits the fast tables look up at once.
constexpr uint32_t kCrwFastBits = 11;

// A fast table entry for each value of the next kCrwFastBits bits: bits 0-7 the bits to take,
// bits 8-15 how far the coefficient index moves on (0: the value is not in the entry), bits 16-31
// the value (or the symbol, when the value is not in the entry). An entry with nothing to take
// begins no code of at most kCrwFastBits bits: the 16-bit table decides.
//
// An AC symbol stores its value at index k + advance - 1 and moves k on by advance: run + 1 for a
// value, 16 for the run of sixteen zeros (a zero stored where one already is) and 64 for the end
// of the block (the same), so that a block's buffer needs 127 entries, of which the first 64 are
// the block.
struct CrwTables {
  HuffmanTable dc, ac;
  std::array<uint32_t, 1u << kCrwFastBits> dc_fast{}, ac_fast{};
};

constexpr std::size_t kCrwBlockBuffer = 128;

uint32_t fast_entry(uint32_t take, uint32_t advance, uint32_t value) {
  return take | advance << 8 | (value & 0xFFFF) << 16;
}

// The fast entries from the 16-bit table: a code of at most kCrwFastBits bits is fixed by its
// prefix, and its value too when the value bits also lie within it.
void build_fast(CrwTables& t) {
  for (uint32_t p = 0; p < (1u << kCrwFastBits); ++p) {
    const uint32_t at = p << (16 - kCrwFastBits);
    for (const bool ac : {false, true}) {
      const HuffmanTable& table = ac ? t.ac : t.dc;
      uint32_t& entry = ac ? t.ac_fast[p] : t.dc_fast[p];
      const uint32_t len = table.length_at(at), symbol = table.symbol_at(at);
      if (len == 0 || len > kCrwFastBits) continue;
      const uint32_t size = ac ? symbol & 15 : symbol;
      if (ac && (symbol == 0 || symbol == 0xF0)) {
        entry = fast_entry(len, symbol == 0 ? 64 : 16, 0);
      } else if (size <= 16 && len + size <= kCrwFastBits) {
        const uint32_t bits = (p >> (kCrwFastBits - len - size)) & ((1u << size) - 1);
        entry = fast_entry(len + size, ac ? (symbol >> 4) + 1 : 1,
                           static_cast<uint32_t>(sign_rule(bits, size)));
      } else {
        entry = fast_entry(len, 0, symbol);
      }
    }
  }
}

enum class BlockStatus { kOk, kInvalidCode, kDifferenceSize };

RawError block_error(BlockStatus s) {
  return s == BlockStatus::kInvalidCode ? RawError::corrupt("invalid Huffman code")
                                        : RawError::corrupt("CRW difference size");
}

// One block's codes at the reader: its DC difference into dc and, with kValues, its AC values
// into block[1 .. 63] (block holds kCrwBlockBuffer entries, the first 64 zero on entry). Without
// kValues only the codes are followed. The reader's bits are held in locals and refilled to at
// least 32 before each code, which is enough for a code and its value bits: from the next 8
// bytes in place when the reader is a plain one with 8 bytes left (as its own refill does it),
// else through the reader.
template <bool kValues>
BlockStatus decode_block(const CrwTables& t, BitReader& r, uint16_t* block, uint16_t& dc) {
  uint64_t buffer = r.buffer;
  uint32_t count = r.count;
  auto ensure = [&] {
    if (count < 32) {
      if (!r.jpeg && r.pos + 8 <= r.len) [[likely]] {
        uint64_t v;
        std::memcpy(&v, r.data + r.pos, 8);
        v = __builtin_bswap64(v);
        const uint32_t bytes = ((56 - count) >> 3) + 1;
        const uint32_t new_count = count + 8 * bytes;
        uint64_t add = v >> count;
        if (new_count < 64) add &= ~(~0ull >> new_count);
        buffer |= add;
        count = new_count;
        r.pos += bytes;
        return;
      }
      r.buffer = buffer;
      r.count = count;
      r.refill();
      buffer = r.buffer;
      count = r.count;
    }
  };
  auto take = [&](uint32_t n) {
    buffer <<= n;
    count -= n;
  };
  auto value_bits = [&](uint32_t size) -> uint16_t {
    if (size == 0) return 0;
    const auto v = static_cast<uint32_t>(buffer >> (64 - size));
    take(size);
    return static_cast<uint16_t>(sign_rule(v, size));
  };
  auto done = [&](BlockStatus s) {
    r.buffer = buffer;
    r.count = count;
    return s;
  };
  // A code the fast entry does not hold: its symbol, from the entry or the 16-bit table, with its
  // bits taken; -1 for an invalid code.
  auto slow_symbol = [&](uint32_t e, const HuffmanTable& table) -> int32_t {
    uint32_t len = e & 0xFF, symbol = e >> 16;
    if (len == 0) {
      const uint16_t h = table.entries[buffer >> 48];
      len = h & 0xFF;
      symbol = h >> 8;
      if (len == 0) return -1;
    }
    take(len);
    return static_cast<int32_t>(symbol);
  };
  ensure();
  uint32_t e = t.dc_fast[buffer >> (64 - kCrwFastBits)];
  if ((e >> 8) & 0xFF) {
    take(e & 0xFF);
    dc = static_cast<uint16_t>(e >> 16);
  } else {
    const int32_t s = slow_symbol(e, t.dc);
    if (s < 0) return done(BlockStatus::kInvalidCode);
    if (s > 16) return done(BlockStatus::kDifferenceSize);
    dc = value_bits(static_cast<uint32_t>(s));
  }
  for (uint32_t k = 1; k < 64;) {
    ensure();
    e = t.ac_fast[buffer >> (64 - kCrwFastBits)];
    uint32_t advance = (e >> 8) & 0xFF;
    uint16_t value;
    if (advance != 0) {
      take(e & 0xFF);
      value = static_cast<uint16_t>(e >> 16);
    } else {
      const int32_t a = slow_symbol(e, t.ac);
      if (a < 0) return done(BlockStatus::kInvalidCode);
      value = 0;
      if (a == 0) {
        advance = 64;
      } else if (a == 0xF0) {
        advance = 16;
      } else {
        value = value_bits(static_cast<uint32_t>(a) & 15);
        advance = (static_cast<uint32_t>(a) >> 4) + 1;
      }
    }
    if constexpr (kValues) block[k + advance - 1] = value;
    k += advance;
  }
  return done(BlockStatus::kOk);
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
  uint16_t dc_base = 0;
  std::array<uint16_t, kCrwBlockBuffer> block;
  uint64_t x = 0, y = 0;  // the next sample's position
  for (uint64_t b = 0; b < blocks; ++b) {
    if (b % 1024 == 0 && is_cancelled(cancel)) return cancelled();
    std::fill_n(block.begin(), 64, uint16_t{0});
    uint16_t dc = 0;
    const BlockStatus status = decode_block<true>(t, r, block.data(), dc);
    if (status != BlockStatus::kOk) return raw_fail(block_error(status));
    dc_base = static_cast<uint16_t>(dc_base + dc);
    block[0] = dc_base;
    for (uint64_t j = 0; j < 64 && y < H; ++j) {
      uint16_t* row = output.row(y);
      const uint16_t base = x < 2 ? 512 : row[x - 2];
      row[x] = static_cast<uint16_t>(block[j] + base);
      if (++x == W) {
        x = 0;
        ++y;
      }
    }
  }
  return {};
}

// The most bits one block's codes take: a DC code and its difference (16 + 16), then at most 63
// AC codes with their values (16 + 15 each).
constexpr uint64_t kCrwMaxBlockBits = 32 + 63 * 31;
// Unstuffed bytes a reader holds at once; it moves on when a block might pass its end.
constexpr uint64_t kCrwWindowBytes = 8192;
constexpr uint64_t kCrwMinChunkBytes = 65536;
constexpr uint64_t kCrwMinParallelBytes = 4 * kCrwMinChunkBytes;
// Larger data is decoded serially, so that a run's block starts, kept as bits from its chunk's
// first bit, fit in 32 bits (the chunks are then at most a quarter of 1 GiB).
constexpr uint64_t kCrwMaxParallelBytes = uint64_t{1} << 30;
// How many first bits a chunk's run tries before it gives up.
constexpr uint64_t kCrwRunTries = 64;
// True blocks decoded by one task of the final pass.
constexpr uint64_t kCrwGroupBlocks = 512;

// The blocks a chunk's speculative run went through, from a bit at or just after the chunk's
// first bit on as if a block began there: where each began (in bits from the chunk's first bit,
// `begin`) and its DC difference (kept to 16 bits, as the output keeps it). A run stops at the
// first block that begins at or past the chunk's end. A run that meets a block it cannot decode was
// not on the true blocks, or the data is damaged there (the true blocks would meet that block too,
// and the join's own decode reports it): it is dropped and begun again one bit further on.
struct CrwRun {
  uint64_t begin = 0;
  std::vector<uint32_t> starts;
  std::vector<uint16_t> dc;
  uint64_t end = 0;  // where the block after the last one begins
};

CrwRun speculative_run(const CrwTables& t, const UnstuffedData& data, uint64_t start, uint64_t end,
                       uint64_t max_blocks, uint64_t expected_blocks, const CancelFlag* cancel) {
  CrwRun run;
  run.begin = start;
  run.starts.reserve(expected_blocks);
  run.dc.reserve(expected_blocks);
  UnstuffedWindowReader window(data, kCrwWindowBytes);
  for (uint64_t first = start; first < end && first < start + kCrwRunTries; ++first) {
    run.starts.clear();
    run.dc.clear();
    window.open(first);
    uint64_t p = first;
    bool failed = false;
    while (p < end && run.starts.size() < max_blocks) {
      if (run.starts.size() % 1024 == 0 && is_cancelled(cancel)) break;
      window.hold(kCrwMaxBlockBits);
      uint16_t dc = 0;
      if (decode_block<false>(t, window.reader(), nullptr, dc) != BlockStatus::kOk) {
        failed = true;
        break;
      }
      run.starts.push_back(static_cast<uint32_t>(p - start));
      run.dc.push_back(dc);
      p = window.position();
    }
    run.end = p;
    if (!failed) return run;
  }
  return CrwRun{};
}

// Where a group of true blocks begins and the DC sum before its first block.
struct CrwGroup {
  uint64_t start = 0;
  int32_t dc_base = 0;
};

// The serial join: follows the true blocks from bit 0 and, wherever a true block begins where a
// run's block began, takes that run's blocks from there (a block's decoding depends on nothing
// but where it begins); between such places, and past the runs, it decodes the blocks itself, so
// its first error is that of the serial decode. Gives where every kCrwGroupBlocks-th block
// begins, with the DC sum before it.
std::expected<std::vector<CrwGroup>, RawError> join_runs(const CrwTables& t,
                                                         const UnstuffedData& data,
                                                         const std::vector<CrwRun>& runs,
                                                         uint64_t chunk_bits, uint64_t blocks,
                                                         const CancelFlag* cancel) {
  std::vector<CrwGroup> groups;
  groups.reserve(blocks / kCrwGroupBlocks + 1);
  int32_t dc_base = 0;
  uint64_t b = 0, p = 0;
  UnstuffedWindowReader serial(data, kCrwWindowBytes);
  bool serial_open = false;  // the join's own reader is at p
  auto next_block = [&](uint16_t dc_difference) {
    if (b % kCrwGroupBlocks == 0) groups.push_back(CrwGroup{p, dc_base});
    dc_base = add_dc(dc_base, dc_difference);
    ++b;
  };
  while (b < blocks) {
    const uint64_t k = std::min<uint64_t>(p / chunk_bits, runs.size() - 1);
    const CrwRun& run = runs[k];
    auto it = p >= run.begin && p - run.begin <= UINT32_MAX
                  ? std::lower_bound(run.starts.begin(), run.starts.end(),
                                     static_cast<uint32_t>(p - run.begin))
                  : run.starts.end();
    if (it != run.starts.end() && run.begin + *it == p) {
      for (auto g = static_cast<uint64_t>(it - run.starts.begin());
           g < run.starts.size() && b < blocks; ++g) {
        if (b % 1024 == 0 && is_cancelled(cancel)) return cancelled();
        next_block(run.dc[g]);
        p = g + 1 < run.starts.size() ? run.begin + run.starts[g + 1] : run.end;
      }
      serial_open = false;
      continue;
    }
    if (b % 1024 == 0 && is_cancelled(cancel)) return cancelled();
    if (!serial_open) {
      serial.open(p);
      serial_open = true;
    }
    serial.hold(kCrwMaxBlockBits);
    uint16_t dc = 0;
    const BlockStatus status = decode_block<false>(t, serial.reader(), nullptr, dc);
    if (status != BlockStatus::kOk) return raw_fail(block_error(status));
    next_block(dc);
    p = serial.position();
  }
  return groups;
}

// Decodes the blocks' values into the output in raster order in three passes over the coded
// data, which has no restart points: the chunks of the data are run through side by side, each
// as if a block began at its first bit, keeping only where each block began and its DC
// difference; the serial join finds the true blocks among them; then groups of true blocks, whose
// beginnings and DC sums the join gave, are decoded into the output side by side. The memory
// this takes beyond the output is a few bytes per block.
std::expected<void, RawError> decode_values_parallel(const CrwTables& t, const UnstuffedData& data,
                                                     base::PlaneView<uint16_t> output,
                                                     const CancelFlag* cancel) {
  const uint64_t total = uint64_t{output.width()} * output.height();
  const uint64_t blocks = (total + 63) / 64;
  const uint64_t bits = 8 * data.size();
  const uint64_t chunks =
      std::clamp<uint64_t>(data.size() / kCrwMinChunkBytes, 1, 4 * pool_threads());
  const uint64_t chunk_bits = (bits + chunks - 1) / chunks;
  const uint64_t expected_blocks = blocks / chunks + blocks / chunks / 8 + 16;
  std::vector<CrwRun> runs(chunks);
  TREVANOKE_TRY(parallel_for_each_index(chunks, [&](std::size_t k) -> RawStatus {
    runs[k] = speculative_run(t, data, k * chunk_bits, std::min(bits, (k + 1) * chunk_bits), blocks,
                              expected_blocks, cancel);
    return {};
  }));
  if (is_cancelled(cancel)) return cancelled();
  TREVANOKE_ASSIGN_OR_RETURN(const std::vector<CrwGroup> groups,
                             join_runs(t, data, runs, chunk_bits, blocks, cancel));
  std::vector<CrwRun>().swap(runs);
  return parallel_for_each_index(groups.size(), [&](std::size_t j) -> RawStatus {
    if (is_cancelled(cancel)) return cancelled();
    const uint64_t first = j * kCrwGroupBlocks;
    const uint64_t last = std::min(blocks, first + kCrwGroupBlocks);
    UnstuffedWindowReader reader(data, kCrwWindowBytes);
    reader.open(groups[j].start);
    RasterWriter writer(output, 64 * first);
    auto dc_base = static_cast<uint16_t>(groups[j].dc_base);
    std::array<uint16_t, kCrwBlockBuffer> block;
    for (uint64_t b = first; b < last; ++b) {
      reader.hold(kCrwMaxBlockBits);
      std::fill_n(block.begin(), 64, uint16_t{0});
      uint16_t dc = 0;
      // The join decoded these very bits without an error.
      const BlockStatus status = decode_block<true>(t, reader.reader(), block.data(), dc);
      if (status != BlockStatus::kOk) return raw_fail(block_error(status));
      dc_base = static_cast<uint16_t>(dc_base + dc);
      block[0] = dc_base;
      writer.put_n(block.begin(), std::min<uint64_t>(64, total - 64 * b));
    }
    return {};
  });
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
  build_fast(t);
  const uint64_t W = output.width(), H = output.height(), total = W * H;
  if (W < 2) return corrupt("CRW image size");
  if (in.compressed.size() < kCrwMinParallelBytes || in.compressed.size() > kCrwMaxParallelBytes ||
      pool_threads() < 2) {
    TREVANOKE_TRY(decode_serial(t, in.compressed, output, cancel));
  } else {
    // The Huffman codes run on without restart points, so they are decoded speculatively in
    // chunks; the rows are then independent: each sample adds its difference to the sample two
    // to its left, from 512 at the start of every row, and the low bits are per sample.
    TREVANOKE_TRY(decode_values_parallel(t, UnstuffedData(in.compressed), output, cancel));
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

// The text form of Adobe's table properties (crs:Table_… in presets and sidecars): base85 in
// Adobe's table alphabet around a 32-bit length and a zlib stream, decoded into the bytes it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/base/error.h"

namespace trevanoke::interop {

struct TableTextLimits {
  // The same bound as a whole XMP packet: a table text cannot be longer than the packet that
  // carries it.
  static constexpr std::size_t kMaxTextBytes = 16'000'000;
  // The inflated table: the largest Adobe RGB table (a 64-point cube of 16-bit RGB) is about
  // 1.6 MB, a Lightroom filter table a few kilobytes; 64 MiB leaves ample room and still bounds
  // what a crafted stored length or zlib bomb can make us allocate.
  static constexpr std::size_t kMaxTableBytes = std::size_t{64} << 20;
};

// The bytes a table text holds. White space anywhere is ignored. Fails (never throws) naming the
// fault: a text above kMaxTextBytes, a character outside the alphabet, a final group of one
// character, a group above 32 bits, fewer than four bytes for the length, a stored length above
// kMaxTableBytes, and a zlib stream that is corrupt, ends early or inflates to another size than
// its stored length. The stored length is never trusted for an allocation: the output grows as
// zlib fills it.
base::Result<std::vector<uint8_t>> decode_table_text(std::string_view text);

// A zlib stream inflated to at most `max_bytes`; a longer output, a corrupt stream or one that
// ends before its end marker is an error (kTooLarge, kCorrupt, kTruncated).
// The writer's side: base85 in the same alphabet (least significant digit first, n + 1
// characters for a last group of n bytes), a zlib stream at a level, and the whole table text
// (the length, then the bytes at level 6, in base85).
std::string encode_base85(std::span<const uint8_t> bytes);
std::vector<uint8_t> deflate_zlib(std::span<const uint8_t> bytes, int level);
std::string encode_table_text(std::span<const uint8_t> bytes);

base::Result<std::vector<uint8_t>> inflate_zlib_bounded(const uint8_t* data, std::size_t size,
                                                        std::size_t max_bytes);

}  // namespace trevanoke::interop

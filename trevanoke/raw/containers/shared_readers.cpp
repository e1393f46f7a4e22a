/*
 * Reads the small structures that several raw containers need: the EXIF block of an embedded JPEG,
 * numbers written as text, the X3F section directory, CIFF heaps, 32-bit tables and the ranges of
 * TIFF values. Text passes from UTF-8 decoding through splitting at spaces to a strict number
 * parse. The CIFF walk hands entries to a visitor and descends into sub-heaps with one budget
 * shared by all levels; the capture time search is such a visitor. Bounds are mostly tested by
 * subtracting from the space left, so large file values do not wrap a sum.
 */
#include "trevanoke/raw/containers/shared_readers.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>

#include "trevanoke/base/jpeg_segments.h"

namespace trevanoke::raw {

namespace {

using base::ByteOrder;

// The next code point of UTF-8 text at i (advanced), invalid sequences as U+FFFD one byte at a
// time.
uint32_t next_code_point(const uint8_t* s, std::size_t n, std::size_t& i) {
  // The caller guarantees i < n. Every path moves i forward by at least one byte, so loops over
  // the text end.
  const uint8_t b = s[i];
  if (b < 0x80) {
    ++i;
    return b;
  }
  // A stray continuation byte or a lead byte from 0xF8 up leaves len at 0. min is the smallest
  // code point allowed at each length.
  std::size_t len = 0;
  uint32_t cp = 0, min = 0;
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  }
  if (len == 0 || n - i < len) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) {
      // Skips the lead byte alone so that the byte that broke the sequence is decoded afresh: E2
      // 41 41 gives U+FFFD and then two letters A.
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = cp << 6 | (s[i + k] & 0x3F);
  }
  // Refuses overlong forms such as C0 80, surrogates, and values past the end of Unicode.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

bool is_unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Expects a code point from next_code_point, which is within the Unicode range. Invalid input
// bytes thus come out as the three bytes of U+FFFD, making the result valid UTF-8.
void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

template <class F>
std::optional<F> parse_float(std::string_view s) {
  bool negative = false;
  // from_chars takes no leading plus, so the sign is removed here and applied at the end. A second
  // sign is refused, as from_chars would accept the minus in "+-1"; the parenthesis test shuts out
  // the "nan(...)" form.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-' || s.find('(') != std::string_view::npos) {
    return std::nullopt;
  }
  F v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole piece must be a number: "12mm" stops early and gives nothing.
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the type's range: infinity for a large number, 0 for a tiny one (a negative
    // exponent), as a correctly rounded parse gives them.
    const auto e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    v = tiny ? F{0} : std::numeric_limits<F>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> find_jpeg_exif_block(base::ByteView bytes,
                                                                  uint64_t start, uint64_t length) {
  const uint64_t size = bytes.size();
  if (length < 6 || start > size || size - start < 2) return std::nullopt;
  if (bytes[start] != 0xFF || bytes[start + 1] != base::kJpegSoi) return std::nullopt;
  // A length reaching past the file is cut to the bytes present.
  const base::ByteView stream = *bytes.sub(start, std::min(length, size - start));
  base::JpegSegmentReader segments(stream);
  for (;;) {
    auto seg = segments.next_partial();
    if (!seg || seg->marker == base::kJpegSos || seg->marker == base::kJpegEoi) return std::nullopt;
    if (base::jpeg_standalone_marker(seg->marker)) continue;
    // The block may run past the stream's bytes: the caller bounds what it reads of it.
    if (seg->marker == 0xE1 && seg->payload.starts_with(std::string_view("Exif\0\0", 6))) {
      // Skips the marker (2 bytes), the segment length (2) and the Exif signature (6) to reach the
      // TIFF header; both positions are relative to the whole file.
      return std::make_pair(start + seg->offset + 10, start + seg->end);
    }
    // Tested after the EXIF check, so a cut EXIF segment still counts, while another cut segment
    // ends the search because nothing follows it in the stream.
    if (seg->cut) return std::nullopt;
  }
}

// Works on code points, so a multi-byte space such as U+3000 separates too. Runs of separators
// give no empty pieces, and a NUL stays inside its piece unless nul_separates is set.
std::vector<std::string> text_pieces(base::ByteView text, bool nul_separates) {
  std::vector<std::string> out;
  std::string piece;
  const uint8_t* s = text.data();
  for (std::size_t i = 0; i < text.size();) {
    const uint32_t c = next_code_point(s, text.size(), i);
    if (is_unicode_space(c) || (nul_separates && c == 0)) {
      if (!piece.empty()) out.push_back(std::move(piece));
      // A moved-from string has an unspecified value, so it is emptied before reuse.
      piece.clear();
    } else {
      append_utf8(piece, c);
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

std::optional<double> parse_text_double(std::string_view piece) {
  return parse_float<double>(piece);
}

std::optional<float> parse_text_float(std::string_view piece) {
  return parse_float<float>(piece);
}

std::vector<double> read_text_numbers(base::ByteView bytes, uint64_t offset, uint64_t length) {
  std::vector<double> out;
  const uint64_t n = std::min<uint64_t>(length, 256);
  // Only the capped length has to fit: a recorded 1000 bytes with 300 left is still read.
  if (offset > bytes.size() || bytes.size() - offset < n) return out;
  for (const std::string& piece : text_pieces(base::ByteView(bytes.data() + offset, n), true)) {
    auto v = parse_text_double(piece);
    // The first piece that is not a number ends the list but keeps what came before: "1.5 2 abc 3"
    // gives 1.5 and 2.
    if (!v) break;
    out.push_back(*v);
  }
  return out;
}

// The file's last four bytes give the directory's position; there lie "SECd", four bytes not
// examined here, a count, and records of 12 bytes. Section offsets and lengths are returned as
// recorded, without comparison to the file length.
std::optional<std::vector<X3fSection>> x3f_sections(tiff::ByteSource& file, uint64_t length) {
  if (length <= 3) return std::nullopt;
  std::array<uint8_t, 12> head{};
  if (!file.read_at(length - 4, std::span<uint8_t>(head.data(), 4))) return std::nullopt;
  const uint64_t d = base::load<uint32_t>(head.data(), ByteOrder::kLittle);
  if (d > length || length - d < 12 || !file.read_at(d, head)) return std::nullopt;
  if (std::memcmp(head.data(), "SECd", 4) != 0) return std::nullopt;
  const uint64_t count =
      std::min<uint64_t>(base::load<uint32_t>(head.data() + 8, ByteOrder::kLittle), 64);
  const uint64_t available = length - d - 12;
  // A directory cut short yields the records that fit: 40 bytes after its header hold 3, even if
  // the count says 5.
  const uint64_t entries = std::min(count, available / 12);
  std::vector<uint8_t> table(entries * 12);
  if (entries > 0 && !file.read_at(d + 12, table)) return std::nullopt;
  std::vector<X3fSection> out;
  out.reserve(entries);
  for (uint64_t i = 0; i < entries; ++i) {
    const uint8_t* e = table.data() + 12 * i;
    X3fSection s;
    s.offset = base::load<uint32_t>(e, ByteOrder::kLittle);
    s.length = base::load<uint32_t>(e + 4, ByteOrder::kLittle);
    std::memcpy(s.type.data(), e + 8, 4);
    out.push_back(s);
  }
  return out;
}

namespace {

// Damage ends one heap and lets its parent go on; a stop unwinds through all levels.
enum class CiffWalk { kDone, kDamaged, kStopped };

CiffWalk walk_heap(tiff::ByteSource& file, uint64_t start, uint64_t end, uint32_t depth,
                   uint32_t& budget, const std::function<bool(const CiffEntry&)>& visit) {
  // The smallest heap is 6 bytes: a 2-byte entry count and the 4-byte table offset at its end.
  if (end < start || end - start < 6 || depth > CiffWalkLimits::kMaxDepth) {
    return CiffWalk::kDamaged;
  }
  uint8_t word[4];
  if (!file.read_at(end - 4, word)) return CiffWalk::kDamaged;
  // Offsets count from the start of their own heap, so a sub-heap's are relative to that sub-heap.
  const uint64_t t = start + base::load<uint32_t>(word, ByteOrder::kLittle);
  if (t >= end || end - t < 2 || !file.read_at(t, std::span<uint8_t>(word, 2))) {
    return CiffWalk::kDamaged;
  }
  const uint64_t count = base::load<uint16_t>(word, ByteOrder::kLittle);
  if (end - t - 2 < 10 * count) return CiffWalk::kDamaged;
  std::vector<uint8_t> table(10 * count);
  if (count > 0 && !file.read_at(t + 2, table)) return CiffWalk::kDamaged;
  for (uint64_t i = 0; i < count; ++i) {
    // Spent on every entry, skipped ones included, and shared by reference across the recursion,
    // so it bounds the total work even when heaps overlap or repeat.
    if (budget == 0) return CiffWalk::kStopped;
    --budget;
    const uint8_t* e = table.data() + 10 * i;
    const uint16_t tag = base::load<uint16_t>(e, ByteOrder::kLittle);
    if (tag & 0xC000) continue;  // the data lies in the entry itself
    const uint64_t size = base::load<uint32_t>(e + 2, ByteOrder::kLittle);
    const uint64_t at = start + base::load<uint32_t>(e + 6, ByteOrder::kLittle);
    // The data must end at or before the entry table: with the table at 1000, data at 900 may be
    // 100 bytes long but not 101.
    if (at > t || t - at < size) continue;
    if (!visit(CiffEntry{static_cast<uint16_t>(tag & 0x3FFF), at, size})) {
      return CiffWalk::kStopped;
    }
    // The type is bits 8 to 13 of the tag: 0x300A gives 0x30, a sub-heap, and 0x180E gives 0x18,
    // plain data. A sub-heap is visited before its contents.
    const uint32_t type = (tag >> 8) & 0x3F;
    // A damaged sub-heap ends only its own branch.
    if (type >= 0x28 && type <= 0x37 &&
        walk_heap(file, at, at + size, depth + 1, budget, visit) == CiffWalk::kStopped) {
      return CiffWalk::kStopped;
    }
  }
  return CiffWalk::kDone;
}

}  // namespace

// False covers a damaged top heap, a spent budget and a visitor that stopped on purpose, so
// ciff_capture_time ignores the result.
bool ciff_walk(tiff::ByteSource& file, uint64_t start, uint64_t end, uint32_t depth,
               uint32_t& budget, const std::function<bool(const CiffEntry&)>& visit) {
  return walk_heap(file, start, end, depth, budget, visit) == CiffWalk::kDone;
}

std::optional<uint32_t> ciff_capture_time(tiff::ByteSource& file, uint64_t start, uint64_t end,
                                          uint32_t depth, uint32_t& budget) {
  std::optional<uint32_t> found;
  bool failed = false;
  ciff_walk(file, start, end, depth, budget, [&](const CiffEntry& e) {
    if (e.tag != 0x180E || e.size < 4) return true;
    uint8_t word[4];
    if (file.read_at(e.offset, word)) {
      found = base::load<uint32_t>(word, ByteOrder::kLittle);
    } else {
      failed = true;
    }
    return false;
  });
  if (failed) return std::nullopt;
  return found;
}

RawResult<std::vector<uint32_t>> read_u32_table(base::ByteView block, base::ByteOrder order,
                                                uint64_t start, uint64_t count) {
  std::vector<uint32_t> out;
  // Grown as the values are read: a count from a file allocates no more than its block holds.
  out.reserve(std::min<uint64_t>(count, block.size() / 4));
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = start + 4 * i;
    // One value past the end fails the whole read: in a 10-byte block from 0, the values at 0 and
    // 4 are read and the third, at 8, returns the error.
    if (at > block.size() || block.size() - at < 4) return raw_fail(past_end_error(at, 4));
    out.push_back(base::load<uint32_t>(block.data() + at, order));
  }
  return out;
}

std::optional<tiff::ByteRange> tiff_entry_value_range(const tiff::TiffEntry& entry,
                                                      base::ByteOrder order, uint64_t base) {
  if (entry.field_type < 1 || entry.field_type > 13) return std::nullopt;
  const uint64_t size = entry.byte_size();
  // A value of up to four bytes sits in the entry itself and has no range: two 16-bit values do,
  // three do not.
  if (size <= 4) return std::nullopt;
  const uint64_t offset = entry.offset(order);
  // Saturates instead of wrapping, so an overflowing sum cannot pass for a position near the start
  // of the file.
  const uint64_t at = base > UINT64_MAX - offset ? UINT64_MAX : base + offset;
  return tiff::ByteRange{at, size};
}

std::vector<tiff::ByteRange> ifd_value_ranges(const tiff::TiffIfd& ifd, base::ByteOrder order,
                                              uint64_t base) {
  std::vector<tiff::ByteRange> out;
  for (const auto& [tag, entry] : ifd.entries) {
    if (auto range = tiff_entry_value_range(entry, order, base)) out.push_back(*range);
  }
  return out;
}

}  // namespace trevanoke::raw

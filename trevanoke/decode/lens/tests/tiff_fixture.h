// A small little- or big-endian TIFF writer for the lens-data tests: directories laid out one
// after another, each entry's value inline or after its directory, so a test states exactly the
// tags a maker reader must see.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <algorithm>
#include <type_traits>

#include "trevanoke/base/bytes.h"
#include "trevanoke/decode/lens/lens_sampling.h"
#include "trevanoke/tiff/ifd_reader.h"

namespace trevanoke::decode::lens::testing {

// The value bytes are final: append_ifd copies them as they are and encodes only tag, type, count
// and offset. Build an entry with the same TiffWriter that appends it, or its values and its
// directory end up in different byte orders.
struct Entry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  std::vector<uint8_t> bytes;  // count × type size, in the file's byte order
};

// Holds nothing but the byte order; the output buffer belongs to the caller. Take header() first,
// then call append_ifd on that buffer: the header is 8 bytes long and points at offset 8, so the
// first directory lands where it says. ifd_size lets a test work out where a later directory will
// start before writing a pointer to it.
class TiffWriter {
 public:
  explicit TiffWriter(bool little = true) : little_(little) {}
  base::ByteOrder order() const {
    return little_ ? base::ByteOrder::kLittle : base::ByteOrder::kBig;
  }

  template <class T>
  std::vector<uint8_t> words(const std::vector<T>& values) const {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Shifting the unsigned form gives the two's complement bytes of negative values: int16_t -2
      // becomes 0xFFFE.
      std::make_unsigned_t<T> v = static_cast<std::make_unsigned_t<T>>(values[i]);
      for (std::size_t b = 0; b < sizeof(T); ++b) {
        // For the 16-bit value 0x0102, little-endian shifts by 0 then 8 and writes 02 01;
        // big-endian shifts by 8 then 0 and writes 01 02.
        const std::size_t shift = 8 * (little_ ? b : sizeof(T) - 1 - b);
        out[i * sizeof(T) + b] = uint8_t(v >> shift);
      }
    }
    return out;
  }
  std::vector<uint8_t> floats(const std::vector<float>& values) const {
    std::vector<uint32_t> bits;
    for (float f : values) {
      uint32_t u;
      // Copies the bit pattern rather than converting the number, so 1.0f becomes 0x3F800000 and
      // words() can then order its bytes.
      std::memcpy(&u, &f, 4);
      bits.push_back(u);
    }
    return words(bits);
  }
  Entry ascii(uint16_t tag, const std::string& text) const {
    std::vector<uint8_t> b(text.begin(), text.end());
    // The terminator counts towards the entry's size: "abc" gives 4 bytes and stays inline, while
    // "abcd" gives 5 and goes out of line.
    b.push_back(0);
    return {tag, 2, uint32_t(b.size()), b};
  }
  Entry shorts(uint16_t tag, const std::vector<uint16_t>& v) const {
    return {tag, 3, uint32_t(v.size()), words(v)};
  }
  Entry sshorts(uint16_t tag, const std::vector<int16_t>& v) const {
    return {tag, 8, uint32_t(v.size()), words(v)};
  }
  Entry longs(uint16_t tag, const std::vector<uint32_t>& v, uint16_t type = 4) const {
    return {tag, type, uint32_t(v.size()), words(v)};
  }
  Entry slongs(uint16_t tag, const std::vector<int32_t>& v) const {
    return {tag, 9, uint32_t(v.size()), words(v)};
  }
  Entry float_entry(uint16_t tag, const std::vector<float>& v) const {
    return {tag, 11, uint32_t(v.size()), floats(v)};
  }
  // The bytes are not reordered, so a structure nested in them must already be in the order its
  // reader expects.
  Entry undefined(uint16_t tag, const std::vector<uint8_t>& v) const {
    return {tag, 7, uint32_t(v.size()), v};
  }

  // The bytes a directory of these entries takes, its out-of-line data included.
  static std::size_t ifd_size(const std::vector<Entry>& entries) {
    // Must match what append_ifd writes: a 2-byte count, 12 bytes per entry and a 4-byte next
    // pointer, then out-of-line values padded to even length. Two entries, one with a 5-byte
    // value, take 2 + 24 + 4 + 6 = 36 bytes.
    std::size_t n = 2 + 12 * entries.size() + 4;
    for (const auto& e : entries) {
      if (e.bytes.size() > 4) n += e.bytes.size() + (e.bytes.size() & 1);
    }
    return n;
  }
  // Appends a directory at out.size(); offsets of out-of-line data are out.size() − base.
  void append_ifd(std::vector<uint8_t>& out, std::vector<Entry> entries,
                  std::size_t base = 0) const {
    // TIFF wants entries in ascending tag order. The vector is a by-value copy, so the caller's
    // order stays as it was; entries sharing a tag may come out in either order.
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
    const std::size_t start = out.size();
    // Position in out where the tail will begin. With start 8 and two entries it is 8 + 2 + 24 + 4
    // = 38.
    std::size_t data = start + 2 + 12 * entries.size() + 4;
    append(out, words(std::vector<uint16_t>{uint16_t(entries.size())}));
    std::vector<uint8_t> tail;
    for (const auto& e : entries) {
      append(out, words(std::vector<uint16_t>{e.tag, e.type}));
      append(out, words(std::vector<uint32_t>{e.count}));
      if (e.bytes.size() <= 4) {
        std::vector<uint8_t> v = e.bytes;
        // Short values sit at the front of the 4-byte field in both byte orders: a big-endian
        // SHORT of 5 becomes 00 05 00 00.
        v.resize(4, 0);
        append(out, v);
      } else {
        // tail.size() is read before this value is added, so it is the value's own position in the
        // tail.
        append(out, words(std::vector<uint32_t>{uint32_t(data + tail.size() - base)}));
        append(tail, e.bytes);
        // Keeps later values on even offsets when the directory starts on one. The entry's count
        // has already been written and leaves the pad byte out.
        if (e.bytes.size() & 1) tail.push_back(0);
      }
    }
    append(out, words(std::vector<uint32_t>{0}));
    append(out, tail);
  }
  // A TIFF header whose IFD0 follows at offset 8.
  std::vector<uint8_t> header(const char* magic = nullptr) const {
    std::vector<uint8_t> h;
    if (magic) {
      // A custom magic must supply four bytes, and its byte-order mark should agree with little_,
      // which still governs the offset that follows.
      h.assign(magic, magic + 4);
    } else {
      h = little_ ? std::vector<uint8_t>{'I', 'I', 42, 0} : std::vector<uint8_t>{'M', 'M', 0, 42};
    }
    append(h, words(std::vector<uint32_t>{8}));
    return h;
  }
  static void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
    out.insert(out.end(), more.begin(), more.end());
  }

 private:
  bool little_;
};

// An IfdReader over bytes the test keeps alive.
inline tiff::IfdReader reader_over(const std::vector<uint8_t>& bytes, uint64_t base = 0) {
  auto r = tiff::open_tiff_header(
      std::make_unique<tiff::BufferSource>(base::ByteView(bytes.data(), bytes.size())), base);
  return std::move(r.value());
}

// The opener captures the vector by reference, so the vector must outlive it. Each call makes a
// new source over the bytes as they stand at that moment.
inline SourceOpener opener_over(const std::vector<uint8_t>& bytes) {
  return [&bytes]() -> std::unique_ptr<tiff::ByteSource> {
    return std::make_unique<tiff::BufferSource>(base::ByteView(bytes.data(), bytes.size()));
  };
}

}  // namespace trevanoke::decode::lens::testing

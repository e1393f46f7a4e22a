// A small writer of TIFF structures for tests: IFDs with entries of any type, chains, SubIFDs
// and out-of-line values, in either byte order. Tests that need independent fixtures use the
// files made by libtiff's tools (tests/data).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "trevanoke/base/bytes.h"

namespace trevanoke::tiff::testing {

struct Entry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  std::vector<uint8_t> value;  // count × type-size bytes, in the file's byte order
};

class TiffBuilder {
 public:
  explicit TiffBuilder(bool little = true) : little_(little) {
    bytes_ = little ? std::vector<uint8_t>{'I', 'I', 0x2A, 0, 0, 0, 0, 0}
                    : std::vector<uint8_t>{'M', 'M', 0, 0x2A, 0, 0, 0, 0};
  }
  base::ByteOrder order() const {
    return little_ ? base::ByteOrder::kLittle : base::ByteOrder::kBig;
  }

  std::vector<uint8_t> u16s(std::initializer_list<uint16_t> v) const {
    std::vector<uint8_t> out(v.size() * 2);
    std::size_t i = 0;
    for (uint16_t x : v) base::store<uint16_t>(out.data() + 2 * i++, x, order());
    return out;
  }
  std::vector<uint8_t> u32s(std::initializer_list<uint32_t> v) const {
    std::vector<uint8_t> out(v.size() * 4);
    std::size_t i = 0;
    for (uint32_t x : v) base::store<uint32_t>(out.data() + 4 * i++, x, order());
    return out;
  }
  Entry shorts(uint16_t tag, std::initializer_list<uint16_t> v) const {
    return {tag, 3, static_cast<uint32_t>(v.size()), u16s(v)};
  }
  Entry longs(uint16_t tag, std::initializer_list<uint32_t> v) const {
    return {tag, 4, static_cast<uint32_t>(v.size()), u32s(v)};
  }
  Entry ascii(uint16_t tag, const std::string& s) const {
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return {tag, 2, static_cast<uint32_t>(v.size()), v};
  }
  Entry rational(uint16_t tag, uint32_t num, uint32_t den) const {
    return {tag, 5, 1, u32s({num, den})};
  }
  Entry bytes(uint16_t tag, uint16_t type, std::vector<uint8_t> v) const {
    return {tag, type, static_cast<uint32_t>(v.size()), std::move(v)};
  }

  // Appends raw bytes and returns their offset.
  uint32_t append(const std::vector<uint8_t>& data) {
    if (bytes_.size() % 2) bytes_.push_back(0);
    const auto at = static_cast<uint32_t>(bytes_.size());
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return at;
  }

  // Writes an IFD (entries in the given order) with its out-of-line values after it and
  // returns its offset; the next-IFD pointer is `next`.
  uint32_t add_ifd(const std::vector<Entry>& entries, uint32_t next = 0) {
    if (bytes_.size() % 2) bytes_.push_back(0);
    const auto at = static_cast<uint32_t>(bytes_.size());
    const std::size_t n = entries.size();
    bytes_.resize(at + 2 + 12 * n + 4, 0);
    base::store<uint16_t>(bytes_.data() + at, static_cast<uint16_t>(n), order());
    for (std::size_t i = 0; i < n; ++i) {
      const Entry& e = entries[i];
      uint8_t* p = bytes_.data() + at + 2 + 12 * i;
      base::store<uint16_t>(p, e.tag, order());
      base::store<uint16_t>(p + 2, e.type, order());
      base::store<uint32_t>(p + 4, e.count, order());
      if (e.value.size() <= 4) {
        if (!e.value.empty()) std::memcpy(p + 8, e.value.data(), e.value.size());
      } else {
        const uint32_t off = append(e.value);
        p = bytes_.data() + at + 2 + 12 * i;
        base::store<uint32_t>(p + 8, off, order());
      }
    }
    base::store<uint32_t>(bytes_.data() + at + 2 + 12 * n, next, order());
    return at;
  }

  void set_next(uint32_t ifd_offset, uint32_t next) {
    const uint16_t n = base::load<uint16_t>(bytes_.data() + ifd_offset, order());
    base::store<uint32_t>(bytes_.data() + ifd_offset + 2 + 12 * n, next, order());
  }
  void set_first(uint32_t offset) { base::store<uint32_t>(bytes_.data() + 4, offset, order()); }

  std::vector<uint8_t>& data() { return bytes_; }

 private:
  bool little_;
  std::vector<uint8_t> bytes_;
};

}  // namespace trevanoke::tiff::testing

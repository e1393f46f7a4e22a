#include "trevanoke/raw/decompressors/jpeg_unstuffed.h"

#include <algorithm>
#include <cstring>

namespace trevanoke::raw {

UnstuffedData::UnstuffedData(base::ByteView coded) : coded_(coded) {
  const uint8_t* d = coded.data();
  const uint64_t n = coded.size();
  uint64_t q = 0, out = 0;
  while (q < n) {
    const void* ff = std::memchr(d + q, 0xFF, n - q);
    const uint64_t at = ff ? static_cast<uint64_t>(static_cast<const uint8_t*>(ff) - d) : n;
    out += at - q;
    if (at == n) break;
    if (at + 1 == n) {
      ++out;
      break;
    }
    if (d[at + 1] != 0x00) break;  // a marker
    stuffed_.push_back(out);
    ++out;
    q = at + 2;
  }
  size_ = out;
}

void UnstuffedData::copy(uint64_t from, uint64_t n, std::vector<uint8_t>& out) const {
  out.clear();
  if (from >= size_) return;
  n = std::min(n, size_ - from);
  out.resize(n);
  // The stored offset of unstuffed byte `from`: one more for every stuffed 0xFF before it.
  auto next = std::lower_bound(stuffed_.begin(), stuffed_.end(), from);
  uint64_t stored = from + static_cast<uint64_t>(next - stuffed_.begin());
  uint64_t at = from;
  uint8_t* o = out.data();
  while (at < from + n) {
    // Plain bytes up to the next stuffed 0xFF (itself included), then its 0x00 is skipped.
    const uint64_t stop = next != stuffed_.end() ? std::min(*next + 1, from + n) : from + n;
    std::memcpy(o + (at - from), coded_.data() + stored, stop - at);
    stored += stop - at + 1;
    at = stop;
    if (next != stuffed_.end()) ++next;
  }
}

void UnstuffedWindowReader::open(uint64_t bit) {
  first_ = bit / 8;
  data_.copy(first_, window_bytes_, window_);
  reader_ = BitReader::at_bit(window_.data(), window_.size(), bit % 8, false);
}

}  // namespace trevanoke::raw

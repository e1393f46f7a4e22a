#include "trevanoke/raw/decompressors/jpeg_unstuffed.h"

#include <algorithm>
#include <cstring>

#include "trevanoke/raw/decompressors/parallel.h"

namespace trevanoke::raw {

UnstuffedData::UnstuffedData(base::ByteView coded, uint64_t piece_bytes) : coded_(coded) {
  const uint8_t* d = coded.data();
  const uint64_t n = coded.size();
  piece_bytes = std::max<uint64_t>(piece_bytes, 1);
  struct Piece {
    uint64_t size = 0;              // unstuffed bytes up to its end or a marker
    std::vector<uint64_t> stuffed;  // offsets within the piece's unstuffed bytes
    bool marker = false;
  };
  std::vector<Piece> pieces((n + piece_bytes - 1) / piece_bytes);
  (void)parallel_for_each_index(pieces.size(), [&](std::size_t j) -> RawStatus {
    const uint64_t start = j * piece_bytes, end = std::min(n, start + piece_bytes);
    Piece& piece = pieces[j];
    // A stuffed pair across the piece's start is the piece before's (its first byte cannot be a
    // pair's second).
    uint64_t q = start > 0 && d[start - 1] == 0xFF && d[start] == 0x00 ? start + 1 : start;
    uint64_t out = 0;
    while (q < end) {
      const void* ff = std::memchr(d + q, 0xFF, end - q);
      const uint64_t at = ff ? static_cast<uint64_t>(static_cast<const uint8_t*>(ff) - d) : end;
      out += at - q;
      if (at == end) break;
      if (at + 1 == n) {
        ++out;
        break;
      }
      if (d[at + 1] != 0x00) {
        piece.marker = true;
        break;
      }
      piece.stuffed.push_back(out);
      ++out;
      q = at + 2;
    }
    piece.size = out;
    return {};
  });
  // The pieces one after another, up to the first marker.
  uint64_t out = 0;
  for (const Piece& piece : pieces) {
    for (uint64_t s : piece.stuffed) stuffed_.push_back(out + s);
    out += piece.size;
    if (piece.marker) break;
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

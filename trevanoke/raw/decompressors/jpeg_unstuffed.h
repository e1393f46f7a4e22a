// JPEG entropy-coded data addressed as its unstuffed bytes (a stuffed 0xFF 0x00 pair reads as
// 0xFF, the first marker ends the data) without an unstuffed copy of it all: stretches of it are
// copied out where a decoder needs them, for plain bit readers whose positions are unstuffed bits.
#pragma once

#include <cstdint>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/bitstreams/bit_reader.h"

namespace trevanoke::raw {

class UnstuffedData {
 public:
  // One pass over the data, in pieces of `piece_bytes` side by side: its unstuffed length and
  // where its stuffed 0xFF bytes stand. A 0xFF that is the last byte is a data byte.
  static constexpr uint64_t kPieceBytes = 262144;
  explicit UnstuffedData(base::ByteView coded, uint64_t piece_bytes = kPieceBytes);

  // Unstuffed bytes, up to the first marker.
  uint64_t size() const { return size_; }

  // Unstuffed bytes [from, from + n), fewer at the end of the data, into out.
  void copy(uint64_t from, uint64_t n, std::vector<uint8_t>& out) const;

 private:
  base::ByteView coded_;
  uint64_t size_ = 0;
  std::vector<uint64_t> stuffed_;  // unstuffed offsets of the 0xFF bytes a 0x00 follows
};

// A plain bit reader over a window of unstuffed data that moves on when asked to hold the next
// `bits` bits: its bits are those a plain reader over the whole unstuffed copy would give, zeros
// past the data included.
class UnstuffedWindowReader {
 public:
  UnstuffedWindowReader(const UnstuffedData& data, uint64_t window_bytes)
      : data_(data), window_bytes_(window_bytes) {}
  // The reader points into the window, which a move keeps and a copy would not.
  UnstuffedWindowReader(UnstuffedWindowReader&&) = default;
  UnstuffedWindowReader(const UnstuffedWindowReader&) = delete;

  // Starts at unstuffed bit `bit`.
  void open(uint64_t bit);
  // Moves the window when fewer than `bits` of its bits are left past the position.
  void hold(uint64_t bits) {
    const uint64_t end = first_ + window_.size();
    if (end < data_.size() && position() + bits > 8 * end) open(position());
  }
  // The position in unstuffed bits.
  uint64_t position() const { return 8 * first_ + reader_.position(); }
  BitReader& reader() { return reader_; }

 private:
  const UnstuffedData& data_;
  uint64_t window_bytes_;
  std::vector<uint8_t> window_;
  uint64_t first_ = 0;  // unstuffed offset of window_[0]
  BitReader reader_;
};

}  // namespace trevanoke::raw

// The coded sensor data a decoder reads, as one stream of bytes: held in memory, or left in the
// file and read through a SensorDataReader a stretch at a time, so that a banded decode of a
// large file holds a window of its data and never the whole.
#pragma once

#include <cstdint>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/raw_types.h"
#include "trevanoke/raw/sample_bands.h"

namespace trevanoke::raw {

// The stretch of coded data a serial decoder reading from the file holds at a time (a window
// holds at least its longest rows twice over, however wide).
inline constexpr uint64_t kCodedWindowBytes = uint64_t{4} << 20;

// Bytes [offset, offset + length) of the file, which the caller has checked lie within it: a view
// of `file` without a reader; with one, read through it into `held` (the view is of `held`).
RawResult<base::ByteView> sensor_bytes(base::ByteView file, const SensorDataReader* reader,
                                       uint64_t offset, uint64_t length,
                                       std::vector<uint8_t>& held);

class CodedData {
 public:
  // The stream held in memory.
  explicit CodedData(base::ByteView stream) : stream_(stream), size_(stream.size()) {}
  // The strips of the file (each checked to lie within it) one after another, read through
  // `reader`.
  CodedData(std::vector<StripRange> strips, const SensorDataReader& reader);

  uint64_t size() const { return size_; }
  // Whether the stream is held in memory (bytes() then never reads).
  bool held() const { return reader_ == nullptr; }
  // Bytes [offset, offset + length) of the stream, cut at its end (none past it): a view of the
  // held stream, or read into this object's buffer, valid until the next call.
  RawResult<base::ByteView> bytes(uint64_t offset, uint64_t length);

 private:
  base::ByteView stream_;
  std::vector<StripRange> strips_;
  const SensorDataReader* reader_ = nullptr;
  uint64_t size_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace trevanoke::raw

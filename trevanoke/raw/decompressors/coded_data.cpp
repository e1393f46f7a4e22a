/*
 * Hands out ranges of coded data as views, either straight into memory or into a buffer filled
 * through a reader. A range that crosses strips is gathered piece by piece, so the caller still
 * gets one contiguous view.
 */
#include "trevanoke/raw/decompressors/coded_data.h"

#include <algorithm>
#include <new>
#include <span>

namespace trevanoke::raw {

RawResult<base::ByteView> sensor_bytes(base::ByteView file, const SensorDataReader* reader,
                                       uint64_t offset, uint64_t length,
                                       std::vector<uint8_t>& held) {
  if (reader == nullptr) return base::ByteView(file.data() + offset, length);
  try {
    held.resize(length);
  } catch (const std::bad_alloc&) {
    return too_large("sensor data read");
  }
  TREVANOKE_TRY((*reader)(offset, std::span<uint8_t>(held.data(), held.size())));
  return base::ByteView(held.data(), held.size());
}

CodedData::CodedData(std::vector<StripRange> strips, const SensorDataReader& reader)
    : strips_(std::move(strips)), reader_(&reader) {
  for (const StripRange& s : strips_) size_ += s.length;
}

RawResult<base::ByteView> CodedData::bytes(uint64_t offset, uint64_t length) {
  if (offset >= size_) return base::ByteView();
  // Comparing with what is left after offset avoids the sum offset + length, which could wrap.
  length = std::min(length, size_ - offset);
  if (held()) return base::ByteView(stream_.data() + offset, length);
  if (strips_.size() == 1) {
    // The empty file view is not looked at, as reader_ is set once held() is false.
    return sensor_bytes(base::ByteView(), reader_, strips_[0].offset + offset, length, buffer_);
  }
  try {
    buffer_.resize(length);
  } catch (const std::bad_alloc&) {
    return too_large("sensor data read");
  }
  // The parts of the strips that the range covers, each read into its place.
  uint64_t start = 0, done = 0;
  for (const StripRange& s : strips_) {
    if (done == length) break;
    const uint64_t end = start + s.length;
    // Strips ending at or before the next wanted byte are passed over. With strips of 100 and 50
    // bytes, offset 90 and length 30, the first gives 10 bytes from its byte 90, the second 20
    // from its start.
    if (offset + done < end) {
      const uint64_t within = offset + done - start;
      const uint64_t n = std::min(s.length - within, length - done);
      TREVANOKE_TRY((*reader_)(s.offset + within, std::span<uint8_t>(buffer_.data() + done, n)));
      done += n;
    }
    start = end;
  }
  return base::ByteView(buffer_.data(), length);
}

}  // namespace trevanoke::raw

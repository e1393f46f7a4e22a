/*
 * Walks a JPEG stream segment by segment and picks the fixed fields out of frame and scan headers.
 * next() and next_partial() share read() and differ only in how they treat a segment that runs
 * past the stream. Apart from skipped fill bytes, position and count move only when a segment is
 * given, so a repeated call meets the same fault until the caller seeks. After a scan header the
 * reader stands at the entropy-coded data, whose end jpeg_entropy_data_end() finds for the
 * caller's seek().
 */
#include "trevanoke/base/jpeg_segments.h"

#include <algorithm>
#include <cstring>

namespace trevanoke::base {

void JpegSegmentReader::skip_fill() {
  while (remaining() >= 2 && stream_[pos_] == 0xFF && stream_[pos_ + 1] == 0xFF) ++pos_;
}

std::expected<JpegSegment, JpegSegmentFault> JpegSegmentReader::next() {
  return read(false);
}

std::expected<JpegSegment, JpegSegmentFault> JpegSegmentReader::next_partial() {
  return read(true);
}

std::expected<JpegSegment, JpegSegmentFault> JpegSegmentReader::read(bool partial) {
  skip_fill();
  if (remaining() < JpegLimits::kMarkerBytes) return std::unexpected(JpegSegmentFault::kEnd);
  if (stream_[pos_] != 0xFF) return std::unexpected(JpegSegmentFault::kNotMarker);
  if (given_ >= JpegLimits::kMaxSegments) return std::unexpected(JpegSegmentFault::kTooMany);
  JpegSegment seg;
  seg.marker = stream_[pos_ + 1];
  seg.offset = pos_;
  if (jpeg_standalone_marker(seg.marker)) {
    seg.end = pos_ + JpegLimits::kMarkerBytes;
    seg.payload = ByteView(stream_.data() + seg.end, 0);
    pos_ = seg.end;
    ++given_;
    return seg;
  }
  auto length = stream_.read_at<uint16_t>(pos_ + JpegLimits::kMarkerBytes, ByteOrder::kBig);
  if (!length) return std::unexpected(JpegSegmentFault::kNoLength);
  if (*length < JpegLimits::kMinSegmentLength)
    return std::unexpected(JpegSegmentFault::kShortLength);
  const std::size_t start = pos_ + JpegLimits::kSegmentHeaderBytes;
  const std::size_t declared = *length - JpegLimits::kMinSegmentLength;
  auto payload = stream_.sub(start, declared);
  if (!payload) {
    if (!partial) return std::unexpected(JpegSegmentFault::kPastEnd);
    seg.cut = true;
    // The length field was read in full, so start is at most the stream's size and the rest may be
    // empty.
    payload = stream_.sub_from(start);
  }
  seg.payload = *payload;
  seg.end = start + declared;
  // A cut segment ends beyond the stream; without the clamp remaining() would wrap round to a huge
  // count.
  pos_ = std::min(seg.end, stream_.size());
  ++given_;
  return seg;
}

std::size_t jpeg_entropy_data_end(ByteView stream, std::size_t start) {
  const uint8_t* d = stream.data();
  const std::size_t n = stream.size();
  std::size_t u = start;
  while (u + 1 < n) {
    // Only a 0xFF can begin a marker: find the next one in bulk.
    const void* ff = std::memchr(d + u, 0xFF, n - 1 - u);
    if (ff == nullptr) break;
    u = static_cast<std::size_t>(static_cast<const uint8_t*>(ff) - d);
    const uint8_t code = d[u + 1];
    // A 0xFF followed by 0xFF also stops the scan, at the first of the run; skip_fill() then moves
    // to the marker itself.
    if (code != 0x00 && !jpeg_restart_marker(code)) return u;
    ++u;
  }
  return n;
}

JpegFrameComponent JpegFrameHeader::component(std::size_t k) const {
  // Component 1 starts at 6 + 3 * 1 = 9; a sampling byte of 0x21 gives h = 2 and v = 1.
  const std::size_t at = JpegLimits::kSofFixedBytes + JpegLimits::kSofComponentBytes * k;
  const uint8_t hv = payload[at + 1];
  return JpegFrameComponent{payload[at], static_cast<uint8_t>(hv >> 4),
                            static_cast<uint8_t>(hv & 15), payload[at + 2]};
}

std::optional<JpegFrameHeader> read_jpeg_frame_header(ByteView payload) {
  if (payload.size() < JpegLimits::kSofFixedBytes) return std::nullopt;
  ByteCursor cursor(payload, ByteOrder::kBig);
  JpegFrameHeader h;
  // The four reads take 1 + 2 + 2 + 1 = 6 bytes, which the size check has covered, so each
  // dereference holds a value.
  h.precision = *cursor.u8();
  h.height = *cursor.u16();
  h.width = *cursor.u16();
  h.count = *cursor.u8();
  h.payload = payload;
  return h;
}

std::optional<JpegScanHeader> read_jpeg_scan_header(ByteView payload) {
  if (payload.empty()) return std::nullopt;
  return JpegScanHeader{payload[0], payload};
}

}  // namespace trevanoke::base

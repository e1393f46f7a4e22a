// The JPEG segment iterator of trevanoke/base under the raw decoders' names, and the DHT table
// walk that the lossless, DCT and Hasselblad decoders share (it reports in RawError).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/jpeg_segments.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

using base::jpeg_entropy_data_end;
using base::jpeg_restart_marker;
using base::jpeg_standalone_marker;
using base::JpegFrameComponent;
using base::JpegFrameHeader;
using base::JpegLimits;
using base::JpegScanHeader;
using base::JpegSegment;
using base::JpegSegmentFault;
using base::JpegSegmentReader;
using base::kJpegDht;
using base::kJpegDqt;
using base::kJpegDri;
using base::kJpegEoi;
using base::kJpegSoi;
using base::kJpegSos;
using base::read_jpeg_frame_header;
using base::read_jpeg_scan_header;

// One table of a DHT payload.
struct JpegDhtTable {
  uint8_t table_class = 0;  // high four bits of the first byte: 0 DC (or lossless), 1 AC
  uint8_t slot = 0;         // low four bits
  std::span<const uint8_t, 16> counts;
  std::span<const uint8_t> symbols;
};

// Calls fn(table) for the tables of a DHT payload while more than 16 bytes are left; fn returns
// std::expected<bool, RawError>, false to stop. A table whose symbols run past the payload ends
// the walk with corrupt(truncated_text).
template <class Fn>
std::expected<void, RawError> for_each_dht_table(base::ByteView payload,
                                                 std::string_view truncated_text, Fn&& fn) {
  base::ByteCursor cursor(payload, base::ByteOrder::kBig);
  while (cursor.remaining() >= JpegLimits::kDhtTableHeaderBytes) {
    const uint8_t tc_th = *cursor.u8();
    const base::ByteView counts = *cursor.bytes(16);
    std::size_t total = 0;
    for (uint8_t c : counts.span()) total += c;
    auto symbols = cursor.bytes(total);
    if (!symbols) return corrupt(std::string(truncated_text));
    JpegDhtTable table{static_cast<uint8_t>(tc_th >> 4), static_cast<uint8_t>(tc_th & 15),
                       std::span<const uint8_t, 16>(counts.data(), 16), symbols->span()};
    auto go_on = fn(table);
    if (!go_on) return std::unexpected(std::move(go_on).error());
    if (!*go_on) break;
  }
  return {};
}

}  // namespace trevanoke::raw

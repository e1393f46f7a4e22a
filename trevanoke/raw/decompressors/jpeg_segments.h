// The JPEG segment iterator over the checked byte view (markers with their payloads, fill bytes,
// standalone markers, the end of the entropy-coded data after a scan header) and the DHT, SOF and
// SOS readers that the lossless, DCT and Hasselblad decoders share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// The structural sizes of a JPEG stream, each with the reason for it.
struct JpegLimits {
  // A marker is 0xFF and a code byte; a segment adds a 16-bit big-endian length field.
  static constexpr std::size_t kMarkerBytes = 2;
  static constexpr std::size_t kSegmentHeaderBytes = 4;
  // The length field counts its own two bytes, so anything below 2 is malformed; being 16 bits,
  // it bounds a payload to 65,533 bytes, so no segment can make a reader allocate or walk more.
  static constexpr std::size_t kMinSegmentLength = 2;
  static constexpr std::size_t kMaxPayloadBytes = 65535 - 2;
  // A DHT table: its class and slot byte and 16 code-length counts, then the symbols.
  static constexpr std::size_t kDhtTableHeaderBytes = 17;
  // A frame header: precision, height, width and component count, then 3 bytes per component.
  static constexpr std::size_t kSofFixedBytes = 6;
  static constexpr std::size_t kSofComponentBytes = 3;
  // A scan header: the component count, 2 bytes per component, then Ss, Se and Ah/Al.
  static constexpr std::size_t kSosComponentBytes = 2;
  static constexpr std::size_t kSosTrailerBytes = 3;
};

inline constexpr uint8_t kJpegSoi = 0xD8;
inline constexpr uint8_t kJpegEoi = 0xD9;
inline constexpr uint8_t kJpegSos = 0xDA;
inline constexpr uint8_t kJpegDht = 0xC4;
inline constexpr uint8_t kJpegDqt = 0xDB;
inline constexpr uint8_t kJpegDri = 0xDD;

// SOI, EOI, RST0 to RST7 and TEM carry no length field and no payload.
constexpr bool jpeg_standalone_marker(uint8_t marker) {
  return marker == kJpegSoi || marker == kJpegEoi || (marker >= 0xD0 && marker <= 0xD7) ||
         marker == 0x01;
}
constexpr bool jpeg_restart_marker(uint8_t marker) {
  return marker >= 0xD0 && marker <= 0xD7;
}

struct JpegSegment {
  uint8_t marker = 0;
  std::size_t offset = 0;  // of the 0xFF that begins the marker
  std::size_t end = 0;     // just past the segment
  base::ByteView payload;  // after the length field; empty for a standalone marker
};

// Why no segment was read. Each decoder words these in its own error texts.
enum class JpegSegmentFault : uint8_t {
  kEnd,          // fewer than two bytes are left
  kNotMarker,    // the next byte is not 0xFF
  kNoLength,     // a marker that takes a length field, but fewer than two bytes follow it
  kShortLength,  // the length field is below 2
  kPastEnd,      // the segment runs past the end of the stream
};

// Walks the segments of a stream from an offset (2, past the SOI, by default). A scan header is
// followed by entropy-coded data, which the owner skips with seek(entropy_data_end(...)).
class JpegSegmentReader {
 public:
  explicit JpegSegmentReader(base::ByteView stream, std::size_t offset = JpegLimits::kMarkerBytes)
      : stream_(stream), pos_(offset < stream.size() ? offset : stream.size()) {}

  // Skips fill bytes: any 0xFF followed by another 0xFF.
  void skip_fill();
  // The next segment, after any fill bytes; on a fault the position stays at the fault.
  std::expected<JpegSegment, JpegSegmentFault> next();

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return stream_.size() - pos_; }
  void seek(std::size_t offset) { pos_ = offset < stream_.size() ? offset : stream_.size(); }

 private:
  base::ByteView stream_;
  std::size_t pos_ = 0;
};

// The end of the entropy-coded data that starts at `start`: the offset of the first marker that
// is neither a stuffed 0xFF 0x00 nor a restart marker, or the stream's size when there is none.
std::size_t jpeg_entropy_data_end(base::ByteView stream, std::size_t start);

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

struct JpegFrameComponent {
  uint8_t id = 0;
  uint8_t h = 0;  // sampling factors as stored (0 to 15)
  uint8_t v = 0;
  uint8_t quant_slot = 0;
};

// The fixed fields of a frame header (SOF0 to SOF15); the components are read separately, once
// the caller has judged their count.
struct JpegFrameHeader {
  uint8_t precision = 0;
  uint16_t height = 0;
  uint16_t width = 0;
  uint8_t count = 0;
  base::ByteView payload;
  // Whether the payload holds all `count` component entries.
  bool components_present() const {
    return payload.size() >= JpegLimits::kSofFixedBytes + JpegLimits::kSofComponentBytes * count;
  }
  // Component k < count, once components_present().
  JpegFrameComponent component(std::size_t k) const;
};

// The fixed fields, or std::nullopt when the payload is shorter than 6 bytes.
std::optional<JpegFrameHeader> read_jpeg_frame_header(base::ByteView payload);

// A scan header (SOS): the component count and accessors for the fields after it.
struct JpegScanHeader {
  uint8_t count = 0;
  base::ByteView payload;
  // Whether the payload holds the component selectors and Ss (which a Hasselblad header needs),
  // or all of the header.
  bool start_present() const { return payload.size() > JpegLimits::kSosComponentBytes * count + 1; }
  bool complete() const {
    return payload.size() >=
           1 + JpegLimits::kSosComponentBytes * count + JpegLimits::kSosTrailerBytes;
  }
  uint8_t component_id(std::size_t j) const { return payload[1 + 2 * j]; }
  uint8_t table_selectors(std::size_t j) const { return payload[2 + 2 * j]; }
  uint8_t spectral_start() const { return payload[1 + 2 * count]; }
  uint8_t spectral_end() const { return payload[2 + 2 * count]; }
  uint8_t approximation() const { return payload[3 + 2 * count]; }  // Ah << 4 | Al
};

// The scan header, or std::nullopt for an empty payload.
std::optional<JpegScanHeader> read_jpeg_scan_header(base::ByteView payload);

}  // namespace trevanoke::raw

// The one JPEG segment iterator over the checked byte view (markers with their payloads, fill
// bytes, standalone markers, the end of the entropy-coded data after a scan header) and the SOF
// and SOS readers, for the raw decoders and every metadata reader that walks a JPEG stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "trevanoke/base/byte_reader.h"

namespace trevanoke::base {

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
  // Segments one reader gives. Every step moves on by two bytes at least, so a walk is linear
  // in the stream already; the cap ends a stream of empty markers (thousands of TEM or RST
  // codes) before a caller has worked on each. A real stream has a few dozen segments before
  // its first scan (a progressive one some hundred in all).
  static constexpr std::size_t kMaxSegments = 65536;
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
  ByteView payload;        // after the length field; empty for a standalone marker
  // Set by next_partial() for a segment whose length runs past the stream: the payload holds
  // the bytes there are, and `end` lies where the length says the segment ends.
  bool cut = false;
};

// Why no segment was read. Each decoder words these in its own error texts.
enum class JpegSegmentFault : uint8_t {
  kEnd,          // fewer than two bytes are left
  kNotMarker,    // the next byte is not 0xFF
  kNoLength,     // a marker that takes a length field, but fewer than two bytes follow it
  kShortLength,  // the length field is below 2
  kPastEnd,      // the segment runs past the end of the stream
  kTooMany,      // the reader has given JpegLimits::kMaxSegments segments
};

// Walks the segments of a stream from an offset (2, past the SOI, by default). A scan header is
// followed by entropy-coded data, which the owner skips with seek(entropy_data_end(...)).
class JpegSegmentReader {
 public:
  explicit JpegSegmentReader(ByteView stream, std::size_t offset = JpegLimits::kMarkerBytes)
      : stream_(stream), pos_(offset < stream.size() ? offset : stream.size()) {}

  // Skips fill bytes: any 0xFF followed by another 0xFF.
  void skip_fill();
  // The next segment, after any fill bytes; on a fault the position stays at the fault.
  std::expected<JpegSegment, JpegSegmentFault> next();
  // As next(), for a reader over the first bytes of a longer stream (a window of a file, or a
  // file read in part): a segment that runs past the end is given cut, and the reader then
  // stands at the end.
  std::expected<JpegSegment, JpegSegmentFault> next_partial();

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return stream_.size() - pos_; }
  void seek(std::size_t offset) { pos_ = offset < stream_.size() ? offset : stream_.size(); }

 private:
  std::expected<JpegSegment, JpegSegmentFault> read(bool partial);

  ByteView stream_;
  std::size_t pos_ = 0;
  std::size_t given_ = 0;
};

// The end of the entropy-coded data that starts at `start`: the offset of the first marker that
// is neither a stuffed 0xFF 0x00 nor a restart marker, or the stream's size when there is none.
std::size_t jpeg_entropy_data_end(ByteView stream, std::size_t start);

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
  ByteView payload;
  // Whether the payload holds all `count` component entries.
  bool components_present() const {
    return payload.size() >= JpegLimits::kSofFixedBytes + JpegLimits::kSofComponentBytes * count;
  }
  // Component k < count, once components_present().
  JpegFrameComponent component(std::size_t k) const;
};

// The fixed fields, or std::nullopt when the payload is shorter than 6 bytes.
std::optional<JpegFrameHeader> read_jpeg_frame_header(ByteView payload);

// A scan header (SOS): the component count and accessors for the fields after it.
struct JpegScanHeader {
  uint8_t count = 0;
  ByteView payload;
  // Whether the payload holds the component selectors and Ss (which a Hasselblad header needs),
  // or all of the header.
  bool start_present() const { return payload.size() > JpegLimits::kSosComponentBytes * count + 1; }
  bool complete() const {
    return payload.size() >=
           1 + JpegLimits::kSosComponentBytes * count + JpegLimits::kSosTrailerBytes;
  }
  uint8_t component_id(std::size_t j) const { return payload[1 + 2 * j]; }
  uint8_t table_selectors(std::size_t j) const { return payload[2 + 2 * j]; }
  uint8_t spectral_start() const { return payload[1 + std::size_t{2} * count]; }
  uint8_t spectral_end() const { return payload[2 + std::size_t{2} * count]; }
  uint8_t approximation() const { return payload[3 + std::size_t{2} * count]; }  // Ah << 4 | Al
};

// The scan header, or std::nullopt for an empty payload.
std::optional<JpegScanHeader> read_jpeg_scan_header(ByteView payload);

}  // namespace trevanoke::base

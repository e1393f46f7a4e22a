/*
 * Walks the marker segments of a JPEG stream from SOI to the first SOS and gathers frame, table
 * and restart data into one LjpegHeader. These segments may come in any order, because their
 * contents are held until the scan header is reached and the links between them are checked only
 * after the loop. Each frame component is then tied to the Huffman table that its scan entry
 * selects. The entropy-coded bytes are not read; only the offset where they begin is kept.
 */
#include "trevanoke/raw/decompressors/ljpeg_header.h"

#include <fmt/format.h>

#include <algorithm>

#include "trevanoke/raw/decompressors/jpeg_segments.h"

namespace trevanoke::raw {

std::expected<LjpegHeader, RawError> parse_ljpeg_header(base::ByteView bytes) {
  const std::size_t n = bytes.size();
  if (n < 4 || bytes[0] != 0xFF || bytes[1] != kJpegSoi)
    return corrupt("lossless JPEG without SOI");

  LjpegHeader h;
  bool have_frame = false;
  base::ByteView sos;
  JpegSegmentReader segments(bytes);
  for (;;) {
    segments.skip_fill();
    if (segments.remaining() < JpegLimits::kSegmentHeaderBytes)
      return corrupt("lossless JPEG headers end early");
    auto seg = segments.next();
    if (!seg) {
      if (seg.error() == JpegSegmentFault::kNotMarker)
        return corrupt("lossless JPEG headers end early");
      return corrupt("lossless JPEG segment");
    }
    const uint8_t m = seg->marker;
    const base::ByteView p = seg->payload;
    switch (m) {
      case 0xC0:
      case 0xC1:
      case 0xC2:
      case 0xC3: {
        const auto frame = read_jpeg_frame_header(p);
        if (!frame) return corrupt("SOF3");
        const std::size_t nf = frame->count;
        if (nf < 1 || nf > 4 || !frame->components_present()) return corrupt("SOF3 components");
        h.precision = frame->precision;
        h.height = frame->height;
        h.width = frame->width;
        // A second frame header replaces the first, so the list is emptied rather than appended
        // to.
        h.components.clear();
        for (std::size_t k = 0; k < nf; ++k) {
          const JpegFrameComponent fc = frame->component(k);
          LjpegComponent c;
          c.id = fc.id;
          // LjpegComponent promises factors of at least 1, so a stored 0 becomes 1.
          c.h = std::max<uint8_t>(1, fc.h);
          c.v = std::max<uint8_t>(1, fc.v);
          h.components.push_back(c);
        }
        have_frame = true;
        break;
      }
      case 0xC5:
      case 0xC6:
      case 0xC7:
      case 0xC9:
      case 0xCA:
      case 0xCB:
      case 0xCD:
      case 0xCE:
      case 0xCF:
        return unsupported(fmt::format("JPEG process {:#x}", m));
      case kJpegDht:
        TREVANOKE_TRY(for_each_dht_table(
            p, "DHT", [&](const JpegDhtTable& t) -> std::expected<bool, RawError> {
              // Tables for slots of 4 and above are passed over; a table sent again for a slot
              // replaces the earlier one.
              if (t.slot < 4) {
                TREVANOKE_ASSIGN_OR_RETURN(HuffmanTable table,
                                           build_huffman_table(t.counts, t.symbols));
                h.tables[t.slot] = std::make_shared<const HuffmanTable>(std::move(table));
              }
              return true;
            }));
        break;
      case kJpegDri:
        if (p.size() < 2) return corrupt("DRI");
        h.restart_interval = *p.read_at<uint16_t>(0, base::ByteOrder::kBig);
        break;
      case kJpegEoi:
        return corrupt("EOI before a scan");
      case kJpegSos:
        sos = p;
        h.scan_start = seg->end;
        break;
      default:
        break;
    }
    // The break inside the switch leaves only the switch, so the loop is ended here.
    if (m == kJpegSos) break;
  }

  if (!have_frame) return corrupt("SOS before SOF3");
  const auto scan = read_jpeg_scan_header(sos);
  if (!scan) return corrupt("SOS");
  const std::size_t nf = h.components.size();
  const std::size_t ns = scan->count;
  if (ns != nf || !scan->complete()) return unsupported("lossless JPEG with several scans");
  // Ids decide the pairing only if the scan names every frame component; otherwise entries pair by
  // position. Frame ids 1, 2 with scan ids 0, 1 lack the 2, so component 0 takes entry 0 although
  // its id sits in entry 1.
  bool all_found = true;
  for (const auto& c : h.components) {
    bool found = false;
    for (std::size_t j = 0; j < ns; ++j) found |= scan->component_id(j) == c.id;
    all_found &= found;
  }
  h.component_tables.clear();
  for (std::size_t k = 0; k < nf; ++k) {
    std::size_t entry = k;
    if (all_found) {
      for (std::size_t j = 0; j < ns; ++j) {
        if (scan->component_id(j) == h.components[k].id) {
          entry = j;
          break;
        }
      }
    }
    if (entry >= ns) return corrupt("SOS component");
    const uint8_t sel = scan->table_selectors(entry);
    // The DC table slot is the high nibble: 0x10 selects slot 1, and a value above 0x3F would
    // index past the four slots.
    if (sel > 0x3F || !h.tables[sel >> 4]) return corrupt("SOS Huffman table");
    h.component_tables.push_back(static_cast<uint8_t>(sel >> 4));
  }
  const uint8_t ss = scan->spectral_start();
  const uint8_t al = scan->approximation() & 15;
  // The point transform must stay below the precision so that at least one bit of each sample
  // remains.
  if (h.precision < 2 || h.precision > 16 || ss < 1 || ss > 7 || al >= h.precision) {
    return corrupt("lossless JPEG predictor, precision or point transform");
  }
  h.predictor = ss;
  h.point_transform = al;
  return h;
}

}  // namespace trevanoke::raw

#include "trevanoke/raw/decompressors/ljpeg_header.h"

#include <fmt/format.h>

namespace trevanoke::raw {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

std::expected<LjpegHeader, RawError> parse_ljpeg_header(base::ByteView bytes) {
  const uint8_t* d = bytes.data();
  const std::size_t n = bytes.size();
  if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return corrupt("lossless JPEG without SOI");

  LjpegHeader h;
  bool have_frame = false;
  std::size_t off = 2;
  std::size_t sos_payload = 0;
  std::size_t sos_len = 0;
  for (;;) {
    while (off + 1 < n && d[off] == 0xFF && d[off + 1] == 0xFF) ++off;
    if (n - off < 4 || d[off] != 0xFF) return corrupt("lossless JPEG headers end early");
    const uint8_t m = d[off + 1];
    const std::size_t seg = be16(d + off + 2);
    if (seg < 2 || seg > n - off - 2) return corrupt("lossless JPEG segment");
    const std::size_t payload = off + 4;
    const std::size_t plen = seg - 2;
    const std::size_t next = off + 2 + seg;
    const uint8_t* p = d + payload;
    switch (m) {
      case 0xC0:
      case 0xC1:
      case 0xC2:
      case 0xC3: {
        if (plen < 6) return corrupt("SOF3");
        const std::size_t nf = p[5];
        if (nf < 1 || nf > 4 || plen < 6 + 3 * nf) return corrupt("SOF3 components");
        h.precision = p[0];
        h.height = be16(p + 1);
        h.width = be16(p + 3);
        h.components.clear();
        for (std::size_t k = 0; k < nf; ++k) {
          LjpegComponent c;
          c.id = p[6 + 3 * k];
          const uint8_t hv = p[7 + 3 * k];
          c.h = static_cast<uint8_t>(std::max(1, hv >> 4));
          c.v = static_cast<uint8_t>(std::max(1, hv & 15));
          h.components.push_back(c);
        }
        have_frame = true;
        break;
      }
      case 0xC5: case 0xC6: case 0xC7: case 0xC9: case 0xCA: case 0xCB: case 0xCD: case 0xCE:
      case 0xCF:
        return unsupported(fmt::format("JPEG process {:#x}", m));
      case 0xC4: {
        std::size_t q = 0;
        while (plen - q > 16) {
          const uint8_t slot = p[q] & 15;
          std::span<const uint8_t, 16> counts(p + q + 1, 16);
          std::size_t total = 0;
          for (uint8_t c : counts) total += c;
          if (plen - q < 17 + total) return corrupt("DHT");
          if (slot < 4) {
            TREVANOKE_ASSIGN_OR_RETURN(HuffmanTable t,
                                       build_huffman_table(counts, std::span<const uint8_t>(p + q + 17, total)));
            h.tables[slot] = std::make_shared<const HuffmanTable>(std::move(t));
          }
          q += 17 + total;
        }
        break;
      }
      case 0xDD:
        if (plen < 2) return corrupt("DRI");
        h.restart_interval = be16(p);
        break;
      case 0xD9:
        return corrupt("EOI before a scan");
      case 0xDA:
        sos_payload = payload;
        sos_len = plen;
        break;
      default:
        break;
    }
    off = next;
    if (m == 0xDA) break;
  }

  if (!have_frame) return corrupt("SOS before SOF3");
  if (sos_len == 0) return corrupt("SOS");
  const uint8_t* p = d + sos_payload;
  const std::size_t nf = h.components.size();
  const std::size_t ns = p[0];
  if (ns != nf || sos_len < 4 + 2 * nf) return unsupported("lossless JPEG with several scans");
  bool all_found = true;
  for (const auto& c : h.components) {
    bool found = false;
    for (std::size_t j = 0; j < ns; ++j) found |= p[1 + 2 * j] == c.id;
    all_found &= found;
  }
  h.component_tables.clear();
  for (std::size_t k = 0; k < nf; ++k) {
    std::size_t entry = k;
    if (all_found) {
      for (std::size_t j = 0; j < ns; ++j) {
        if (p[1 + 2 * j] == h.components[k].id) {
          entry = j;
          break;
        }
      }
    }
    if (entry >= ns) return corrupt("SOS component");
    const uint8_t sel = p[2 + 2 * entry];
    if (sel > 0x3F || !h.tables[sel >> 4]) return corrupt("SOS Huffman table");
    h.component_tables.push_back(static_cast<uint8_t>(sel >> 4));
  }
  const uint8_t ss = p[1 + 2 * ns];
  const uint8_t al = p[3 + 2 * ns] & 15;
  if (h.precision < 2 || h.precision > 16 || ss < 1 || ss > 7 || al >= h.precision) {
    return corrupt("lossless JPEG predictor, precision or point transform");
  }
  h.predictor = ss;
  h.point_transform = al;
  h.scan_start = off;
  return h;
}

}  // namespace trevanoke::raw

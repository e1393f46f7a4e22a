// Gain-map JPEGs for tests: a JPEG with an `hdrgm` gain map as a Multi-Picture Format
// secondary image, spliced from two JPEGs (the photo and the map), and the XMP texts around it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trevanoke::decode::test {

using Bytes = std::vector<std::uint8_t>;

inline void put_be(Bytes& b, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline std::string xmp(const std::string& attributes, const std::string& elements = "") {
  return "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
         "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
         "xmlns:hdrgm='http://ns.adobe.com/hdr-gain-map/1.0/' "
         "xmlns:xmpNote='http://ns.adobe.com/xmp/note/' " +
         attributes + ">" + elements + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

// One APPn segment: its marker, length, signature and body.
inline Bytes app_segment(std::uint8_t marker, const std::string& signature, const Bytes& body) {
  Bytes b = {0xFF, marker};
  put_be(b, 2 + signature.size() + body.size(), 2);
  b.insert(b.end(), signature.begin(), signature.end());
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A JPEG with an `hdrgm` gain map as a Multi-Picture Format secondary image, spliced from two
// JPEGs (cjpeg's, in the tests): the photo and the grey rendering of the same frame as the map.
// `primary_segments` and `map_segments` follow each image's XMP (ISO 21496-1 segments, say).
inline Bytes splice_gain_map_jpeg(const Bytes& primary, const Bytes& map,
                                  const std::string& primary_xmp, const std::string& map_xmp,
                                  bool with_mpf = true, const Bytes& primary_segments = {},
                                  const Bytes& map_segments = {}) {
  const std::string xmp_sig("http://ns.adobe.com/xap/1.0/\0", 29);
  Bytes p_xmp = app_segment(0xE1, xmp_sig, Bytes(primary_xmp.begin(), primary_xmp.end()));
  Bytes m_xmp = app_segment(0xE1, xmp_sig, Bytes(map_xmp.begin(), map_xmp.end()));
  p_xmp.insert(p_xmp.end(), primary_segments.begin(), primary_segments.end());
  m_xmp.insert(m_xmp.end(), map_segments.begin(), map_segments.end());
  // MPF: "MPF\0", a big-endian TIFF header, one IFD with an MP Entry tag of two 16-byte entries.
  const auto mpf_body = [](std::uint32_t primary_size, std::uint32_t map_size,
                           std::uint32_t map_offset) {
    Bytes t = {'M', 'M', 0, 0x2A, 0, 0, 0, 8};
    put_be(t, 1, 2);       // one entry
    put_be(t, 0xB002, 2);  // MP Entry
    put_be(t, 7, 2);       // UNDEFINED
    put_be(t, 32, 4);      // two entries
    put_be(t, 26, 4);      // right after this IFD (8 + 2 + 12 + 4)
    put_be(t, 0, 4);       // next IFD
    put_be(t, 0, 4), put_be(t, primary_size, 4), put_be(t, 0, 4), put_be(t, 0, 4);
    put_be(t, 0, 4), put_be(t, map_size, 4), put_be(t, map_offset, 4), put_be(t, 0, 4);
    return t;
  };
  const Bytes mpf_probe = app_segment(0xE2, std::string("MPF\0", 4), mpf_body(0, 0, 0));
  Bytes out = {0xFF, 0xD8};
  out.insert(out.end(), p_xmp.begin(), p_xmp.end());
  const std::size_t mpf_header = out.size() + 4 + 4;  // marker, length, "MPF\0"
  const std::size_t primary_size =
      2 + p_xmp.size() + (with_mpf ? mpf_probe.size() : 0) + primary.size() - 2;
  if (with_mpf) {
    const Bytes mpf =
        app_segment(0xE2, std::string("MPF\0", 4),
                    mpf_body(static_cast<std::uint32_t>(primary_size),
                             static_cast<std::uint32_t>(2 + m_xmp.size() + map.size() - 2),
                             static_cast<std::uint32_t>(primary_size - mpf_header)));
    out.insert(out.end(), mpf.begin(), mpf.end());
  }
  out.insert(out.end(), primary.begin() + 2, primary.end());
  out.push_back(0xFF), out.push_back(0xD8);
  out.insert(out.end(), m_xmp.begin(), m_xmp.end());
  out.insert(out.end(), map.begin() + 2, map.end());
  return out;
}

inline const std::string kVersionOnly = xmp("hdrgm:Version='1.0'");
inline const std::string kMapXmp =
    xmp("hdrgm:Version='1.0' hdrgm:GainMapMax='2' hdrgm:HDRCapacityMax='2' hdrgm:OffsetSDR='0' "
        "hdrgm:OffsetHDR='0'");

}  // namespace trevanoke::decode::test

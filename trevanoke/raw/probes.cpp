/*
 * Answers small questions about TIFF directories by reading single tags through the reader, where
 * a missing tag becomes an empty value and not an error. The preview tests share two local
 * predicates, one for RGB or YCbCr photometry and one for a reduced JPEG image, and stop at the
 * first directory that passes. The scan check and the Samsung table use no TIFF data. The table is
 * built once, on first use, and is read-only afterwards; nothing else is kept between calls.
 */
#include "trevanoke/raw/probes.h"

#include <algorithm>

#include "trevanoke/raw/facts_query.h"

namespace trevanoke::raw {

using namespace tiff;

namespace {

std::optional<uint32_t> first(const TiffReader& r, const TiffIfd& ifd, uint16_t tag) {
  return tiff_read_uint_tag(r, ifd, tag);
}

bool photometric_rgb(const TiffReader& r, const TiffIfd& ifd) {
  auto p = first(r, ifd, kTagPhotometric);
  return p && (*p == 2 || *p == 6);
}

bool reduced_jpeg(const TiffReader& r, const TiffIfd& ifd) {
  auto sub = first(r, ifd, kTagNewSubfileType);
  if (!sub || (*sub & 1) == 0) return false;
  // An absent tag is an empty optional, which compares unequal to 7, so it needs no test of its
  // own.
  if (first(r, ifd, kTagCompression) != 7u) return false;
  if (!photometric_rgb(r, ifd)) return false;
  auto counts = tiff_read_uints(r, ifd, kTagStripByteCounts, 65536);
  // One non-zero strip is enough; a directory whose counts are all zero has no image data to
  // offer.
  return counts && std::any_of(counts->begin(), counts->end(), [](uint32_t c) { return c != 0; });
}

}  // namespace

std::pair<std::optional<uint32_t>, std::optional<uint32_t>> read_dcs_level_tags(
    const TiffReader& reader, const TiffIfd& ifd) {
  return {first(reader, ifd, 1007), first(reader, ifd, 1008)};
}

std::pair<std::optional<uint32_t>, std::optional<uint32_t>> read_epson_tag_pair(
    const TiffReader& reader, const TiffIfd& ifd) {
  return {first(reader, ifd, 523), first(reader, ifd, 524)};
}

bool has_kodak_compressed_rgb_ifd(const TiffReader& reader, std::span<const TiffIfd> ifds) {
  return std::any_of(ifds.begin(), ifds.end(), [&](const TiffIfd& ifd) {
    return first(reader, ifd, kTagCompression) == 65000u && photometric_rgb(reader, ifd);
  });
}

bool has_reduced_jpeg_ifd(const TiffReader& reader, std::span<const TiffIfd> ifds) {
  return std::any_of(ifds.begin(), ifds.end(),
                     [&](const TiffIfd& ifd) { return reduced_jpeg(reader, ifd); });
}

bool has_ljpeg_rgb_preview(const TiffReader& reader, std::span<const TiffIfd> ifds) {
  return has_reduced_jpeg_ifd(reader, ifds);
}

bool has_uncompressed_rgb_preview(const TiffReader& reader) {
  return std::any_of(reader.ifds.begin(), reader.ifds.end(), [&](const TiffIfd& ifd) {
    // A missing Compression tag counts as 1, the TIFF default, so such a directory can still pass
    // here.
    if (first(reader, ifd, kTagCompression).value_or(1) != 1) return false;
    if (!photometric_rgb(reader, ifd)) return false;
    auto bits = tiff_read_uints(reader, ifd, kTagBitsPerSample, 4);
    // all_of is true for an empty list, so the emptiness test keeps a directory without bit depths
    // from passing.
    return bits && !bits->empty() &&
           std::all_of(bits->begin(), bits->end(), [](uint32_t b) { return b == 8; });
  });
}

bool scan_covers_frame_components(std::span<const uint8_t> frame_components,
                                  std::span<const uint8_t> sos_payload) {
  const std::size_t n = sos_payload.empty() ? 0 : sos_payload[0];
  for (std::size_t c = 0; c < frame_components.size(); c += 3) {
    const uint8_t id = frame_components[c];
    bool found = false;
    // The count byte may promise more than the payload holds, so both bounds apply: with n = 3 and
    // 5 bytes, the ids at 1 and 3 are read and index 5 ends the loop.
    for (std::size_t k = 0; k < n && 1 + 2 * k < sos_payload.size(); ++k) {
      if (sos_payload[1 + 2 * k] == id) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

CfaLayout tiff_cfa_pattern(const TiffReader& reader, const TiffIfd& ifd) {
  std::array<uint8_t, 4> p{0, 1, 1, 2};
  // The default pattern is replaced as a whole or not at all; one colour index above 2 keeps all
  // four default cells.
  if (auto bytes = tiff_tag_bytes(reader, ifd, kTagCfaPattern);
      bytes && bytes->size() == 4 && (*bytes)[0] <= 2 && (*bytes)[1] <= 2 && (*bytes)[2] <= 2 &&
      (*bytes)[3] < 3) {
    std::copy(bytes->data(), bytes->data() + 4, p.begin());
  }
  return label_second_green(p, 2, 2);
}

std::vector<EmbeddedPreview> collect_tiff_previews(const TiffReader& reader) {
  std::vector<EmbeddedPreview> out;
  // A directory can add two entries, its strip first and then its JPEG stream. A missing width
  // becomes 0, the lowest size rank. Offsets are made absolute with reader.base but are not
  // compared with the file size here.
  for (const TiffIfd& ifd : reader.ifds) {
    const uint64_t width = first(reader, ifd, kTagImageWidth).value_or(0);
    auto offsets = tiff_read_uints(reader, ifd, kTagStripOffsets, 1);
    auto counts = tiff_read_uints(reader, ifd, kTagStripByteCounts, 1);
    if (offsets && counts && !offsets->empty() && !counts->empty() && (*counts)[0] > 0) {
      out.push_back({reader.base + (*offsets)[0], (*counts)[0], width});
    }
    auto jpeg = first(reader, ifd, kTagJpegInterchangeFormat);
    auto jpeg_len = first(reader, ifd, kTagJpegInterchangeFormatLength);
    if (jpeg && jpeg_len && *jpeg_len > 0) out.push_back({reader.base + *jpeg, *jpeg_len, width});
  }
  return out;
}

const HuffmanTable12& samsung_huffman_table() {
  static const HuffmanTable12 table = [] {
    // (code length, difference size), codes assigned in this order.
    static constexpr uint8_t kCodes[14][2] = {{3, 4},   {3, 7}, {2, 6},  {2, 5},  {4, 3},
                                              {6, 0},   {7, 9}, {8, 10}, {9, 11}, {10, 12},
                                              {10, 13}, {5, 1}, {4, 8},  {4, 2}};
    HuffmanTable12 t;
    std::size_t n = 0;
    for (const auto& code : kCodes) {
      // A code of L bits owns every 12-bit value that starts with it, 4096 >> L neighbouring
      // entries: the first code, 3 bits long, fills 0 to 511. The 14 codes add up to exactly 4096,
      // so no entry stays zero. Changing their order would change the bit patterns they stand for.
      const std::size_t slots = std::size_t{4096} >> code[0];
      for (std::size_t i = 0; i < slots && n < t.entries.size(); ++i) {
        t.entries[n++] = {code[0], code[1]};
      }
    }
    return t;
  }();
  return table;
}

}  // namespace trevanoke::raw

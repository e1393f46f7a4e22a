// Fujifilm RAF: a file that begins with the signature "FUJIFILMCCD-RAW". The header points at a
// JPEG preview (which carries the EXIF data), a raw directory and the raw data; the raw data is
// described by its own TIFF block or, in older files, by the directory alone.
#include "trevanoke/raw/containers/raf.h"

#include <fmt/format.h>

#include <algorithm>

#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/containers/jpeg_exif.h"
#include "trevanoke/raw/decompressors/fuji_compressed.h"
#include "trevanoke/raw/decompressors/packed.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/names.h"
#include "trevanoke/raw/probes.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

using namespace tiff;

namespace {

// Identifies RAF files by their signature, collects metadata from the JPEG preview and the raw
// directory, and decodes the sensor data. parse reads the fixed header first, then the JPEG part,
// then hands over to parse_raf when the raw data starts with a TIFF header, or to
// parse_raf_directory otherwise. Both return a RafLayout whose packing tells raf_sensor_data and
// decode_raf how the samples lie. Sizes from the layout must be in RawInfo before
// read_directory_geometry runs, since it checks its records against them. Header and directory
// numbers are big-endian.
constexpr std::string_view kFamily = "Fujifilm RAF";
constexpr uint64_t kHeaderFieldsAt = 84;
constexpr uint64_t kCompressionAt = 108;
constexpr uint64_t kRowLengthAt = 112;
constexpr uint32_t kMaxDirectoryRecords = 4096;
constexpr uint64_t kModelAt = 28, kModelBytes = 32;

// A read past the end gives 0, the same as a stored zero. Callers that must tell the two apart
// check the range first, as raf_header_u32 does.
uint32_t be_u32(base::ByteView b, uint64_t at) {
  return b.read_at<uint32_t>(at, ByteOrder::kBig).value_or(0);
}
uint16_t be_u16(base::ByteView b, uint64_t at) {
  return b.read_at<uint16_t>(at, ByteOrder::kBig).value_or(0);
}

// The first record with the tag wins if it occurs twice. The result points into the given
// directory, so it is valid only as long as that is.
const RafEntry* find_entry(std::span<const RafEntry> directory, uint16_t tag) {
  for (const RafEntry& e : directory) {
    if (e.tag == tag) return &e;
  }
  return nullptr;
}

std::optional<uint32_t> first_uint(const TiffReader& reader, const TiffIfd& ifd, uint16_t tag) {
  auto v = tiff_read_uints(reader, ifd, tag, 1);
  if (!v || v->empty()) return std::nullopt;
  return v->front();
}

// (red / green, 1, blue / green, 1) of a (green, red, blue) triple, or zeros.
std::array<float, 4> multipliers(uint32_t g, uint32_t r, uint32_t b) {
  // Any zero level gives all zeros, which also avoids dividing by a zero green. Levels of green
  // 302, red 604 and blue 453 give 2.0, 1, 1.5, 1.
  if (g == 0 || r == 0 || b == 0) return {};
  return {static_cast<float>(r) / static_cast<float>(g), 1.0f,
          static_cast<float>(b) / static_cast<float>(g), 1.0f};
}

// The as-shot multipliers: the 0xF00E triple when given, else directory tag 0x2FF0.
std::array<float, 4> raf_as_shot(std::optional<std::array<uint32_t, 3>> triple,
                                 std::span<const RafEntry> directory) {
  // A triple that is present is final: if it holds a zero the result is zeros, and the directory
  // is not tried.
  if (triple) return multipliers((*triple)[0], (*triple)[1], (*triple)[2]);
  const RafEntry* e = find_entry(directory, 0x2FF0);
  if (e == nullptr || e->data.size() < 8) return {};
  // The record has four 16-bit levels, green, red, green, blue; the one at byte 4 is skipped.
  return multipliers(be_u16(e->data, 0), be_u16(e->data, 2), be_u16(e->data, 6));
}

// The white-balance presets: daylight (0x2100), shade (0x2200) and fluorescent (0x2301) levels
// of the directory, each (green, red, ?, blue) as red, green, blue; zeros where absent.
std::array<std::array<float, 3>, 4> raf_wb_presets(std::span<const RafEntry> directory) {
  std::array<std::array<float, 3>, 4> presets{};
  const uint16_t tags[] = {0x2100, 0x2200, 0x2301};
  // The index in tags is also the preset's slot, so a missing record leaves its own slot at zero
  // without moving the others. The fourth slot is never filled here.
  for (std::size_t i = 0; i < std::size(tags); ++i) {
    const RafEntry* e = find_entry(directory, tags[i]);
    if (e == nullptr || e->data.size() < 8) continue;
    presets[i] = {static_cast<float>(be_u16(e->data, 2)), static_cast<float>(be_u16(e->data, 0)),
                  static_cast<float>(be_u16(e->data, 6))};
  }
  return presets;
}

// ⌈width × bits / 8⌉, raised to 4 × tag 0xF005 when that is larger; TooLarge "RAF row".
RawResult<uint32_t> raf_packed_row_bytes(uint32_t width, const RafTiff& t, uint32_t bits) {
  // Width 4000 at 14 bits needs 7000 bytes; a tag value of 1760 gives 7040, which wins and
  // accounts for padding at the row's end. The sum is done in 64 bits so that the limit test below
  // sees the true size.
  uint64_t bytes = (uint64_t{width} * bits + 7) / 8;
  if (auto stride = first_uint(t.reader, t.raw_ifd, 0xF005)) {
    bytes = std::max<uint64_t>(bytes, uint64_t{*stride} * 4);
  }
  if (bytes > UINT32_MAX) return too_large("RAF row");
  return static_cast<uint32_t>(bytes);
}

bool probe(const ContainerInput& input) {
  return input.file.starts_with("FUJIFILMCCD-RAW");
}

// Names, orientation, shot information and the thumbnail from the JPEG's EXIF block; the JPEG
// itself is the large preview.
void read_jpeg_part(base::ByteView file, uint64_t offset, uint64_t length, RawInfo& info) {
  // Each early return leaves the remaining fields as they were. parse relies on this: an empty
  // make or model tells it to use its own fallback.
  auto preview = jpeg_preview(file, offset, length);
  if (!preview) return;
  info.previews.push_back(*preview);
  auto exif = find_jpeg_exif_block(file, offset, length);
  if (!exif) return;
  auto reader = open_tiff_block(file, exif->first);
  if (!reader) return;
  info.make = tiff_read_ascii(*reader, reader->ifd0(), kTagMake, 64).value_or("");
  info.model = tiff_read_ascii(*reader, reader->ifd0(), kTagModel, 64).value_or("");
  info.flip = flip_from_exif_orientation(
      tiff_read_uint_tag(*reader, reader->ifd0(), kTagOrientation).value_or(1));
  read_exif_shot_info(*reader, info);
  for (const EmbeddedPreview& p : collect_tiff_previews(*reader)) {
    // Only a JPEG thumbnail of the EXIF block is a further preview.
    if (jpeg_preview(file, p.offset, p.length)) info.previews.push_back(p);
  }
}

// The Super CCD and frame records of the directory: the photosite layout (0x0130), the Super
// CCD readout size (0x0121: height, width) and the frame (0x0110: top, left; 0x0111: height,
// width), each used when it lies inside the sensor.
void read_directory_geometry(std::span<const RafEntry> directory, RawInfo& info) {
  const uint32_t sw = info.sensor_width, sh = info.sensor_height;
  const RafEntry* layout = find_entry(directory, 0x0130);
  const RafEntry* ccd = find_entry(directory, 0x0121);
  if (layout != nullptr && layout->data.size() >= 2) {
    info.fuji_layout = static_cast<uint8_t>(layout->data[0] >> 7);
    // Bit 3 of the second byte clear: the photosites are read out on the 45° grid.
    if ((layout->data[1] & 8) == 0 && ccd != nullptr && ccd->data.size() == 4) {
      const uint32_t h = be_u16(ccd->data, 0), w = be_u16(ccd->data, 2);
      if (w != 0 && h != 0 && w <= sw && h <= sh) {
        info.super_ccd_size = std::pair{w, h};
        // Centres the readout and rounds the margin down to an even number so that the CFA phase
        // is kept. A sensor 5000 wide with a readout of 4990 gives 10 / 2 = 5, rounded to 4. The
        // test above keeps sw - w from wrapping.
        info.visible_left = (sw - w) / 2 & ~1u;
        info.visible_top = (sh - h) / 2 & ~1u;
        info.visible_width = w;
        info.visible_height = h;
      }
    }
  }
  const RafEntry* at = find_entry(directory, 0x0110);
  const RafEntry* size = find_entry(directory, 0x0111);
  if (at != nullptr && size != nullptr && at->data.size() == 4 && size->data.size() == 4) {
    const uint32_t top = be_u16(at->data, 0), left = be_u16(at->data, 2);
    const uint32_t h = be_u16(size->data, 0), w = be_u16(size->data, 2);
    // The sums are made in 64 bits, so a large position cannot wrap around and pass the test.
    if (w != 0 && h != 0 && uint64_t{left} + w <= sw && uint64_t{top} + h <= sh) {
      info.fuji_frame = Rect{left, top, w, h};
    }
  }
}

RawResult<RawInfo> parse(const ContainerInput& input) {
  const base::ByteView file = input.file;
  // The argument is an index into the 32-bit header fields, not an offset. Index 3, between the
  // directory's offset and the raw offset, is not read.
  TREVANOKE_ASSIGN_OR_RETURN(const uint32_t jpeg_offset, raf_header_u32(file, 0));
  TREVANOKE_ASSIGN_OR_RETURN(const uint32_t jpeg_length, raf_header_u32(file, 1));
  TREVANOKE_ASSIGN_OR_RETURN(const uint32_t dir_offset, raf_header_u32(file, 2));
  TREVANOKE_ASSIGN_OR_RETURN(const uint32_t raw_offset, raf_header_u32(file, 4));
  TREVANOKE_ASSIGN_OR_RETURN(const uint32_t raw_length, raf_header_u32(file, 5));

  RawInfo info;
  read_jpeg_part(file, jpeg_offset, jpeg_length, info);
  // The header has its own copy of the model name in a fixed field of 32 bytes. Text without a
  // terminating zero takes the whole field, since find then returns npos and substr stops at the
  // end.
  if (info.model.empty()) {
    auto model = file.sub(kModelAt, kModelBytes).value_or(base::ByteView());
    const std::string_view text = model.as_chars();
    info.model = std::string(text.substr(0, text.find('\0')));
  }
  if (info.make.empty()) info.make = "FUJIFILM";
  normalize_raw_names(info);

  const std::vector<RafEntry> directory = raf_directory(file, dir_offset);
  // The length 4 is explicit because the signature ends in a zero byte, which a plain literal
  // would drop. The contains test comes first so that the optional from sub is dereferenced only
  // when it has a value.
  const bool tiff_part = file.contains(raw_offset, 4) &&
                         file.sub(raw_offset, 4)->starts_with(std::string_view("II*\0", 4));
  RafLayout layout;
  if (tiff_part) {
    TREVANOKE_ASSIGN_OR_RETURN(layout, parse_raf(file, raw_offset, directory, info));
  } else {
    TREVANOKE_ASSIGN_OR_RETURN(layout,
                               parse_raf_directory(file, raw_offset, raw_length, directory, info));
  }
  // The visible area starts as the whole sensor; read_directory_geometry below may narrow it, so
  // these lines must come first.
  info.sensor_width = info.visible_width = layout.width;
  info.sensor_height = info.visible_height = layout.height;
  info.bits = layout.bits;
  info.white = layout.white;
  info.black = layout.black;
  read_directory_geometry(directory, info);
  info.layout.payload = std::shared_ptr<const RafLayout>(std::make_shared<RafLayout>(layout));
  return info;
}

// Rows of 16-bit samples: `row_length` samples a row apart, the first `width` of each taken.
void unpack_rows(base::ByteView data, bool big_endian, uint64_t row_length,
                 base::PlaneView<uint16_t> out) {
  const ByteOrder order = big_endian ? ByteOrder::kBig : ByteOrder::kLittle;
  for (std::size_t y = 0; y < out.height(); ++y) {
    uint16_t* row = out.row(y);
    const uint64_t at = 2 * row_length * y;
    for (std::size_t x = 0; x < out.width(); ++x) {
      row[x] = data.read_at<uint16_t>(at + 2 * x, order).value_or(0);
    }
  }
}

// Vertical tiles of `tile_width` columns, each stored whole (every row) before the next.
void unpack_tiles(base::ByteView data, uint64_t tile_width, base::PlaneView<uint16_t> out) {
  const uint64_t h = out.height();
  for (uint64_t x0 = 0; x0 < out.width(); x0 += tile_width) {
    const uint64_t w = std::min<uint64_t>(tile_width, out.width() - x0);
    const uint64_t tile_at = 2 * x0 * h;
    for (uint64_t y = 0; y < h; ++y) {
      uint16_t* row = out.row(y) + x0;
      for (uint64_t x = 0; x < w; ++x) {
        row[x] = data.read_at<uint16_t>(tile_at + 2 * (y * tile_width + x), ByteOrder::kLittle)
                     .value_or(0);
      }
    }
  }
}

// The bytes a plain layout needs.
uint64_t plain_bytes_needed(const RafLayout& l) {
  const uint64_t w = l.width, h = l.height, rows_after = h == 0 ? 0 : h - 1;
  switch (l.packing) {
    case RafPacking::kRows:
      // The last row counts only its own samples, not the full stride, so a file may end without
      // the final padding. Width 4, row length 8 and 3 rows need 2 * (4 + 16) = 40 bytes, not 48.
      return 2 * (w + uint64_t{l.row_length_or_bits} * rows_after);
    case RafPacking::kTiles:
      return 2 * w * h;
    case RafPacking::kPackedBits:
      return (uint64_t{l.bits} * w + 7) / 8 + uint64_t{l.row_bytes} * rows_after;
    case RafPacking::kPackedWords:
      // Rows here end on a 32-bit word: 10 samples of 14 bits are 140 bits, so 5 words or 20
      // bytes, where the byte-packed case above needs 18.
      return (uint64_t{l.bits} * w + 31) / 32 * 4 + uint64_t{l.row_bytes} * rows_after;
    case RafPacking::kCompressed:
      return 0;
  }
  return 0;
}

}  // namespace

std::vector<StripRange> raf_sensor_data(const RafLayout& l) {
  // Coded data has no size that follows from the dimensions, so coded_data_reach supplies one from
  // the sample count.
  if (l.packing == RafPacking::kCompressed) {
    return {{l.data_offset, coded_data_reach(uint64_t{l.width} * l.height)}};
  }
  return {{l.data_offset, plain_bytes_needed(l)}};
}

// Index 0 is at byte 84, index 4 at 100. Unlike be_u32 alone, a field beyond the end of the file
// is an error and not 0.
RawResult<uint32_t> raf_header_u32(base::ByteView file, uint32_t index) {
  const uint64_t at = kHeaderFieldsAt + 4ull * index;
  if (!file.contains(at, 4)) return raw_fail(past_end_error(at, 4));
  return be_u32(file, at);
}

// Reads a 32-bit count, then records of tag, size and data. It has no error result: an offset
// outside the file gives an empty list, and a truncated record ends the list but keeps those
// before it.
std::vector<RafEntry> raf_directory(base::ByteView file, uint64_t offset) {
  std::vector<RafEntry> entries;
  if (!file.contains(offset, 4)) return entries;
  // The cap bounds the work that a damaged count could cause.
  const uint32_t count = std::min(be_u32(file, offset), kMaxDirectoryRecords);
  uint64_t at = offset + 4;
  for (uint32_t i = 0; i < count && file.contains(at, 4); ++i) {
    const uint16_t tag = be_u16(file, at);
    const uint16_t size = be_u16(file, at + 2);
    auto data = file.sub(at + 4, size);
    if (!data) break;
    entries.push_back(RafEntry{tag, *data});
    // The size covers the data only, so a record with 4 data bytes moves the position by 8.
    at += 4ull + size;
  }
  return entries;
}

// The tags that describe the raw data are not in IFD0 but in the directory that tag 0xF000 points
// to. The reader is returned along with that IFD because values are looked up through both.
std::optional<RafTiff> raf_open_tiff_block(base::ByteView file, uint64_t raw_offset) {
  auto reader = open_tiff_block(file, raw_offset);
  if (!reader) return std::nullopt;
  auto sub = first_uint(*reader, reader->ifd0(), 0xF000);
  if (!sub) return std::nullopt;
  auto header = file.sub(raw_offset, 8);
  if (!header || !tiff_header_order(*header)) return std::nullopt;
  auto ifd = tiff_read_ifd_of(*reader, *sub);
  if (!ifd) return std::nullopt;
  return RafTiff{std::move(*reader), std::move(*ifd)};
}

CfaLayout raf_cfa_layout(std::span<const RafEntry> directory, uint32_t code) {
  if (const RafEntry* x = find_entry(directory, 0x0131); x != nullptr && x->data.size() == 36) {
    const auto bytes = x->data.span();
    // Any value above 2 is not a colour here, and the function goes on to the other layouts
    // instead of failing.
    if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b <= 2; })) {
      // The record stores the cells last to first, so they are copied in reverse: cell 0 takes
      // byte 35. For a 6 x 6 grid this is a turn by 180 degrees.
      std::vector<uint8_t> cells(bytes.rbegin(), bytes.rend());
      return CfaLayout{std::move(cells), 6, 6};
    }
  }
  if (const RafEntry* l = find_entry(directory, 0x0130); l != nullptr && !l->data.empty()) {
    // The Super CCD photosite grid: rows of red and blue that change places every row, the
    // greens between them, read out either way round.
    if ((l->data[0] >> 7) == 0) return CfaLayout{{0, 1, 1, 2, 2, 1, 1, 0}, 4, 2};
    return CfaLayout{{0, 1, 2, 1, 2, 1, 0, 1}, 2, 4};
  }
  const uint8_t base[4] = {0, 1, 3, 2};
  // Bit 1 of the code shifts the base pattern by a row and bit 0 by a column. Code 0 gives 0, 1
  // over 3, 2, code 1 gives 1, 0 over 2, 3, and code 3 shifts both ways to 2, 3 over 1, 0.
  const uint32_t a = code >> 1 & 1, b = code & 1;
  CfaLayout out{std::vector<uint8_t>(4), 2, 2};
  for (uint32_t r = 0; r < 2; ++r) {
    for (uint32_t c = 0; c < 2; ++c) out.pattern[r * 2 + c] = base[((r + a) % 2) * 2 + (c + b) % 2];
  }
  return out;
}

// Writes the plan, CFA and white balance straight into info but returns the rest as the layout,
// which parse copies to info afterwards.
RawResult<RafLayout> parse_raf(base::ByteView file, uint64_t raw_offset,
                               std::span<const RafEntry> directory, RawInfo& info) {
  auto opened = raf_open_tiff_block(file, raw_offset);
  if (!opened) return corrupt("RAF raw directory");
  // Both references point into `opened`, which must therefore stay alive and unmoved for the rest
  // of the function.
  const TiffReader& r = opened->reader;
  const TiffIfd& ifd = opened->raw_ifd;
  auto width = first_uint(r, ifd, 0xF001);
  if (!width) return corrupt("RAF width");
  auto height = first_uint(r, ifd, 0xF002);
  if (!height) return corrupt("RAF height");
  const uint32_t bits = first_uint(r, ifd, 0xF003).value_or(12);
  TREVANOKE_TRY(check_image_size(*width, *height));
  if (bits < 8 || bits > 16) return unsupported(fmt::format("RAF of {}-bit samples", bits));
  auto offset = tiff_read_uint_tag(r, ifd, 0xF007);
  auto count = tiff_read_uint_tag(r, ifd, 0xF008);
  if (!offset || !count) return corrupt("RAF data");

  RafLayout l;
  l.width = *width;
  l.height = *height;
  l.bits = bits;
  // The packing is settled in order: the header's compression field, then tag 0xF006, then the
  // byte count. Compressed data has to be recognised first, because its byte count says nothing
  // about the sample format.
  const bool compressed = file.contains(kCompressionAt, 4) &&
                          (be_u32(file, kCompressionAt) == 2 || be_u32(file, kCompressionAt) == 3);
  if (compressed) {
    l.packing = RafPacking::kCompressed;
    info.plan = DecodePlan::kRafCompressed;
  } else if (first_uint(r, ifd, 0xF006) == 1u) {
    TREVANOKE_ASSIGN_OR_RETURN(l.row_bytes, raf_packed_row_bytes(l.width, *opened, bits));
    l.packing = RafPacking::kPackedWords;
    info.plan = DecodePlan::kRafPackedWords;
  } else if (uint64_t{*count} >= 2ull * l.width * l.height) {
    l.packing = RafPacking::kRows;
    info.plan = DecodePlan::kRafUnpacked;
  } else if (bits != 12) {
    return unsupported(fmt::format("RAF of {}-bit samples in {} bytes", bits, *count));
  } else {
    TREVANOKE_ASSIGN_OR_RETURN(l.row_bytes, raf_packed_row_bytes(l.width, *opened, 12));
    l.packing = RafPacking::kPackedBits;
    info.plan = DecodePlan::kRafPacked;
  }

  const uint32_t code = first_uint(r, ifd, 0xF009).value_or(4);
  // An absent tag becomes 4, and every code above 3 is treated as 0, the unshifted pattern.
  const CfaLayout cfa = raf_cfa_layout(directory, code < 4 ? code : 0);
  const uint64_t cells = cfa.rows * cfa.columns;
  // Asks for up to 36 values, enough for a 6 x 6 pattern. Without the tag pattern_rows and
  // pattern_columns are not set here, and they are what decode_raf tests before it builds a black
  // table.
  if (auto blacks = tiff_read_uints_max(r, ifd, 0xF00A, 36); blacks && !blacks->empty()) {
    if (std::any_of(blacks->begin(), blacks->end(), [](uint32_t v) { return v >= 65536; })) {
      return corrupt("RAF black level");
    }
    l.pattern_rows = static_cast<uint32_t>(cfa.rows);
    l.pattern_columns = static_cast<uint32_t>(cfa.columns);
    // The values are used cell by cell only if there is one for each cell of the CFA. Otherwise
    // the first is repeated over the pattern, so black_pattern has rows * columns entries in both
    // cases.
    if (blacks->size() == cells && cells >= 2) {
      l.black_pattern = *blacks;
    } else {
      l.black_pattern.assign(cells, blacks->front());
    }
  }
  info.cfa = label_second_green(cfa.pattern, cfa.rows, cfa.columns);

  std::optional<std::array<uint32_t, 3>> triple;
  if (auto wb = tiff_read_uints(r, ifd, 0xF00E, 3); wb && wb->size() >= 3) {
    triple = std::array<uint32_t, 3>{(*wb)[0], (*wb)[1], (*wb)[2]};
  }
  info.as_shot_wb = raf_as_shot(triple, directory);
  info.wb_presets = raf_wb_presets(directory);

  // The tag counts from the start of the raw TIFF block, so raw_offset is added to get a position
  // in the file.
  l.data_offset = raw_offset + *offset;
  l.data_size = *count;
  // For plain rows this field is the distance between rows in samples; for the other packings
  // chosen here it holds the bit depth.
  l.row_length_or_bits = l.packing == RafPacking::kRows ? l.width : bits;
  l.white = (uint32_t{1} << bits) - 1;
  return l;
}

// Handles files whose raw data has no TIFF block. The bit depth is not stored, so 14 bits and the
// matching white level of 16383 are fixed at the end.
RawResult<RafLayout> parse_raf_directory(base::ByteView file, uint64_t raw_offset,
                                         uint64_t raw_length, std::span<const RafEntry> directory,
                                         RawInfo& info) {
  const RafEntry* size = find_entry(directory, 0x0100);
  if (size == nullptr || size->data.size() != 4) return corrupt("RAF raw size");
  RafLayout l;
  // The size record holds the height before the width.
  l.height = be_u16(size->data, 0);
  l.width = be_u16(size->data, 2);
  TREVANOKE_TRY(check_image_size(l.width, l.height));
  // Becomes 0 when the raw offset lies beyond the file, where a plain subtraction would wrap to a
  // huge size.
  const uint64_t after = file.size() > raw_offset ? file.size() - raw_offset : 0;
  const bool version_0200 = file.sub(16, 4).value_or(base::ByteView()).as_chars() == "0200";
  l.big_endian = version_0200;
  uint32_t w = 0;
  // The header gives the row length in bytes, and halving it gives samples. For version "0200" w
  // stays 0, so such files reach the last branch and are read as big-endian rows.
  if (!version_0200 && file.contains(kRowLengthAt, 4)) w = be_u32(file, kRowLengthAt) / 2;
  // A stored row shorter than the image that divides it evenly means vertical tiles: width 4000
  // with w = 2000 is two tiles.
  if (w != 0 && w < l.width && l.width % w == 0) {
    l.packing = RafPacking::kTiles;
    l.row_length_or_bits = w;
    l.data_size = raw_length;
    info.plan = DecodePlan::kRafTiled;
  } else if (w == l.width && after >= 4ull * l.width * l.height) {
    l.packing = RafPacking::kRows;
    l.row_length_or_bits = 2 * l.width;
    l.data_size = after;
    info.plan = DecodePlan::kRafSuperCcdSr;
  } else {
    l.packing = RafPacking::kRows;
    l.row_length_or_bits = l.width;
    l.data_size = raw_length;
    info.plan = DecodePlan::kRafUnpacked;
  }
  const CfaLayout cfa = raf_cfa_layout(directory, 0);
  info.cfa = label_second_green(cfa.pattern, cfa.rows, cfa.columns);
  info.as_shot_wb = raf_as_shot(std::nullopt, directory);
  info.wb_presets = raf_wb_presets(directory);
  const RafEntry* black = find_entry(directory, 0x4000);
  const uint32_t level = black != nullptr && black->data.size() >= 8 ? be_u16(black->data, 0) : 0;
  l.black = {level, level, level, level};
  l.data_offset = raw_offset;
  l.bits = 14;
  l.white = 16383;
  return l;
}

// Gives the black pattern as seen from a shifted origin: output cell (0, 0) is input cell (x0 -
// fx, y0 - fy), wrapped into the pattern. For a 2 x 2 pattern 10, 20, 30, 40 with x0 = 1 and the
// other shifts 0, the result is 20, 10, 40, 30.
std::vector<uint32_t> raf_black_pattern(uint32_t rows, uint32_t columns,
                                        std::span<const uint32_t> pattern, uint32_t x0, uint32_t y0,
                                        uint32_t fx, uint32_t fy) {
  std::vector<uint32_t> out;
  if (rows == 0 || columns == 0) return out;
  const uint64_t n = uint64_t{rows} * columns;
  out.reserve(n);
  // The % operator keeps the sign of its left side, so -1 % 6 is -1. Adding m and reducing again
  // gives 5, a valid index.
  auto wrap = [](int64_t v, int64_t m) { return ((v % m) + m) % m; };
  for (uint64_t i = 0; i < n; ++i) {
    const int64_t r = static_cast<int64_t>(i / columns), c = static_cast<int64_t>(i % columns);
    const int64_t sc = wrap(c + int64_t{x0} - int64_t{fx}, columns);
    const int64_t sr = wrap(r + int64_t{y0} - int64_t{fy}, rows);
    const uint64_t at = static_cast<uint64_t>(sr * columns + sc);
    // A pattern shorter than rows * columns yields 0 for the missing cells.
    out.push_back(at < pattern.size() ? pattern[at] : 0);
  }
  return out;
}

// Checks that the data suffices before it allocates, for each packing. The black table is added at
// the end and does not depend on how the samples were stored.
RawResult<RawImage> decode_raf(base::ByteView file, const RawInfo& info, const RafLayout& l,
                               const CancelFlag* cancel) {
  TREVANOKE_TRY(check_image_size(l.width, l.height));
  TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView data,
                             slice_checked(file, l.data_offset, l.data_size));
  if (data.size() < 16) return corrupt("RAF data ends early");

  RawImage image;
  image.width = l.width;
  image.height = l.height;
  if (l.packing == RafPacking::kCompressed) {
    // The block runs to the end of the file; its header and stripe table are checked against
    // the image before the image is allocated.
    const base::ByteView block = file.sub_from(l.data_offset).value_or(base::ByteView());
    // The codec has to know which CFA it decodes, and the 6 x 6 pattern found at parse time is the
    // sign for it. info must therefore come from the same parse as the layout.
    const bool xtrans = info.cfa && info.cfa->rows == 6 && info.cfa->columns == 6;
    TREVANOKE_ASSIGN_OR_RETURN(
        const FujiCompressedBlock opened,
        open_fuji_compressed(block, FujiCompressedParams{l.width, l.height, l.bits, xtrans}));
    TREVANOKE_ASSIGN_OR_RETURN(image.samples, allocate_samples(l.width, l.height));
    TREVANOKE_TRY(fuji_compressed_decode(opened, image.samples.view(), cancel));
  } else {
    // Plain layouts: the data must hold every sample before the image is allocated.
    if (data.size() < plain_bytes_needed(l)) return corrupt("RAF data ends early");
    // unpack_rows and unpack_tiles take no cancel flag, so for them this is the last point at
    // which a request to stop is seen.
    if (is_cancelled(cancel)) return cancelled();
    TREVANOKE_ASSIGN_OR_RETURN(image.samples, allocate_samples(l.width, l.height));
    switch (l.packing) {
      case RafPacking::kRows:
        unpack_rows(data, l.big_endian, l.row_length_or_bits, image.samples.view());
        break;
      case RafPacking::kTiles:
        unpack_tiles(data, l.row_length_or_bits, image.samples.view());
        break;
      case RafPacking::kPackedBits:
      case RafPacking::kPackedWords: {
        // Packed words are read in groups of four bytes and packed bits in single bytes, which
        // matches the rounding in plain_bytes_needed.
        const PackedLayout packed{.group = l.packing == RafPacking::kPackedWords ? 4u : 1u,
                                  .bits = l.bits};
        TREVANOKE_TRY(packed_decode(data, packed, l.row_bytes, image.samples.view(), cancel));
        break;
      }
      // Compressed data was handled above; the case is listed so that the switch names every
      // packing.
      case RafPacking::kCompressed:
        break;
    }
  }
  image.black = l.black;
  image.white = l.white;
  if (l.pattern_rows != 0 && l.pattern_columns != 0) {
    uint32_t fx = 0, fy = 0;
    if (info.fuji_frame && info.fuji_layout == 2) {
      fx = info.fuji_frame->left;
      fy = info.fuji_frame->top;
    }
    // The stored pattern is anchored to the sensor's corner, so the visible margins are passed in
    // to make the table start at the visible area's first pixel.
    const auto pattern = raf_black_pattern(l.pattern_rows, l.pattern_columns, l.black_pattern,
                                           info.visible_left, info.visible_top, fx, fy);
    image.black_rows = l.pattern_rows;
    image.black_columns = l.pattern_columns;
    image.black_table.assign(pattern.begin(), pattern.end());
  }
  return image;
}

extern constinit const RawContainer kRafContainer{kFamily, false, probe, parse};

}  // namespace trevanoke::raw

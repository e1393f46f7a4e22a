// Sony ARW (and SR2): TIFF files of Sony with a colour filter array IFD. The plan follows from the
// raw IFD's Compression, its bit depth and how its strip size compares with the image size; the
// levels and white balance come from the camera facts and Sony's encrypted private directory.
#include "trevanoke/raw/containers/arw.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "trevanoke/base/text.h"
#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/containers/nef.h"
#include "trevanoke/raw/containers/orf.h"
#include "trevanoke/raw/decompressors/arw6.h"
#include "trevanoke/raw/decompressors/coded_data.h"
#include "trevanoke/raw/decompressors/file_pages.h"
#include "trevanoke/raw/decompressors/nef.h"
#include "trevanoke/raw/decompressors/packed.h"
#include "trevanoke/raw/decompressors/row_bands.h"
#include "trevanoke/raw/decompressors/sony.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/names.h"
#include "trevanoke/raw/probes.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

using namespace tiff;

namespace {

constexpr std::string_view kFamily = "Sony ARW";
constexpr uint16_t kTagDngPrivateData = 50740;
constexpr uint16_t kTagSonyToneCurve = 0x7010;
constexpr uint16_t kTagSr2Offset = 0x7200;
constexpr uint16_t kTagSr2Length = 0x7201;
constexpr uint16_t kTagSr2Key = 0x7221;
constexpr uint16_t kTagSr2Black = 0x7300;
constexpr uint16_t kTagSr2WbGrbg = 0x7303;
constexpr uint16_t kTagSr2BlackRggb = 0x7310;
constexpr uint16_t kTagSr2WbRggb = 0x7313;
constexpr uint16_t kTagSr2White = 0x787F;
constexpr uint16_t kTagSonyCameraSettings = 0x0114;
constexpr uint16_t kTagSonyCreativeStyle = 0xB020;
constexpr uint16_t kTagSonyLensType = 0xB027;
constexpr uint32_t kSonyCompressed = 32767;
constexpr uint32_t kLosslessJpeg = 7;
constexpr uint32_t kPhotometricYcbcr = 6;

// The private directory is a few tens of kilobytes; its values point back into the file before
// it, so reading it takes a copy of the file up to its end.
constexpr uint64_t kMaxSr2Bytes = 1 << 20;
constexpr uint64_t kMaxSr2End = 64ull << 20;

// A 32-bit value stored as a LONG or as four BYTE or UNDEFINED bytes in the file's order.
std::optional<uint32_t> u32_tag(const TiffReader& r, const TiffIfd& ifd, uint16_t tag) {
  const TiffEntry* e = ifd.find(tag);
  if (e == nullptr) return std::nullopt;
  if ((e->field_type == kTypeByte || e->field_type == kTypeUndefined) && e->count == 4) {
    return base::load<uint32_t>(e->value.data(), r.order);
  }
  return tiff_read_uint_tag(r, ifd, tag);
}

// The raw IFD: the first colour filter array IFD with strips or (lossless JPEG) tiles.
const TiffIfd* find_arw_raw_ifd(const TiffReader& reader) {
  if (const TiffIfd* strips = find_raw_ifd(reader)) return strips;
  for (const TiffIfd& ifd : reader.ifds) {
    if (tiff_read_uint_tag(reader, ifd, kTagPhotometric) == 32803u && ifd.has(kTagImageWidth) &&
        ifd.has(kTagTileOffsets)) {
      return &ifd;
    }
  }
  return nullptr;
}

std::array<uint32_t, 4> rggb_to_colour_index(const std::vector<uint32_t>& v) {
  return {v[0], v[1], v[3], v[2]};
}

}  // namespace

void sony_decrypt(std::span<uint8_t> data, uint32_t key) {
  std::array<uint32_t, 128> pad{};
  for (std::size_t p = 0; p < 4; ++p) {
    key = base::wrapping_add(base::wrapping_mul(key, 48828125u), 1u);
    pad[p] = key;
  }
  pad[3] = pad[3] << 1 | (pad[0] ^ pad[2]) >> 31;
  for (std::size_t p = 4; p < 127; ++p) {
    pad[p] = (pad[p - 4] ^ pad[p - 2]) << 1 | (pad[p - 3] ^ pad[p - 1]) >> 31;
  }
  std::size_t p = 127;
  for (std::size_t i = 0; i + 4 <= data.size(); i += 4, ++p) {
    pad[p & 127] = pad[(p + 1) & 127] ^ pad[(p + 65) & 127];
    const uint32_t word = base::load_be<uint32_t>(data.data() + i) ^ pad[p & 127];
    base::store<uint32_t>(data.data() + i, word, base::ByteOrder::kBig);
  }
}

namespace {

// The maker note of the EXIF IFD: "SONY DSC " or "SONY CAM " and three NULs before the IFD, or
// the IFD at the note's start (the ARW form); offsets relative to the file's TIFF block.
std::optional<TiffIfd> sony_note_ifd(const TiffReader& reader) {
  if (!reader.exif) return std::nullopt;
  const TiffEntry* entry = reader.exif->find(kTagMakerNote);
  if (entry == nullptr || entry->byte_size() <= 4) return std::nullopt;
  const uint64_t at = entry->offset(reader.order);
  uint64_t ifd_at = at;
  if (auto head = reader.data.sub(at, 12);
      head && (head->starts_with(std::string_view("SONY DSC \0\0\0", 12)) ||
               head->starts_with(std::string_view("SONY CAM \0\0\0", 12)))) {
    ifd_at = at + 12;
  }
  auto ifd = tiff_read_ifd_of(reader, ifd_at);
  if (!ifd) return std::nullopt;
  return std::move(*ifd);
}

void read_note_items(const TiffReader& reader, SonyMakerNote& note) {
  auto ifd = sony_note_ifd(reader);
  if (!ifd) return;
  if (auto lens = tiff_read_uint_tag(reader, *ifd, kTagSonyLensType)) note.lens_type = *lens;
  // The camera settings of the SLT, NEX and later DSLR bodies (1536 or 2048 bytes): byte 10 the
  // aspect ratio chosen (4 for 3:2, 8 for 16:9), byte 14 the colour space (1 sRGB, 2 Adobe RGB).
  if (auto type_count = tiff_entry_type_count(*ifd, kTagSonyCameraSettings);
      type_count && (type_count->second == 1536 || type_count->second == 2048)) {
    if (auto bytes = tiff_tag_bytes(reader, *ifd, kTagSonyCameraSettings);
        bytes && bytes->size() > 14) {
      note.wide_aspect = (*bytes)[10] == 8;
      if ((*bytes)[14] == 1 || (*bytes)[14] == 2) {
        note.color_space = static_cast<uint8_t>((*bytes)[14] - 1);
      }
    }
  }
  if (auto style = tiff_read_ascii(reader, *ifd, kTagSonyCreativeStyle, 64)) {
    if (auto name = base::trim(*style); !name.empty()) note.creative_style = std::string(name);
  }
}

}  // namespace

SonyMakerNote sony_maker_note(base::ByteView file, const TiffReader& reader) {
  SonyMakerNote note;
  read_note_items(reader, note);
  auto private_at = u32_tag(reader, reader.ifd0(), kTagDngPrivateData);
  if (!private_at) return note;
  auto sr2 = tiff_read_ifd_of(reader, *private_at);
  if (!sr2) return note;
  auto offset = u32_tag(reader, *sr2, kTagSr2Offset);
  auto length = u32_tag(reader, *sr2, kTagSr2Length);
  auto key = u32_tag(reader, *sr2, kTagSr2Key);
  if (!offset || !length || !key || *length < 2 || *length > kMaxSr2Bytes) return note;
  const uint64_t start = reader.base + *offset;
  const uint64_t end = start + *length;
  if (end > file.size() || end > kMaxSr2End) return note;
  std::vector<uint8_t> copy(file.data(), file.data() + end);
  sony_decrypt(std::span<uint8_t>(copy.data() + start, *length / 4 * 4), *key);
  TiffReader plain;
  plain.data = base::ByteView(copy.data() + reader.base, copy.size() - reader.base);
  plain.order = reader.order;
  plain.base = reader.base;
  auto ifd = tiff_read_ifd_of(plain, *offset);
  if (!ifd) return note;
  plain.ifds.push_back(std::move(*ifd));
  const TiffIfd& dir = plain.ifds.front();
  if (auto b = tiff_read_uints(plain, dir, kTagSr2BlackRggb, 4); b && b->size() == 4) {
    note.black = rggb_to_colour_index(*b);
  } else if (auto b0 = tiff_read_uints(plain, dir, kTagSr2Black, 4); b0 && b0->size() == 4) {
    note.black = rggb_to_colour_index(*b0);
  }
  if (auto w = tiff_read_uint_tag(plain, dir, kTagSr2White); w && *w != 0) note.white = *w;
  auto as_shot = [](uint32_t r, uint32_t g, uint32_t b, uint32_t g2) {
    return std::array<float, 4>{static_cast<float>(r), static_cast<float>(g), static_cast<float>(b),
                                static_cast<float>(g2)};
  };
  if (auto wb = tiff_read_uints(plain, dir, kTagSr2WbRggb, 4);
      wb && wb->size() == 4 && (*wb)[0] != 0 && (*wb)[1] != 0 && (*wb)[3] != 0) {
    note.as_shot = as_shot((*wb)[0], (*wb)[1], (*wb)[3], (*wb)[2]);
  } else if (auto g = tiff_read_uints(plain, dir, kTagSr2WbGrbg, 4);
             g && g->size() == 4 && (*g)[0] != 0 && (*g)[1] != 0 && (*g)[2] != 0) {
    note.as_shot = as_shot((*g)[1], (*g)[0], (*g)[2], (*g)[3]);
  }
  return note;
}

bool looks_like_arw6(base::ByteView strip) {
  auto count = strip.read_at<uint32_t>(0, base::ByteOrder::kLittle);
  if (!count || *count == 0 || *count > 64 || strip.size() < 32) return false;
  const uint64_t tile = base::load_le<uint64_t>(strip.data() + 8);
  const uint32_t width = base::load_le<uint32_t>(strip.data() + 24);
  if (tile > strip.size() || strip.size() - tile < 16) return false;
  const uint8_t* h = strip.data() + tile;
  const uint32_t word = base::load_be<uint32_t>(h + 12);
  return base::load_be<uint16_t>(h + 8) == width && ((word >> 20) & 63) == 16 &&
         ((word >> 10) & 63) == 27 && (word & 1023) == 512;
}

RawResult<RawInfo> parse_arw(base::ByteView file, const TiffReader& reader) {
  const TiffIfd* raw = find_arw_raw_ifd(reader);
  if (raw == nullptr) return unsupported("ARW without a raw image");
  auto width = tiff_read_uint_tag(reader, *raw, kTagImageWidth);
  if (!width) return corrupt("ARW width");
  auto height = tiff_read_uint_tag(reader, *raw, kTagImageLength);
  if (!height) return corrupt("ARW height");
  TREVANOKE_TRY(check_image_size(*width, *height));
  const uint32_t bits = tiff_read_uint_tag(reader, *raw, kTagBitsPerSample).value_or(12);
  if (bits == 0 || bits > 16) return unsupported(fmt::format("ARW of {}-bit samples", bits));
  const uint32_t compression = tiff_read_uint_tag(reader, *raw, kTagCompression).value_or(1);
  const uint32_t photometric = tiff_read_uint_tag(reader, *raw, kTagPhotometric).value_or(0);

  auto offsets = tiff_read_strip_list(reader, *raw, kTagStripOffsets);
  auto counts = tiff_read_strip_list(reader, *raw, kTagStripByteCounts);
  if (!offsets && compression == kLosslessJpeg) {
    // Lossless JPEG data comes in tiles.
    offsets = tiff_read_strip_list(reader, *raw, kTagTileOffsets);
    counts = tiff_read_strip_list(reader, *raw, kTagTileByteCounts);
  }
  ArwLayout layout;
  if (offsets && counts && offsets->size() == counts->size()) {
    for (std::size_t i = 0; i < offsets->size(); ++i) {
      layout.strips.push_back({reader.base + (*offsets)[i], (*counts)[i]});
    }
  }
  if (layout.strips.empty()) return corrupt("ARW strips");
  const StripRange first = layout.strips.front();
  const base::ByteView strip =
      first.offset <= file.size()
          ? base::ByteView(file.data() + first.offset,
                           std::min<uint64_t>(first.length, file.size() - first.offset))
          : base::ByteView();

  const uint64_t pixels = uint64_t{*width} * *height;
  layout.width = *width;
  layout.height = *height;
  DecodePlan plan;
  uint32_t data_bits = bits;
  std::optional<uint32_t> default_white;
  if (compression == kLosslessJpeg) {
    plan = photometric == kPhotometricYcbcr ? DecodePlan::kArwYcbcr : DecodePlan::kArwLjpeg;
  } else if (compression != kSonyCompressed) {
    plan = DecodePlan::kArwUncompressed;
  } else if (looks_like_arw6(strip)) {
    plan = DecodePlan::kArwV6;
    default_white = arw_default_curve()[4095];
  } else if (first.length == pixels) {
    plan = DecodePlan::kArwCurve;
    data_bits = 12;
    if (auto knots = tiff_read_uints(reader, *raw, kTagSonyToneCurve, 4);
        knots && knots->size() == 4) {
      for (std::size_t k = 0; k < 4; ++k)
        layout.curve_knots |= uint64_t{(*knots)[k] & 0xFFFF} << (16 * k);
    } else {
      layout.curve_knots = 0xFFFF'FFFF'FFFF'FFFFull;  // no knots: the identity curve
    }
    default_white = arw_curve_from_points(layout.curve_knots)[4095];
  } else if (first.length == 2 * pixels) {
    plan = DecodePlan::kArwUncompressed;
    data_bits = 14;
  } else if (first.length * 8 == pixels * bits && bits == 12) {
    plan = DecodePlan::kArwPacked;
  } else {
    // The first coding: its columns run through 8 rows more than the image shows.
    plan = DecodePlan::kArwV1;
    data_bits = 12;
    if (*height > kMaxImageSide - 8) return too_large("image side");
    layout.height = *height + 8;
  }

  RawInfo info;
  info.plan = plan;
  info.make = tiff_read_ascii(reader, reader.ifd0(), kTagMake, 64).value_or("");
  info.model = tiff_read_ascii(reader, reader.ifd0(), kTagModel, 64).value_or("");
  normalize_raw_names(info);
  info.sensor_width = layout.width;
  info.sensor_height = layout.height;
  info.visible_width = *width;
  info.visible_height = *height;
  info.bits = data_bits;
  info.flip = flip_from_exif_orientation(
      tiff_read_uint_tag(reader, reader.ifd0(), kTagOrientation).value_or(0));
  if (plan != DecodePlan::kArwYcbcr) info.cfa = tiff_cfa_pattern(reader, *raw);
  read_exif_shot_info(reader, info);

  const SonyMakerNote note = sony_maker_note(file, reader);
  if (note.as_shot) info.as_shot_wb = *note.as_shot;
  if (note.lens_type) info.lens_code = *note.lens_type;
  if (note.color_space) info.color_space = *note.color_space;
  if (note.wide_aspect) {
    const Rect visible{info.visible_left, info.visible_top, info.visible_width,
                       info.visible_height};
    info.aspect_crop = aspect_crop(visible, 16, 9).value_or(kNoCrop);
  }
  info.look_name = note.creative_style;
  FactsQuery white_query(info.make, info.model, info.sensor_width, info.sensor_height, false,
                         data_bits);
  FactsQuery black_query = white_query;
  if (auto w = next_facts_white(white_query)) {
    info.white = *w;
  } else if (note.white) {
    info.white = *note.white;
  } else {
    info.white = default_white.value_or(static_cast<uint32_t>((uint64_t{1} << data_bits) - 1));
  }
  if (auto b = next_facts_level2(black_query)) {
    info.black.fill(*b);
  } else if (note.black) {
    info.black = *note.black;
  }

  info.previews = collect_tiff_previews(reader);
  std::erase_if(info.previews, [&](const EmbeddedPreview& p) {
    return std::any_of(layout.strips.begin(), layout.strips.end(),
                       [&](const StripRange& s) { return s.offset == p.offset; });
  });
  // Sony's JPEG previews carry no ImageWidth: ranked by their frames' pixel counts, as NEF's.
  for (EmbeddedPreview& p : info.previews) {
    if (p.width == 0) p.width = nef_jpeg_pixel_count(file, p.offset, p.length);
  }
  info.has_uncompressed_preview = has_uncompressed_rgb_preview(reader);
  info.layout.payload = std::move(layout);
  return info;
}

namespace {

// The bytes of a row of 12-bit samples packed two in three bytes.
uint64_t packed_row_bytes(const ArwLayout& layout) {
  return (uint64_t{layout.width} * 12 + 7) / 8;
}

}  // namespace

std::vector<StripRange> arw_sensor_data(const ArwLayout& layout, DecodePlan plan) {
  if (layout.strips.empty()) return {};
  const uint64_t samples = uint64_t{layout.width} * layout.height;
  const StripRange first = layout.strips.front();
  switch (plan) {
    case DecodePlan::kArwLjpeg:
      return ranges_within(layout.strips, coded_data_reach(samples));
    case DecodePlan::kArwCurve:  // 16 samples in every 16 bytes
      return ranges_within({first}, samples);
    case DecodePlan::kArwUncompressed:
      return ranges_within({first}, 2 * samples);
    case DecodePlan::kArwPacked:
      return ranges_within({first}, packed_row_bytes(layout) * layout.height);
    default:
      return ranges_within({first}, coded_data_reach(samples));
  }
}

namespace {

RawResult<RawImage> decode_arw_to(base::ByteView file, const RawInfo& info, const ArwLayout& layout,
                                  const BandRequest* bands, const CancelFlag* cancel) {
  const StripRange first = layout.strips.front();
  const uint64_t available = first.offset <= file.size() ? file.size() - first.offset : 0;
  const base::ByteView strip(file.data() + (file.size() - available),
                             std::min<uint64_t>(first.length, available));
  const uint64_t samples = uint64_t{layout.width} * layout.height;
  // The most samples one byte of each coding can give (ARW6 lines of zeros take a few bits).
  uint64_t per_byte = 1;
  if (info.plan == DecodePlan::kArwV1) per_byte = 4;
  if (info.plan == DecodePlan::kArwV6) per_byte = 4096;
  if (info.plan == DecodePlan::kArwYcbcr) {
    return unsupported(fmt::format("Sony lossless JPEG data ({})", decode_plan_name(info.plan)));
  }
  // Lossless JPEG tiles: every one inside the file, at least a bit of data per sample.
  std::vector<base::ByteView> tiles;
  if (info.plan == DecodePlan::kArwLjpeg) {
    uint64_t total = 0;
    for (const StripRange& t : layout.strips) {
      TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView tile,
                                 slice_checked(file, t.offset, t.length));
      tiles.push_back(tile);
      total = base::saturating_add(total, t.length);
    }
    per_byte = 8;
    TREVANOKE_TRY(check_data_backs_samples(samples, total, per_byte));
  } else {
    // A file that ends inside its row data was cut short: its samples would decode from zero
    // bits. (ARW6 reads its own tile table first, which names where its data ends.)
    if (info.plan != DecodePlan::kArwV6 && strip.size() < first.length) {
      return corrupt(fmt::format("ARW data ends after {} of {} bytes", strip.size(), first.length));
    }
    TREVANOKE_TRY(check_data_backs_samples(samples, strip.size(), per_byte));
  }
  // The tile grid of lossless JPEG data, whose bands are whole rows of tiles.
  std::optional<SonyLjpegTiles> grid;
  uint64_t band_rows = bands != nullptr ? even_band_rows(bands->rows) : 0;
  if (info.plan == DecodePlan::kArwLjpeg) {
    TREVANOKE_ASSIGN_OR_RETURN(grid, sony_ljpeg_tiles(tiles, layout.width, layout.height));
    const uint64_t th = grid->tile_height;
    uint64_t per_band = std::max<uint64_t>(1, band_rows / th);
    if (th % 2 != 0) per_band += per_band % 2;
    band_rows = per_band * th;
  }
  if (bands != nullptr && (info.plan == DecodePlan::kArwV1 || info.plan == DecodePlan::kArwV6)) {
    // The first coding runs down whole columns, and ARW6 tiles lie anywhere in the image.
    return unsupported(fmt::format("{} data in bands", decode_plan_name(info.plan)));
  }
  RawImage image;
  image.width = layout.width;
  image.height = layout.height;
  std::optional<RowBands> rows;
  if (bands != nullptr) {
    TREVANOKE_ASSIGN_OR_RETURN(
        rows, RowBands::handed(layout.width, layout.height, band_rows, true, *bands->sink));
  } else {
    TREVANOKE_ASSIGN_OR_RETURN(image.samples, allocate_samples(layout.width, layout.height));
    rows.emplace(image.samples.view());
  }
  const uint64_t width = layout.width;
  // The strip's rows, from the file's bytes, or with a reader from the file as each band needs
  // them.
  const SensorDataReader* reader = bands != nullptr ? bands->reader : nullptr;
  CodedData coded =
      reader != nullptr ? CodedData({{first.offset, strip.size()}}, *reader) : CodedData(strip);
  // Decodes the rows of one band from the rows of `stride` bytes that hold them, and gives the
  // bytes of those rows back when they lie in a mapped file.
  const auto band_of_rows = [&](uint64_t stride, auto&& decode) {
    return rows->run([&](uint64_t first, base::PlaneView<uint16_t> band) -> RawStatus {
      TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView data,
                                 coded.bytes(first * stride, band.height() * stride));
      TREVANOKE_TRY(decode(data, band));
      release_read_pages(data.data(), data.size());
      return {};
    });
  };
  switch (info.plan) {
    case DecodePlan::kArwCurve: {
      const std::vector<uint16_t> curve = arw_curve_from_points(layout.curve_knots);
      TREVANOKE_TRY(
          band_of_rows(width, [&](base::ByteView data, base::PlaneView<uint16_t> out) -> RawStatus {
            TREVANOKE_TRY(sony_curve_decode(data, out, cancel));
            apply_sony_curve(out, curve, true);
            return {};
          }));
      break;
    }
    case DecodePlan::kArwV1:
      TREVANOKE_TRY(arw_v1_decode(strip, image.samples.view(), cancel));
      break;
    case DecodePlan::kArwV6:
      TREVANOKE_TRY(arw6_decode(strip, image.samples.view(), cancel));
      apply_sony_curve(image.samples.view(), arw_default_curve(), false);
      break;
    case DecodePlan::kArwLjpeg:
      TREVANOKE_TRY(rows->run([&](uint64_t first, base::PlaneView<uint16_t> band) {
        return sony_ljpeg_decode_rows(*grid, first, band, cancel);
      }));
      break;
    case DecodePlan::kArwUncompressed:
      TREVANOKE_TRY(band_of_rows(
          2 * width, [&](base::ByteView data, base::PlaneView<uint16_t> out) -> RawStatus {
            return word_decode(data, false, 0, out, cancel);
          }));
      break;
    case DecodePlan::kArwPacked: {
      // 12-bit samples, each pair in three bytes read as one little-endian number.
      const PackedLayout packed{.group = 3, .bits = 12, .filler = 0, .index_xor = 1};
      const uint64_t stride = packed_row_bytes(layout);
      TREVANOKE_TRY(band_of_rows(
          stride, [&](base::ByteView data, base::PlaneView<uint16_t> out) -> RawStatus {
            return packed_decode(data, packed, stride, out, cancel);
          }));
      break;
    }
    default:
      return unsupported(fmt::format("{} in an ARW", decode_plan_name(info.plan)));
  }
  image.black = info.black;
  image.white = info.white.value_or(65535);
  return image;
}

}  // namespace

RawResult<RawImage> decode_arw(base::ByteView file, const RawInfo& info, const ArwLayout& layout,
                               const CancelFlag* cancel) {
  return decode_arw_to(file, info, layout, nullptr, cancel);
}

RawResult<RawImage> decode_arw_in_bands(base::ByteView file, const RawInfo& info,
                                        const ArwLayout& layout, const BandRequest& bands,
                                        const CancelFlag* cancel) {
  return decode_arw_to(file, info, layout, &bands, cancel);
}

namespace {

bool probe(const ContainerInput& input) {
  return is_sony_raw_file(*input.tiff) ||
         (tiff_make_upper(*input.tiff).starts_with("SONY") && find_arw_raw_ifd(*input.tiff));
}

RawResult<RawInfo> parse(const ContainerInput& input) {
  return parse_arw(input.file, *input.tiff);
}

}  // namespace

extern constinit const RawContainer kArwContainer{kFamily, true, probe, parse};

}  // namespace trevanoke::raw

// Samsung SRW (after PEF, which takes the Pentax-built Samsung bodies first): the raw IFD, the
// plan from its compression, the maker note's white balance and levels, and the five decoders.
#include "trevanoke/raw/containers/srw.h"

#include <fmt/format.h>

#include <algorithm>

#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/containers/jpeg_exif.h"
#include "trevanoke/raw/containers/shared_readers.h"
#include "trevanoke/raw/decompressors/pentax.h"
#include "trevanoke/raw/decompressors/samsung.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/names.h"
#include "trevanoke/raw/probes.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

using namespace tiff;

namespace {

constexpr std::string_view kFamily = "Samsung SRW";
constexpr uint16_t kTagRowOffsets = 0xA010;

bool probe(const ContainerInput& input) {
  return is_srw_file(*input.tiff);
}

RawResult<RawInfo> parse(const ContainerInput& input) {
  return parse_srw(*input.tiff);
}

// The addends are byte counts read from the file. A sum that wrapped would look small and send a
// packed image down the block-coded path, so it sticks at UINT64_MAX instead.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Rows end on a whole byte: 5 samples of 12 bits are 60 bits and take 8 bytes. The cast comes
// before the product so that a large width is not multiplied in 32 bits.
uint64_t row_bytes(const SrwLayout& l) {
  return (uint64_t{l.bits} * l.width + 7) / 8;
}

}  // namespace

// A second reader is built whose base and data both begin at the note. A note without a readable
// IFD gives nothing, while a tag that is missing or has another count just leaves its field at the
// default.
std::optional<SamsungNote> samsung_maker_note(const TiffReader& reader) {
  if (!reader.exif) return std::nullopt;
  const TiffEntry* e = reader.exif->find(kTagMakerNote);
  // A value of 4 bytes or fewer sits in the entry itself, so there would be no offset to follow.
  if (e == nullptr || e->byte_size() <= 4) return std::nullopt;
  const uint64_t at = e->offset(reader.order);
  TiffReader r;
  r.order = reader.order;
  r.base = reader.base + at;
  r.data = reader.data.sub_from(at).value_or(base::ByteView());
  auto ifd = tiff_read_ifd_at(r.data, r.order, 0);
  if (!ifd) return std::nullopt;
  SamsungNote n;
  if (auto wb = tiff_read_uints(r, *ifd, 0xA021, 4); wb && wb->size() == 4) {
    // The last two values change places: stored 1, 2, 3, 4 becomes 1, 2, 4, 3. The black levels
    // below are reordered in the same way.
    n.as_shot = {static_cast<float>((*wb)[0]), static_cast<float>((*wb)[1]),
                 static_cast<float>((*wb)[3]), static_cast<float>((*wb)[2])};
  }
  if (auto p = tiff_read_uints(r, *ifd, 0xA024, 4); p && p->size() == 4) {
    const uint32_t a = (*p)[0], b = (*p)[1], d = (*p)[3];
    // When both outer values are below a quarter of b, 256 takes the place of b. The division is
    // in floating point: with b = 1023 the limit is 255.75, so a = d = 255 gives 256, where
    // integer division would keep 1023.
    const uint32_t g = std::max(a, d) < b / 4.0 ? 256 : b;
    n.presets[2] = {static_cast<float>(a), static_cast<float>(g), static_cast<float>(d)};
  }
  if (auto b = tiff_read_uints(r, *ifd, 0xA028, 4); b && b->size() == 4) {
    n.black = std::array<uint32_t, 4>{(*b)[0], (*b)[1], (*b)[3], (*b)[2]};
  }
  if (auto w = tiff_read_uints(r, *ifd, 0xA048, 5); w && w->size() == 5) n.white = (*w)[4];
  return n;
}

// The pointer leads into r.ifds and is valid only as long as the reader's list. The range also
// admits 32771, for which parse_srw has no plan: such a file is still recognised as SRW and then
// answered with "SRW compression 32771".
const TiffIfd* srw_raw_ifd(const TiffReader& r) {
  for (const TiffIfd& ifd : r.ifds) {
    if (!tiff_has_tag(ifd, kTagImageWidth)) continue;
    auto c = tiff_read_uint_tag(r, ifd, kTagCompression);
    if (c && *c >= 32769 && *c <= 32773) return &ifd;
  }
  return nullptr;
}

bool is_srw_file(const TiffReader& r) {
  return is_samsung_make(r) && srw_raw_ifd(r) != nullptr;
}

RawResult<RawInfo> parse_srw(const TiffReader& r) {
  const TiffIfd* raw = srw_raw_ifd(r);
  if (raw == nullptr) return unsupported("SRW without raw data");
  TREVANOKE_ASSIGN_OR_RETURN(const auto image_size, read_image_size(r, *raw, "SRW"));
  const auto [width, height] = image_size;
  const uint32_t bits = tiff_read_uint_tag(r, *raw, kTagBitsPerSample).value_or(12);
  // This range also keeps the shift that derives the default white level defined and its result
  // within 16 bits.
  if (bits < 8 || bits > 16) return unsupported(fmt::format("SRW of {} bits", bits));
  const uint32_t compression = tiff_read_uint_tag(r, *raw, kTagCompression).value_or(0);
  auto strip = tiff_read_uint_tag(r, *raw, kTagStripOffsets);
  if (!strip) return corrupt("SRW data offset");
  uint64_t size = 0;
  if (auto counts = tiff_read_strip_list(r, *raw, kTagStripByteCounts)) {
    // Without byte counts the size stays 0, which for compression 32770 selects the block-coded
    // plan.
    for (uint32_t c : *counts) size = saturating_add(size, c);
  }
  SrwLayout l;
  l.width = width;
  l.height = height;
  l.bits = bits;
  RawInfo info;
  l.row_offsets = r.base;
  switch (compression) {
    case 32769:
      info.plan = DecodePlan::kSrwUnpacked;
      break;
    case 32770:
      // Compression 32770 stands for two codings, told apart by size. At 12 bits, 6000 x 4000
      // samples need 9000 bytes a row and 36,000,000 in all; strips of at least that total are
      // plain packed rows, smaller ones are block-coded and need the row table.
      if (size >= row_bytes(l) * l.height) {
        info.plan = DecodePlan::kSrwPacked;
      } else {
        auto table = tiff_read_uint_tag(r, *raw, kTagRowOffsets);
        if (!table) return corrupt("SRW row offsets");
        info.plan = DecodePlan::kSrwBlocks;
        l.row_offsets = r.base + *table;
      }
      break;
    case 32772:
      info.plan = DecodePlan::kSrwHuffman;
      break;
    case 32773:
      info.plan = DecodePlan::kSrwTiles;
      break;
    default:
      return unsupported(fmt::format("SRW compression {}", compression));
  }
  // Filled in whatever the plan is, though decode_srw uses it only for kSrwPacked.
  l.packed = PackedLayout{.group = 1, .bits = bits};
  if (auto spp = tiff_read_uint_tag(r, *raw, kTagSamplesPerPixel); spp && *spp > 1) {
    l.packed.group = 3;
    l.packed.index_xor = 1;
  }

  // The names have to be read and normalised before the queries below, which look up filter
  // layout, black and white by make and model.
  read_ifd0_names(r, info);
  normalize_raw_names(info);
  info.sensor_width = info.visible_width = width;
  info.sensor_height = info.visible_height = height;
  info.cfa = tiff_cfa_pattern(r, *raw);
  FactsQuery cfa_query(info.make, info.model, width, height);
  // A row of the facts table replaces the pattern read from the file.
  if (auto row = next_facts_cfa(cfa_query)) info.cfa = label_second_green(*row, 2, 2);
  read_exif_shot_info(r, info);
  info.previews = collect_tiff_previews(r);
  info.has_uncompressed_preview = has_uncompressed_rgb_preview(r);
  const std::optional<SamsungNote> note = samsung_maker_note(r);
  if (note) {
    info.as_shot_wb = note->as_shot;
    info.wb_presets = note->presets;
  }
  FactsQuery black_query(info.make, info.model, width, height, false, bits);
  // The facts table comes first, then the maker note; with neither, black stays at the layout's
  // zeros. The white level below follows the same order but ends in a computed value.
  if (auto level = next_facts_level2(black_query)) {
    l.black = {*level, *level, *level, *level};
  } else if (note && note->black) {
    // One level outside 16 bits rejects the file, but only when the note's levels are really used.
    if (std::any_of(note->black->begin(), note->black->end(),
                    [](uint32_t v) { return v >= 65536; })) {
      return corrupt("SRW level");
    }
    l.black = *note->black;
  }
  FactsQuery white_query(info.make, info.model, width, height, false, bits);
  if (auto white = next_facts_white(white_query)) {
    l.white = *white;
  } else if (note && note->white) {
    if (*note->white >= 65536) return corrupt("SRW level");
    l.white = *note->white;
  } else {
    // The largest value the bit depth can hold: 4095 for 12 bits, 16383 for 14.
    l.white = (uint32_t{1} << bits) - 1;
  }
  l.data_offset = r.base + *strip;
  info.bits = bits;
  info.white = l.white;
  info.black = l.black;
  // The payload is a copy of l, so changes made to l after this line would not reach the decoder.
  info.layout.payload = std::shared_ptr<const SrwLayout>(std::make_shared<SrwLayout>(l));
  return info;
}

std::vector<StripRange> srw_sensor_data(const SrwLayout& l, DecodePlan plan) {
  const uint64_t samples = uint64_t{l.width} * l.height;
  switch (plan) {
    case DecodePlan::kSrwUnpacked:
      return {{l.data_offset, 2 * samples}};
    case DecodePlan::kSrwPacked:
      return {{l.data_offset, row_bytes(l) * l.height}};
    case DecodePlan::kSrwBlocks:
      // The length of coded data is not known before decoding, so its reach is estimated from the
      // sample count. The row table adds 4 bytes a row.
      return {{l.data_offset, coded_data_reach(samples)}, {l.row_offsets, 4 * uint64_t{l.height}}};
    default:
      return {{l.data_offset, coded_data_reach(samples)}};
  }
}

RawResult<RawImage> decode_srw(base::ByteView file, const RawInfo& info, const SrwLayout& l,
                               const CancelFlag* cancel) {
  TREVANOKE_TRY(check_image_size(l.width, l.height));
  if (l.data_offset > file.size()) return raw_fail(past_end_error(l.data_offset, 0));
  // The view runs to the end of the file, not to the end of the strip, so the size check below
  // measures what the file holds after the offset.
  const base::ByteView data = file.sub_from(l.data_offset).value_or(base::ByteView());
  const uint64_t samples = uint64_t{l.width} * l.height;
  // The data must be able to hold the image before the image is allocated: a Huffman code is at
  // least one bit a sample, a group of 16 block-coded samples at least 9 bits and a tile of 16
  // at least 2.
  uint64_t needed = 0;
  switch (info.plan) {
    case DecodePlan::kSrwUnpacked:
      needed = 2 * samples;
      break;
    case DecodePlan::kSrwPacked:
      needed = row_bytes(l) * l.height;
      break;
    case DecodePlan::kSrwHuffman:
      needed = (samples + 7) / 8;
      break;
    case DecodePlan::kSrwBlocks:
      // A partial group at the row's end counts as a whole one: 6000 x 4000 gives 375 groups a row
      // and 1,687,500 bytes.
      needed = (uint64_t{l.width} + 15) / 16 * l.height * 9 / 8;
      break;
    default:
      // Here a partial tile counts for nothing, which keeps the figure a lower bound: 6000 x 4000
      // needs 375,000 bytes.
      needed = uint64_t{l.width} / 16 * l.height * 2 / 8;
      break;
  }
  if (data.size() < needed) return corrupt("SRW data ends early");
  TREVANOKE_ASSIGN_OR_RETURN(RawImage image, new_raw_image(l.width, l.height, l.black, l.white));
  switch (info.plan) {
    case DecodePlan::kSrwUnpacked:
      TREVANOKE_TRY(word_decode(data, false, 0, image.samples.view(), cancel));
      break;
    case DecodePlan::kSrwPacked:
      TREVANOKE_TRY(packed_decode(data, l.packed, row_bytes(l), image.samples.view(), cancel));
      break;
    case DecodePlan::kSrwHuffman:
      TREVANOKE_TRY(pentax_decode(data, samsung_huffman_table(), image.samples.view(), {}, cancel));
      break;
    case DecodePlan::kSrwBlocks: {
      if (l.row_offsets > file.size()) return raw_fail(past_end_error(l.row_offsets, 0));
      const base::ByteView table = file.sub_from(l.row_offsets).value_or(base::ByteView());
      TREVANOKE_ASSIGN_OR_RETURN(std::vector<uint32_t> offsets,
                                 read_u32_table(table, base::ByteOrder::kLittle, 0,
                                                std::min<uint64_t>(l.height, table.size() / 4)));
      TREVANOKE_TRY(samsung_blocks_decode(data, offsets, image.samples.view(), cancel));
      break;
    }
    default:
      TREVANOKE_TRY(samsung_tiles_decode(data, l.bits, image.samples.view(), cancel));
      break;
  }
  return image;
}

// A const object at namespace scope would be local to this file without extern; constinit makes
// the compiler insist on constant initialisation, so it is ready before any dynamic initialiser
// runs.
extern constinit const RawContainer kSrwContainer{kFamily, true, probe, parse};

}  // namespace trevanoke::raw

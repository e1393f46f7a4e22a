// Minolta MRW: the block directory, the maker-note preview, and the file's description from its
// blocks: the sensor size, sample packing and filter pattern of PRD, the as-shot balance of WBG
// and names, shot information and previews of the TIFF block.
#include "trevanoke/raw/containers/mrw.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "trevanoke/base/bytes.h"
#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/containers/jpeg_exif.h"
#include "trevanoke/raw/decompressors/packed.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/names.h"
#include "trevanoke/raw/probes.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

using namespace tiff;

namespace {

// Turns a Minolta MRW file into a RawInfo and decodes its sensor rows. parse_mrw has mrw_blocks
// collect views of the named blocks, takes size, storage and filter pattern from PRD, and adds
// names, shot data and previews when the TIFF block opens. What decoding needs travels in the
// MrwLayout stored as the layout payload. decode_mrw and mrw_sensor_data both take the row length
// from mrw_row_bytes, so the range reported and the range decoded agree. A missing PRD ends
// parsing; the other blocks are optional.
constexpr std::string_view kFamily = "Minolta MRW";
constexpr uint32_t kMaxBlocks = 64;
// PRD storage methods.
constexpr uint8_t kStoragePacked = 0x59;
constexpr uint8_t kStorageUnpacked = 0x52;

bool probe(const ContainerInput& input) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the leading NUL in the literal; as a plain C string the prefix would be
  // empty.
  return input.file.starts_with("\0MRM"sv);
}

RawResult<RawInfo> parse(const ContainerInput& input) {
  return parse_mrw(input.file);
}

RawResult<base::ByteView> read_checked(base::ByteView file, uint64_t at, uint64_t n) {
  auto bytes = file.sub(at, n);
  if (!bytes) return raw_fail(past_end_error(at, n));
  return *bytes;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

uint16_t be16(base::ByteView b, std::size_t at) {
  return base::load<uint16_t>(b.data() + at, base::ByteOrder::kBig);
}

}  // namespace

RawResult<MrwBlocks> mrw_blocks(base::ByteView file) {
  if (file.size() < 8) return raw_fail(past_end_error(4, 4));
  MrwBlocks blocks;
  // The stored size counts from byte 8, after the file header, so a value of 1000 puts the sensor
  // data at 1008. The directory ends there too.
  blocks.data_offset = uint64_t{base::load<uint32_t>(file.data() + 4, base::ByteOrder::kBig)} + 8;
  uint64_t a = 8;
  // A block is read only when its 8-byte header fits before the sensor data, and after 64 blocks
  // the walk stops without an error. When a known name occurs twice, the later block replaces the
  // earlier.
  for (uint32_t count = 0; count < kMaxBlocks && saturating_add(a, 8) <= blocks.data_offset;
       ++count) {
    TREVANOKE_ASSIGN_OR_RETURN(base::ByteView name, read_checked(file, a, 4));
    TREVANOKE_ASSIGN_OR_RETURN(base::ByteView size, read_checked(file, a + 4, 4));
    const uint64_t n = base::load<uint32_t>(size.data(), base::ByteOrder::kBig);
    const uint64_t payload = a + 8;
    using namespace std::string_view_literals;
    // A block shorter than the fields taken from it is passed over as if absent. Here 24 bytes are
    // needed, since parse_mrw reads up to byte 23.
    if (name.starts_with("\0PRD"sv) && n > 23) {
      TREVANOKE_ASSIGN_OR_RETURN(blocks.prd, read_checked(file, payload, 24));
    } else if (name.starts_with("\0RIF"sv) && n > 15) {
      TREVANOKE_ASSIGN_OR_RETURN(blocks.rif, read_checked(file, payload, 16));
    } else if (name.starts_with("\0WBG"sv) && n > 11) {
      TREVANOKE_ASSIGN_OR_RETURN(blocks.wbg, read_checked(file, payload, 12));
    } else if (name.starts_with("\0TTW"sv)) {
      blocks.has_ttw = true;
      blocks.ttw_offset = payload;
      blocks.ttw_length = n;
    }
    a = saturating_add(payload, n);
  }
  return blocks;
}

std::optional<std::pair<uint64_t, uint64_t>> makernote_preview_location(const TiffReader& reader) {
  if (!reader.exif) return std::nullopt;
  const TiffEntry* e = reader.exif->find(kTagMakerNote);
  // A value of at most 4 bytes sits in the entry itself, so there is no offset to follow to a
  // nested IFD.
  if (e == nullptr || e->field_type < 1 || e->field_type > 13 || e->byte_size() <= 4) {
    return std::nullopt;
  }
  auto ifd = tiff_read_ifd_at(reader.data, reader.order, e->offset(reader.order));
  if (!ifd) return std::nullopt;
  auto at = tiff_read_uint_tag(reader, *ifd, 136);
  auto length = tiff_read_uint_tag(reader, *ifd, 137);
  // Offsets in the note count from the start of the TIFF block, which in an MRW file lies inside
  // the file; reader.base makes them absolute.
  if (at && length) return std::pair{reader.base + *at, uint64_t{*length}};
  if (const TiffEntry* p = ifd->find(129); p != nullptr && p->byte_size() > 4) {
    return std::pair{reader.base + p->offset(reader.order), uint64_t{p->count}};
  }
  return std::nullopt;
}

RawResult<RawInfo> parse_mrw(base::ByteView file) {
  TREVANOKE_ASSIGN_OR_RETURN(MrwBlocks blocks, mrw_blocks(file));
  if (!blocks.prd) return corrupt("MRW without its sensor description");
  const base::ByteView prd = *blocks.prd;
  // PRD: an 8-byte version, sensor height and width, image height and width, data bits, pixel
  // bits, storage method, three unknown bytes, the filter pattern.
  const uint32_t height = be16(prd, 8);
  const uint32_t width = be16(prd, 10);
  TREVANOKE_TRY(check_image_size(width, height));
  const uint32_t data_bits = prd.data()[16];
  const uint8_t storage = prd.data()[18];
  MrwLayout l;
  RawInfo info;
  // Packed rows are accepted at 12 bits only, because decode_mrw unpacks them with that fixed
  // width.
  if (storage == kStoragePacked && data_bits == 12) {
    info.plan = DecodePlan::kMrwPacked;
  } else if (storage == kStorageUnpacked && data_bits >= 8 && data_bits <= 16) {
    info.plan = DecodePlan::kMrwUnpacked;
    l.packed = false;
  } else {
    return unsupported(fmt::format("MRW storage {:#x} of {} bits", storage, data_bits));
  }
  const std::array<uint8_t, 4> cfa = be16(prd, 22) == 0x0004 ? std::array<uint8_t, 4>{1, 2, 0, 1}
                                                             : std::array<uint8_t, 4>{0, 1, 1, 2};

  info.sensor_width = info.visible_width = width;
  info.sensor_height = info.visible_height = height;
  info.cfa = label_second_green(cfa, 2, 2);
  if (blocks.has_ttw) {
    // A TIFF block that fails to open is not an error: the names stay empty and the sensor data
    // can still be decoded.
    if (auto reader = open_tiff_block(file, blocks.ttw_offset); reader && !reader->ifds.empty()) {
      const TiffIfd& ifd0 = reader->ifd0();
      info.make = tiff_read_ascii(*reader, ifd0, kTagMake, 64).value_or("");
      info.model = tiff_read_ascii(*reader, ifd0, kTagModel, 64).value_or("");
      info.flip = flip_from_exif_orientation(
          tiff_read_uint_tag(*reader, ifd0, kTagOrientation).value_or(0));
      read_exif_shot_info(*reader, info);
      info.previews = collect_tiff_previews(*reader);
      if (auto p = makernote_preview_location(*reader)) {
        info.previews.push_back(EmbeddedPreview{p->first, p->second, 0});
      }
    }
  }
  // Has to come before FactsQuery below, which looks up the white level by the make and model in
  // info.
  normalize_raw_names(info);
  if (blocks.wbg) {
    // WBG: four scale bytes, then the red, green, green and blue coefficients.
    const base::ByteView w = *blocks.wbg;
    // The array is ordered red, green, blue, second green, so the last two words of the block
    // change places.
    info.as_shot_wb = {static_cast<float>(be16(w, 4)), static_cast<float>(be16(w, 6)),
                       static_cast<float>(be16(w, 10)), static_cast<float>(be16(w, 8))};
  }
  l.data_offset = blocks.data_offset;
  l.width = width;
  l.height = height;
  FactsQuery q(info.make, info.model, width, height);
  // Without a listed white level the largest sample value serves: 12 data bits give 4096 - 1 =
  // 4095.
  l.white = next_facts_white_any(q).value_or((uint32_t{1} << data_bits) - 1);
  info.bits = data_bits;
  info.white = l.white;
  info.layout.payload = std::shared_ptr<const MrwLayout>(std::make_shared<MrwLayout>(l));
  return info;
}

namespace {

uint64_t mrw_row_bytes(const MrwLayout& l) {
  // Packed rows round up to a whole byte: 3 pixels take 36 bits, and (36 + 7) / 8 = 5 bytes.
  return l.packed ? (uint64_t{l.width} * 12 + 7) / 8 : uint64_t{l.width} * 2;
}

}  // namespace

std::vector<StripRange> mrw_sensor_data(const MrwLayout& l) {
  return {{l.data_offset, mrw_row_bytes(l) * l.height}};
}

RawResult<RawImage> decode_mrw(base::ByteView file, const MrwLayout& l, const CancelFlag* cancel) {
  // The rows' bytes, so a file cut before them names what they take.
  const uint64_t stride = mrw_row_bytes(l);
  TREVANOKE_ASSIGN_OR_RETURN(
      const base::ByteView data,
      slice_to_end(file, l.data_offset, base::saturating_mul(stride, uint64_t{l.height})));
  if (!l.packed) return decode_word_rows(data, true, l.width, l.height, {}, l.white, "MRW", cancel);
  return decode_packed_rows(data, PackedLayout{.group = 1, .bits = 12}, stride, l.width, l.height,
                            {}, l.white, "MRW", cancel);
}

extern constinit const RawContainer kMrwContainer{kFamily, false, probe, parse};

}  // namespace trevanoke::raw

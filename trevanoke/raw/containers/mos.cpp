// Leaf MOS: Leaf's record directory, the file's description from IFD0 and that directory, and
// the row de-interleaving of data stored alternately from the top and the bottom.
#include "trevanoke/raw/containers/mos.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/containers/jpeg_exif.h"
#include "trevanoke/raw/containers/shared_readers.h"
#include "trevanoke/raw/decompressors/ljpeg_decoder.h"
#include "trevanoke/raw/decompressors/ljpeg_header.h"
#include "trevanoke/raw/decompressors/packed.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/names.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

using namespace tiff;

namespace {

constexpr std::string_view kFamily = "Leaf MOS";
constexpr uint16_t kTagLeafDirectory = 34310;
// Walked depths run from 0 to 7; a list nested deeper is stepped over as one record.
constexpr uint32_t kMaxDepth = 8;
// Counted over the whole tree, not per list, because nested walks share the one counter.
constexpr uint32_t kMaxRecords = 4096;
// The "PKTS" magic, a 40-byte name field and a big-endian body size: 48 bytes, with the size at
// byte 44.
constexpr uint64_t kRecordHeader = 4 + 40 + 4;

bool probe(const ContainerInput& input) {
  return is_mos_file(*input.tiff);
}

RawResult<RawInfo> parse(const ContainerInput& input) {
  return parse_mos(*input.tiff);
}

// Shared by the walk at every depth, so items land in one flat set wherever they are nested, and a
// later record of the same name can replace an earlier one.
struct LeafWalk {
  base::ByteView data;
  LeafItems items;
  uint32_t records = 0;
};

std::optional<uint32_t> first_number(base::ByteView data, uint64_t at, uint64_t size) {
  // The range is checked before the cast, since converting a double that does not fit uint32_t is
  // undefined. Fractions are cut off: 90.7 gives 90.
  const auto numbers = read_text_numbers(data, at, size);
  if (numbers.empty() || !std::isfinite(numbers[0]) || numbers[0] < 0 ||
      numbers[0] > double{UINT32_MAX}) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(numbers[0]);
}

// The records of [start, end) at one depth; false when a record header cannot be read.
bool walk(LeafWalk& w, uint64_t start, uint64_t end, uint32_t depth) {
  uint64_t at = start;
  while (at + kRecordHeader <= end && w.records < kMaxRecords) {
    auto head = w.data.sub(at, kRecordHeader);
    // Bytes that are not a record end the list quietly once one record has been read; only a bad
    // first record gives false. A range too short for a header gives true with nothing found.
    if (!head || !head->starts_with("PKTS")) return at != start;
    ++w.records;
    const char* name_bytes = reinterpret_cast<const char*>(head->data() + 4);
    // A name that fills all 40 bytes has no terminator, so the length is bounded here.
    const std::string_view name(name_bytes, strnlen(name_bytes, 40));
    const uint64_t size = base::load<uint32_t>(head->data() + 44, base::ByteOrder::kBig);
    const uint64_t body = at + kRecordHeader;
    // An oversized body is cut to the enclosing range, so a nested record cannot read into its
    // parent's next sibling.
    const uint64_t body_end = std::min(body + size, end);
    auto first4 = w.data.sub(body, 4);
    // The body's first bytes, not the record's name, decide whether it is a nested list. The
    // nested result is ignored, so a damaged inner list does not stop the outer one.
    if (first4 && first4->starts_with("PKTS")) {
      if (depth + 1 < kMaxDepth) walk(w, body, body_end, depth + 1);
    } else if (name == "NeutObj_neutrals") {
      const auto v = read_text_numbers(w.data, body, body_end - body);
      if (v.size() >= 4) w.items.neutrals = std::array<double, 4>{v[0], v[1], v[2], v[3]};
    } else if (name == "JPEG_preview_data") {
      w.items.preview = std::pair{body, body_end - body};
    } else if (name == "ShootObj_back_type") {
      w.items.back_type = first_number(w.data, body, body_end - body);
    } else if (name == "ImgProf_rotation_angle") {
      w.items.rotation = first_number(w.data, body, body_end - body);
    } else if (name == "CaptProf_number_of_planes") {
      w.items.planes = first_number(w.data, body, body_end - body);
    } else if (name == "Rows_data") {
      // This value is a binary word, unlike the text numbers of the other records. The second test
      // keeps the read inside the record, as the first only checks the data's end.
      if (auto v = w.data.sub(body, 4); v && body_end - body >= 4) {
        w.items.rows_data = base::load<uint32_t>(v->data(), base::ByteOrder::kBig);
      }
    } else if (name == "CaptProf_mosaic_pattern") {
      const auto v = read_text_numbers(w.data, body, body_end - body);
      // Exact comparison with 0, 1 and 2 also rejects NaN and fractions, so the casts below lose
      // nothing.
      if (v.size() >= 4 && std::all_of(v.begin(), v.begin() + 4,
                                       [](double c) { return c == 0 || c == 1 || c == 2; })) {
        w.items.mosaic =
            std::array<uint8_t, 4>{static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]),
                                   static_cast<uint8_t>(v[2]), static_cast<uint8_t>(v[3])};
      }
    }
    // The step uses the uncut size, so a record reaching past the end also finishes the loop. A
    // sum that wraps round would move backwards and is stopped here.
    if (body + size < body) break;
    at = body + size;
  }
  return true;
}

// These are the codes of RawInfo's flip, not EXIF orientation numbers. A missing angle or one that
// is not a listed quarter turn, such as 45, leaves the image unrotated.
uint32_t flip_of_rotation(std::optional<uint32_t> angle) {
  if (!angle) return 0;
  switch (*angle) {
    case 270:
      return 5;
    case 180:
      return 3;
    case 90:
      return 6;
    default:
      return 0;
  }
}

}  // namespace

std::optional<LeafItems> read_leaf_directory(base::ByteView data, uint64_t start, uint64_t end) {
  LeafWalk w{data, {}, 0};
  if (!walk(w, start, std::min<uint64_t>(end, data.size()), 0)) return std::nullopt;
  return w.items;
}

RawResult<RawInfo> parse_mos(const TiffReader& r) {
  const TiffIfd& ifd0 = r.ifd0();
  TREVANOKE_ASSIGN_OR_RETURN(const auto image_size, read_image_size(r, ifd0, "MOS"));
  const auto [width, height] = image_size;
  // Without these tags the data counts as uncompressed 16-bit words.
  const uint32_t bits = tiff_read_uint_tag(r, ifd0, kTagBitsPerSample).value_or(16);
  const uint32_t compression = tiff_read_uint_tag(r, ifd0, kTagCompression).value_or(1);

  std::optional<LeafItems> leaf;
  // TIFF stores values of up to 4 bytes in the entry itself, so only a larger one has an offset to
  // follow.
  if (const TiffEntry* e = ifd0.find(kTagLeafDirectory); e != nullptr && e->byte_size() > 4) {
    const uint64_t at = e->offset(r.order);
    auto magic = r.data.sub(at, 4);
    if (magic && magic->starts_with("PKTS")) {
      leaf = read_leaf_directory(r.data, at, std::min<uint64_t>(at + e->count, r.data.size()));
    }
  }
  if (!leaf) return corrupt("MOS without Leaf's data");
  if (leaf->planes && *leaf->planes != 1) return unsupported("MOS of several planes");
  RawInfo info;
  if (compression == 1 && bits == 16) {
    info.plan = DecodePlan::kMosUncompressed;
  } else if (compression == 99 && bits == 16) {
    info.plan = DecodePlan::kMosLjpeg;
  } else {
    return unsupported(fmt::format("MOS compression {} of {} bits", compression, bits));
  }
  const auto strip = single_tile_or_strip(r, ifd0);
  if (!strip) return unsupported("MOS of several tiles");

  info.make = tiff_read_ascii(r, ifd0, kTagMake, 64).value_or("Leaf");
  info.model = leaf_back_type_model(leaf->back_type);
  // Must come before the FactsQuery below, which looks up the white level by make and model.
  normalize_raw_names(info);
  info.sensor_width = info.visible_width = width;
  info.sensor_height = info.visible_height = height;
  info.flip = flip_of_rotation(leaf->rotation);
  info.cfa = label_second_green(leaf->mosaic.value_or(std::array<uint8_t, 4>{0, 1, 1, 2}), 2, 2);
  if (leaf->neutrals) {
    const auto& n = *leaf->neutrals;
    const auto positive = [](double v) { return std::isfinite(v) && v > 0; };
    // The first neutral is divided by each of the other three: 1000, 500, 1000, 800 gives 2, 1,
    // 1.25 and again 1 for the second green. The divisors must be positive.
    if (std::isfinite(n[0]) && positive(n[1]) && positive(n[2]) && positive(n[3])) {
      info.as_shot_wb = {static_cast<float>(n[0] / n[1]), static_cast<float>(n[0] / n[2]),
                         static_cast<float>(n[0] / n[3]), static_cast<float>(n[0] / n[2])};
    }
  }
  if (leaf->preview) {
    // Offsets in the directory count from the TIFF block, so the base turns them into file
    // offsets.
    info.previews.push_back(
        EmbeddedPreview{r.base + leaf->preview->first, leaf->preview->second, 0});
  }
  MosLayout l;
  if (leaf->rows_data && *leaf->rows_data > 1) {
    return unsupported(fmt::format("MOS rows data {}", *leaf->rows_data));
  }
  // An absent record compares unequal to 1, so it means plain row order, as 0 does.
  l.interleaved_rows = leaf->rows_data == 1u;
  FactsQuery q(info.make, info.model, width, height);
  l.white = next_facts_white_any(q).value_or(16383);
  l.data_offset = r.base + strip->first;
  l.data_size = strip->second;
  l.width = width;
  l.height = height;
  l.big_endian = r.order == ByteOrder::kBig;
  info.bits = 16;
  info.white = l.white;
  info.layout.payload = std::shared_ptr<const MosLayout>(std::make_shared<MosLayout>(l));
  return info;
}

RawResult<base::Plane<uint16_t>> mos_unpack_samples(base::PlaneView<const uint16_t> samples,
                                                    const CancelFlag* cancel) {
  TREVANOKE_ASSIGN_OR_RETURN(base::Plane<uint16_t> out,
                             allocate_samples(samples.width(), samples.height()));
  const std::size_t rows = samples.height();
  for (std::size_t i = 0; i < rows; ++i) {
    if (i % 256 == 0 && is_cancelled(cancel)) return cancelled();
    // Even stored rows fill from the top and odd ones from the bottom: five rows go to 0, 4, 1, 3,
    // 2. A separate output plane is needed because copying in place would overwrite rows not yet
    // moved.
    const std::size_t to = i % 2 == 0 ? i / 2 : rows - 1 - (i - 1) / 2;
    std::copy_n(samples.row(i), samples.width(), out.row(to));
  }
  return out;
}

std::vector<StripRange> mos_sensor_data(const MosLayout& l, DecodePlan plan) {
  const uint64_t samples = uint64_t{l.width} * l.height;
  // Uncompressed samples take two bytes each, so 4000 by 3000 reach 24,000,000 bytes; the coded
  // form has its own bound.
  const uint64_t reach = plan == DecodePlan::kMosLjpeg ? coded_data_reach(samples) : 2 * samples;
  return ranges_within({{l.data_offset, l.data_size}}, reach);
}

RawResult<RawImage> decode_mos(base::ByteView file, const RawInfo& info, const MosLayout& l,
                               const CancelFlag* cancel) {
  TREVANOKE_TRY(check_image_size(l.width, l.height));
  TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView data,
                             slice_to_end(file, l.data_offset, l.data_size));
  RawImage image;
  if (info.plan == DecodePlan::kMosLjpeg) {
    TREVANOKE_ASSIGN_OR_RETURN(LjpegHeader header, parse_ljpeg_header(data));
    uint64_t frame_width = 0;
    // Components share each row, so two of 2000 columns with a horizontal factor of 1 make a
    // 4000-sample row. The frame must match the image before decoding into its plane.
    for (const LjpegComponent& c : header.components) frame_width += uint64_t{header.width} * c.h;
    if (frame_width != l.width || header.height != l.height) {
      return corrupt("MOS lossless JPEG of another size than the image");
    }
    TREVANOKE_ASSIGN_OR_RETURN(image, new_raw_image(l.width, l.height, {}, l.white));
    TREVANOKE_TRY(decode_ljpeg_with_retry(header, data, cancel, image.samples.view()));
  } else {
    TREVANOKE_ASSIGN_OR_RETURN(
        image, decode_word_rows(data, l.big_endian, l.width, l.height, {}, l.white, "MOS", cancel));
  }
  // Reordering comes last because it moves whole decoded rows, whichever plan produced them.
  if (l.interleaved_rows) {
    TREVANOKE_ASSIGN_OR_RETURN(image.samples, mos_unpack_samples(image.samples.view(), cancel));
  }
  return image;
}

extern constinit const RawContainer kMosContainer{kFamily, true, probe, parse};

}  // namespace trevanoke::raw

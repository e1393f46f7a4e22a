// Epson ERF and Mamiya MEF: names, geometry, filter layout, shot information, previews and the
// Epson maker note's white balance, black levels and crop, then the packed data's place.
#include "trevanoke/raw/containers/erf.h"

#include <fmt/format.h>

#include <algorithm>

#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/containers/jpeg_exif.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/names.h"
#include "trevanoke/raw/probes.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

using namespace tiff;

namespace {

// Recognises Epson ERF and Mamiya MEF files, collects their metadata and unpacks their 12-bit
// rows. parse_erf picks the plan from the compression, fills a RawInfo and stores an ErfLayout as
// its payload; decode_erf and erf_sensor_data then work from that layout without reading the TIFF
// tags again. Both take the row length from erf_row_bytes, so the range announced and the rows
// decoded agree. The two forms differ in the layout's filler, and the Epson maker note is
// optional: a file without it still parses.
constexpr std::string_view kFamily = "Epson ERF and Mamiya MEF";
constexpr uint32_t kCompressionEpson = 32769;

bool probe(const ContainerInput& input) {
  return is_erf_file(*input.tiff);
}

RawResult<RawInfo> parse(const ContainerInput& input) {
  return parse_erf(*input.tiff);
}

// The bytes of one row: 12-bit samples, plus one filler byte after every ten samples.
uint64_t erf_row_bytes(const ErfLayout& l) {
  // The division by ten rounds down, so an incomplete last group of samples adds no filler. A
  // width of 3040 gives 4560 bytes of samples, plus 304 fillers in Epson's form: 4864 bytes a row.
  return (uint64_t{l.width} * 12 + 7) / 8 + (l.packed.filler != 0 ? l.width / 10 : 0);
}

}  // namespace

std::optional<EpsonNote> epson_maker_note(const TiffReader& reader) {
  if (!reader.exif) return std::nullopt;
  const TiffEntry* e = reader.exif->find(kTagMakerNote);
  // A TIFF value of at most 4 bytes sits inside the entry itself, so there would be no offset to
  // follow.
  if (e == nullptr || e->byte_size() <= 4) return std::nullopt;
  const uint64_t at = e->offset(reader.order);
  using namespace std::string_view_literals;
  auto head = reader.data.sub(at, 6);
  if (!head || !head->starts_with("EPSON\0"sv)) return std::nullopt;
  auto ifd = tiff_read_ifd_at(reader.data, reader.order, at + 8);
  if (!ifd) return std::nullopt;

  EpsonNote n;
  if (const TiffEntry* p = ifd->find(640); p != nullptr && p->byte_size() > 4) {
    // This offset counts from the start of the TIFF block, not of the file; parse_erf adds the
    // base.
    n.preview = EmbeddedPreview{p->offset(reader.order), p->count, 0};
  }
  if (const TiffEntry* w = ifd->find(3712); w != nullptr && w->field_type == 7) {
    // The two factors are 16-bit values at bytes 48 and 50, so the value must reach byte 52.
    if (auto bytes = tiff_value_bytes(reader, *w, 64); bytes && bytes->size() >= 52) {
      const double a = base::load<uint16_t>(bytes->data() + 48, reader.order) * 0.00865188751220703;
      const double b =
          base::load<uint16_t>(bytes->data() + 50, reader.order) * 0.006575440979003906;
      // A zero in either factor leaves as_shot at zeros, which stands for no white balance.
      // Otherwise red and blue are relative to a green of 1.
      if (a > 0 && b > 0) {
        n.as_shot = {static_cast<float>(a), 1.0f, static_cast<float>(b), 1.0f};
      }
    }
  }
  if (auto b = tiff_read_uints(reader, *ifd, 1025, 4); b && b->size() == 4) {
    // The note's last two levels are swapped to follow the filter positions row by row: 10, 11,
    // 12, 13 is stored as 10, 11, 13, 12.
    n.black = std::array<uint32_t, 4>{(*b)[0], (*b)[1], (*b)[3], (*b)[2]};
  }
  auto [cw, ch] = read_epson_tag_pair(reader, *ifd);
  if (cw && ch) n.crop_size = std::pair{*cw, *ch};
  return n;
}

// The layout is built up next to the RawInfo and copied into the payload at the end, so each of
// its fields must be set before that copy.
RawResult<RawInfo> parse_erf(const TiffReader& r) {
  const TiffIfd* raw = find_raw_ifd(r);
  if (raw == nullptr) return unsupported("ERF without raw data");
  TREVANOKE_ASSIGN_OR_RETURN(const auto image_size, read_image_size(r, *raw, "ERF"));
  const auto [width, height] = image_size;
  const uint32_t bits = tiff_read_uint_tag(r, *raw, kTagBitsPerSample).value_or(12);
  const uint32_t compression = tiff_read_uint_tag(r, *raw, kTagCompression).value_or(1);
  ErfLayout l;
  l.packed = PackedLayout{.group = 1, .bits = 12};
  RawInfo info;
  // Absent tags were read as 12 bits and compression 1, so a file with neither tag takes the
  // Mamiya plan, without filler bytes.
  if (compression == 1 && bits == 12) {
    info.plan = DecodePlan::kMefPacked;
  } else if (compression == kCompressionEpson && bits == 12) {
    info.plan = DecodePlan::kErfPacked;
    l.packed.filler = 1;
  } else {
    return unsupported(fmt::format("ERF or MEF compression {} of {} bits", compression, bits));
  }
  auto strip = tiff_read_uint_tag(r, *raw, kTagStripOffsets);
  if (!strip) return corrupt("ERF data offset");

  read_ifd0_names(r, info);
  normalize_raw_names(info);
  info.sensor_width = info.visible_width = width;
  info.sensor_height = info.visible_height = height;
  std::array<uint8_t, 4> cfa{0, 1, 1, 2};
  // The file's pattern replaces the default red, green, green, blue only when it is exactly four
  // codes of 0 to 2; anything else is ignored, not an error.
  if (auto bytes = tiff_tag_bytes(r, *raw, kTagCfaPattern);
      bytes && bytes->size() == 4 &&
      std::all_of(bytes->data(), bytes->data() + 4, [](uint8_t v) { return v <= 2; })) {
    std::copy_n(bytes->data(), 4, cfa.begin());
  }
  info.cfa = label_second_green(cfa, 2, 2);
  read_exif_shot_info(r, info);
  info.previews = collect_tiff_previews(r);
  info.has_uncompressed_preview = has_uncompressed_rgb_preview(r);
  if (auto note = epson_maker_note(r)) {
    info.as_shot_wb = note->as_shot;
    if (note->preview) {
      info.previews.push_back(
          EmbeddedPreview{r.base + note->preview->offset, note->preview->length, 0});
    }
    if (note->crop_size) {
      const auto [cw, ch] = *note->crop_size;
      // A crop larger than the image is ignored, which also keeps the unsigned subtractions from
      // wrapping. The crop is centred: 3008 columns of 3040 start at column 16.
      if (cw <= width && ch <= height) {
        info.default_crop = Rect{(width - cw) / 2, (height - ch) / 2, cw, ch};
      }
    }
    if (note->black) {
      // Unlike an oversized crop, a black level that does not fit 16 bits rejects the whole file.
      if (std::any_of(note->black->begin(), note->black->end(),
                      [](uint32_t v) { return v >= 65536; })) {
        return corrupt("ERF black level");
      }
      l.black = *note->black;
    }
  }
  l.data_offset = r.base + *strip;
  // The lookup uses the make and model as normalised above, so it must come after
  // normalize_raw_names. Without a listed white level, the largest 12-bit value, 4095, is used.
  FactsQuery q(info.make, info.model, width, height);
  l.white = next_facts_white_any(q).value_or(4095);
  l.width = width;
  l.height = height;
  info.bits = 12;
  info.white = l.white;
  info.black = l.black;
  info.layout.payload = std::shared_ptr<const ErfLayout>(std::make_shared<ErfLayout>(l));
  return info;
}

std::vector<StripRange> erf_sensor_data(const ErfLayout& l) {
  return {{l.data_offset, erf_row_bytes(l) * l.height}};
}

RawResult<RawImage> decode_erf(base::ByteView file, const ErfLayout& l, const CancelFlag* cancel) {
  // The layout holds no byte count for the strip, so the slice is bounded by the end of the file
  // rather than by a stored length.
  TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView data,
                             slice_to_end(file, l.data_offset, UINT64_MAX));
  return decode_packed_rows(data, l.packed, erf_row_bytes(l), l.width, l.height, l.black, l.white,
                            "ERF", cancel);
}

extern constinit const RawContainer kErfContainer{kFamily, true, probe, parse};

}  // namespace trevanoke::raw

// Kodak KDC, the TIFF files of Kodak's compact cameras, in its two generations: the later form
// (IFD0 points through tag 65024 to a Kodak IFD, and some IFD holds tag 64772, the data offset),
// read here, and the early DC-series form (DC50, DC120: a SubIFD holds the colour filter array
// image, 8-bit or Kodak-compressed), whose camera and metadata are read elsewhere but whose image
// data this version answers "The image data of Kodak KDC files of the early DC series (DC50,
// DC120) is not read by this version", whatever their compression.
#include "trevanoke/raw/containers/kdc.h"

#include <algorithm>

#include <fmt/format.h>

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

constexpr std::string_view kFamily = "Kodak KDC";
constexpr std::string_view kDcSeriesFiles = "Kodak KDC files of the early DC series (DC50, DC120)";

RawResult<RawInfo> dc_series_not_read(const ContainerInput&) {
  return unsupported(
      fmt::format("The image data of {} is not read by this version", kDcSeriesFiles));
}
constexpr uint16_t kTagKodakIfd = 65024;
constexpr uint16_t kTagDataOffsets = 64772;

bool probe(const ContainerInput& input) {
  return is_kdc_file(*input.tiff);
}

RawResult<RawInfo> parse(const ContainerInput& input) {
  return parse_kdc(*input.tiff);
}

// Kodak's make with a colour filter array IFD, and a model that is not one of the DCS bodies
// (those are the DCS family, tried next).
bool probe_dc_series(const ContainerInput& input) {
  return is_kodak_cfa_file(*input.tiff) && !is_kodak_dcs_model(*input.tiff);
}

// The white-balance mode's tag of the as-shot triple.
uint16_t as_shot_tag(std::optional<uint8_t> mode) {
  if (!mode) return 64018;
  switch (*mode) {
    case 0:
      return 64037;
    case 3:
      return 64041;
    case 6:
      return 64042;
    default:
      return 64018;
  }
}

uint64_t kdc_row_bytes(uint32_t width) {
  return uint64_t{width} * 3 / 2 + width % 2;
}

}  // namespace

std::optional<std::array<float, 3>> read_wb_triple(const TiffReader& r, const TiffIfd& ifd,
                                                   uint16_t tag) {
  auto v = tiff_read_uints(r, ifd, tag, 3);
  if (!v || v->size() != 3 || std::find(v->begin(), v->end(), 0u) != v->end()) {
    return std::nullopt;
  }
  return std::array<float, 3>{static_cast<float>((*v)[0]), static_cast<float>((*v)[1]),
                              static_cast<float>((*v)[2])};
}

RawResult<RawInfo> parse_kdc(const TiffReader& r) {
  const TiffIfd& ifd0 = r.ifd0();
  auto kodak_at = tiff_read_uint_tag(r, ifd0, kTagKodakIfd);
  if (!kodak_at) return corrupt("KDC IFD");
  auto kodak = tiff_read_ifd_at(r.data, r.order, *kodak_at);
  if (!kodak) return corrupt("KDC IFD");
  const uint32_t width = tiff_read_uint_tag(r, *kodak, 64019).value_or(0);
  uint32_t height = tiff_read_uint_tag(r, *kodak, 64020).value_or(0);
  if (height % 2 == 1 && height != UINT32_MAX) ++height;
  TREVANOKE_TRY(check_image_size(width, height));

  std::optional<uint64_t> data_at;
  for (const TiffIfd& ifd : r.ifds) {
    if (!tiff_has_tag(ifd, kTagDataOffsets)) continue;
    auto v = tiff_read_uints(r, ifd, kTagDataOffsets, 17);
    if (v && v->size() == 17 && uint64_t{(*v)[16]} + 64 <= UINT32_MAX) {
      data_at = uint64_t{(*v)[16]} + 64;
    }
    break;
  }
  if (!data_at) return corrupt("KDC data offset");

  auto letters = tiff_read_ascii(r, *kodak, 64021, 8);
  if (!letters || letters->size() != 4) return unsupported("KDC filter");
  std::array<uint8_t, 4> pattern{};
  for (int i = 0; i < 4; ++i) {
    const char c = (*letters)[static_cast<std::size_t>(i)];
    pattern[static_cast<std::size_t>(i)] = c == 'R' ? 0 : c == 'G' ? 1 : c == 'B' ? 2 : 3;
  }
  std::array<uint8_t, 4> sorted = pattern;
  std::sort(sorted.begin(), sorted.end());
  if (sorted != std::array<uint8_t, 4>{0, 1, 1, 2}) return unsupported("KDC filter");

  RawInfo info;
  info.plan = DecodePlan::kKdcPacked;
  info.make = tiff_read_ascii(r, ifd0, kTagMake, 64).value_or("");
  info.model = tiff_read_ascii(r, ifd0, kTagModel, 64).value_or("");
  normalize_raw_names(info);
  info.sensor_width = info.visible_width = width;
  info.sensor_height = info.visible_height = height;
  info.flip = flip_from_exif_orientation(tiff_read_uint_tag(r, ifd0, kTagOrientation).value_or(0));
  FactsQuery cfa_query(info.make, info.model, width, height);
  if (auto row = next_facts_cfa(cfa_query)) pattern = *row;
  info.cfa = label_second_green(pattern, 2, 2);
  read_exif_shot_info(r, info);

  auto left = tiff_read_uint_tag(r, *kodak, 64062);
  auto top = tiff_read_uint_tag(r, *kodak, 64063);
  auto cw = tiff_read_uint_tag(r, *kodak, 64049);
  auto ch = tiff_read_uint_tag(r, *kodak, 64050);
  if (left && top && cw && ch && *cw <= width && *ch <= height && *left < width && *top < height &&
      *cw != 0 && *ch != 0) {
    const uint32_t dx = *left % 2, dy = *top % 2;
    info.default_crop = Rect{*left + dx, *top + dy, *cw - dx, *ch - dy};
  }

  std::optional<uint8_t> mode;
  if (auto bytes = tiff_tag_bytes(r, *kodak, 64013); bytes && !bytes->empty()) {
    mode = bytes->data()[0];
  }
  auto triple = read_wb_triple(r, *kodak, as_shot_tag(mode));
  if (!triple) triple = read_wb_triple(r, *kodak, 64018);
  if (triple) {
    const auto& t = *triple;
    info.as_shot_wb = {t[0] / 65536, t[1] / 65536, t[2] / 65536, t[1] / 65536};
  }
  if (auto p = read_wb_triple(r, *kodak, 64041)) info.wb_presets[0] = *p;
  if (auto p = read_wb_triple(r, *kodak, 64042)) info.wb_presets[1] = *p;
  info.previews = collect_tiff_previews(r);

  KdcLayout l;
  l.data_offset = r.base + *data_at;
  l.width = width;
  l.height = height;
  FactsQuery white_query(info.make, info.model, width, height);
  l.white = next_facts_white_any(white_query).value_or(4095);
  info.bits = 12;
  info.white = l.white;
  info.layout.payload = std::shared_ptr<const KdcLayout>(std::make_shared<KdcLayout>(l));
  return info;
}

std::vector<StripRange> kdc_sensor_data(const KdcLayout& l) {
  return {{l.data_offset, kdc_row_bytes(l.width) * l.height}};
}

RawResult<RawImage> decode_kdc(base::ByteView file, const KdcLayout& l, const CancelFlag* cancel) {
  TREVANOKE_TRY(check_image_size(l.width, l.height));
  if (l.data_offset > file.size()) return corrupt("KDC data past the end of the file");
  const base::ByteView data = file.sub_from(l.data_offset).value_or(base::ByteView());
  return decode_packed_rows(data, PackedLayout{.group = 1, .bits = 12}, kdc_row_bytes(l.width),
                            l.width, l.height, {}, l.white, "KDC", cancel);
}

extern constinit const RawContainer kKdcContainer{kFamily, true, probe, parse};
extern constinit const RawContainer kKodakDcContainer{kFamily, true, probe_dc_series,
                                                      dc_series_not_read};

}  // namespace trevanoke::raw

// Kodak DCS: the TIFF files of Kodak's professional bodies (DCS 3xx to DCS Pro), a colour filter
// array IFD under Kodak's make and a model naming a DCS body. The raw IFD's compression chooses
// the plan: Kodak's own code (65000), 8-bit samples (1) or lossless JPEG (7); the strip and the
// sensor geometry come from that IFD. No linearisation curve is read here.
#include "trevanoke/raw/containers/dcs.h"

#include <fmt/format.h>

#include <algorithm>

#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/containers/jpeg_exif.h"
#include "trevanoke/raw/decompressors/kodak.h"
#include "trevanoke/raw/decompressors/ljpeg_decoder.h"
#include "trevanoke/raw/decompressors/ljpeg_header.h"
#include "trevanoke/raw/decompressors/packed.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/names.h"
#include "trevanoke/raw/probes.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

using namespace tiff;

namespace {

constexpr std::string_view kFamily = "Kodak DCS";
constexpr uint32_t kCompressionKodak = 65000;

bool probe(const ContainerInput& input) {
  return is_kodak_cfa_file(*input.tiff) && is_kodak_dcs_model(*input.tiff);
}

RawResult<RawInfo> parse(const ContainerInput& input) {
  const TiffReader& r = *input.tiff;
  const TiffIfd* raw = find_raw_ifd(r);
  if (raw == nullptr) return unsupported("DCS without raw data");
  TREVANOKE_ASSIGN_OR_RETURN(const auto image_size, read_image_size(r, *raw, "DCS"));
  const auto [width, height] = image_size;
  const uint32_t bits = tiff_read_uint_tag(r, *raw, kTagBitsPerSample).value_or(12);
  const uint32_t compression = tiff_read_uint_tag(r, *raw, kTagCompression).value_or(1);
  RawInfo info;
  if (compression == kCompressionKodak) {
    info.plan = DecodePlan::kDcsKodak;
  } else if (compression == 1 && bits == 8) {
    info.plan = DecodePlan::kDcsEightBit;
  } else if (compression == 7) {
    info.plan = DecodePlan::kDcsLjpeg;
  } else {
    return unsupported(fmt::format("DCS compression {} of {} bits", compression, bits));
  }
  auto strip = tiff_read_uint_tag(r, *raw, kTagStripOffsets);
  if (!strip) return corrupt("DCS data offset");
  uint64_t size = 0;
  if (auto counts = tiff_read_strip_list(r, *raw, kTagStripByteCounts)) {
    for (uint32_t c : *counts) size = size > UINT64_MAX - c ? UINT64_MAX : size + c;
  }
  read_ifd0_names(r, info);
  normalize_raw_names(info);
  info.sensor_width = info.visible_width = width;
  info.sensor_height = info.visible_height = height;
  info.cfa = tiff_cfa_pattern(r, *raw);
  read_exif_shot_info(r, info);
  info.previews = collect_tiff_previews(r);
  info.has_uncompressed_preview = has_uncompressed_rgb_preview(r);
  const uint32_t sample_bits = info.plan == DecodePlan::kDcsEightBit ? 8 : std::min(bits, 16u);
  FactsQuery q(info.make, info.model, width, height);
  info.bits = sample_bits;
  info.white = next_facts_white_any(q).value_or((uint32_t{1} << sample_bits) - 1);
  info.layout.payload = DcsLayout{r.base + *strip, size, {}};
  return info;
}

}  // namespace

// Kodak DCS: Kodak's code, 8-bit samples or lossless JPEG, then the linearisation curve.
RawResult<RawImage> decode_dcs(base::ByteView file, const RawInfo& info, const CancelFlag* cancel) {
  const auto& l = std::get<DcsLayout>(info.layout.payload);
  const uint32_t w = info.sensor_width, h = info.sensor_height;
  TREVANOKE_TRY(check_image_size(w, h));
  // The strip is cut at the end of the file.
  TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView data, slice_to_end(file, l.offset, l.length));
  const uint64_t samples = uint64_t{w} * h;
  // Kodak's code spends at least half a byte a sample on lengths; 8-bit samples one byte each.
  const uint64_t needed = info.plan == DecodePlan::kDcsEightBit ? samples
                          : info.plan == DecodePlan::kDcsKodak  ? samples / 2
                                                                : 0;
  if (data.size() < needed) return corrupt("DCS data ends early");
  TREVANOKE_ASSIGN_OR_RETURN(RawImage image,
                             new_raw_image(w, h, info.black, info.white.value_or(0)));
  switch (info.plan) {
    case DecodePlan::kDcsKodak: {
      using namespace std::string_view_literals;
      TREVANOKE_TRY(kodak_decode(data, !file.starts_with("II"sv), image.samples.view(), cancel));
      break;
    }
    case DecodePlan::kDcsEightBit:
      TREVANOKE_TRY(packed_decode(data, PackedLayout{.group = 1, .bits = 8}, w,
                                  image.samples.view(), cancel));
      break;
    default: {
      TREVANOKE_ASSIGN_OR_RETURN(LjpegHeader header, parse_ljpeg_header(data));
      TREVANOKE_ASSIGN_OR_RETURN(const LjpegOutputSize size, ljpeg_output_size(header));
      if (size.width != w || size.height != h) {
        return corrupt("DCS lossless JPEG of another size than the image");
      }
      TREVANOKE_TRY(decode_ljpeg_with_retry(header, data, cancel, image.samples.view()));
      break;
    }
  }
  if (!l.curve.empty()) {
    const std::size_t last = l.curve.size() - 1;
    for (uint32_t y = 0; y < h; ++y) {
      uint16_t* row = image.samples.row(y);
      for (uint32_t x = 0; x < w; ++x) row[x] = l.curve[std::min<std::size_t>(row[x], last)];
    }
  }
  return image;
}

extern constinit const RawContainer kDcsContainer{kFamily, true, probe, parse};

}  // namespace trevanoke::raw

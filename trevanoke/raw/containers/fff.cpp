// Hasselblad 3FR and FFF: names refined by the sensor code, the sensor identity, white balance
// from AsShotNeutral, the DNG-style levels of the raw IFD and the strip of sensor data.
#include "trevanoke/raw/containers/fff.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "trevanoke/base/text.h"
#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/containers/jpeg_exif.h"
#include "trevanoke/raw/decompressors/hasselblad.h"
#include "trevanoke/raw/decompressors/packed.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/names.h"
#include "trevanoke/raw/probes.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

using namespace tiff;

namespace {

// Recognises Hasselblad 3FR and FFF files, works out which camera and sensor made them, and
// decodes their single strip. parse_3fr reads the maker note's sensor code, which serves twice:
// its megapixels refine the model name, and with the coating code it forms the sensor's profile
// name. The plan it chooses and the FffLayout it stores as payload then steer decode_3fr and
// fff_sensor_data, which split between plain 16-bit words and compressed data on that plan. Levels
// are checked in parse_3fr before they are narrowed into the layout.
constexpr std::string_view kFamily = "Hasselblad 3FR and FFF";
constexpr uint16_t kTagAsShotNeutral = 50728;
constexpr uint16_t kTagBlackLevel = 50714;
constexpr uint16_t kTagWhiteLevel = 50717;

bool probe(const ContainerInput& input) {
  return is_fff_file(*input.tiff);
}

RawResult<RawInfo> parse(const ContainerInput& input) {
  return parse_3fr(*input.tiff);
}

// The result is a view into the caller's text and lasts only as long as that text does. The casts
// to unsigned char matter because std::isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<HasselbladNote> hasselblad_maker_note(const TiffReader& reader) {
  if (!reader.exif) return std::nullopt;
  const TiffEntry* e = reader.exif->find(kTagMakerNote);
  if (e == nullptr || e->byte_size() <= 4) return std::nullopt;
  auto ifd = tiff_read_ifd_at(reader.data, reader.order, e->offset(reader.order));
  if (!ifd) return std::nullopt;
  // Each code is optional by itself, so a note can exist with one or both of them empty.
  return HasselbladNote{tiff_read_uint_tag(reader, *ifd, 17), tiff_read_uint_tag(reader, *ifd, 22)};
}

// Different codes can share a size: 11 and 15 both give 50, and 17 and 20 both give 100.
// Megapixels alone therefore do not identify a sensor.
std::optional<uint32_t> hasselblad_sensor_megapixels(std::optional<uint32_t> code) {
  if (!code) return std::nullopt;
  switch (*code) {
    case 4:
      return 16;
    case 6:
      return 22;
    case 9:
      return 39;
    case 11:
      return 50;
    case 12:
      return 60;
    case 13:
      return 40;
    case 15:
      return 50;
    case 17:
      return 100;
    case 20:
      return 100;
    default:
      return std::nullopt;
  }
}

std::optional<std::string> hasselblad_profile_name(std::optional<uint32_t> sensor_code,
                                                   std::optional<uint32_t> coating_code,
                                                   std::string_view model, bool has_tag_50457) {
  const std::optional<uint32_t> mp = hasselblad_sensor_megapixels(sensor_code);
  // A megapixel count implies that sensor_code holds a value, which is why it can be dereferenced
  // below without another check.
  if (!mp || !coating_code) return std::nullopt;
  std::string_view coating;
  switch (*coating_code) {
    case 1:
      coating = "Uncoated";
      break;
    case 4:
      coating = "Coated";
      break;
    case 5:
      coating = "Coated5";
      break;
    case 6:
      coating = "Coated6";
      break;
    default:
      return std::nullopt;
  }
  // The code in the name keeps sensors of equal size apart: with coating 4, code 11 gives "50MP
  // Coated" and code 15 gives "50MP-15 Coated".
  std::string name = *sensor_code >= 15 ? fmt::format("{}MP-{} {}", *mp, *sensor_code, coating)
                                        : fmt::format("{}MP {}", *mp, coating);
  // Trimming lets a model text padded with blanks still match. The leading space in the suffix
  // keeps a name ending in "III" from matching.
  if (has_tag_50457 || trim(model).ends_with(" II")) name += " II";
  return name;
}

RawResult<RawInfo> parse_3fr(const TiffReader& r) {
  const TiffIfd* raw = find_raw_ifd(r);
  if (raw == nullptr) return unsupported("3FR without raw data");
  TREVANOKE_ASSIGN_OR_RETURN(const auto image_size, read_image_size(r, *raw, "3FR"));
  const auto [width, height] = image_size;
  const uint32_t bits = tiff_read_uint_tag(r, *raw, kTagBitsPerSample).value_or(16);
  const uint32_t spp = tiff_read_uint_tag(r, *raw, kTagSamplesPerPixel).value_or(1);
  const uint32_t compression = tiff_read_uint_tag(r, *raw, kTagCompression).value_or(1);
  if (spp != 1) return unsupported(fmt::format("3FR of {} samples a pixel (multi-shot)", spp));
  RawInfo info;
  // Both plans need 16 bits, which is also the value assumed when the tag is absent; the
  // compression alone decides between them.
  if (compression == 1 && bits == 16) {
    info.plan = DecodePlan::k3frUncompressed;
  } else if (compression == 7 && bits == 16) {
    info.plan = DecodePlan::k3frCompressed;
  } else {
    return unsupported(fmt::format("3FR compression {} of {} bits", compression, bits));
  }
  auto strip = tiff_read_uint_tag(r, *raw, kTagStripOffsets);
  if (!strip) return corrupt("3FR data offset");
  // The size is required as well as the offset, because decode_3fr cuts its data to this length
  // instead of running to the end of the file.
  auto size = tiff_read_uint_tag(r, *raw, kTagStripByteCounts);
  if (!size) return corrupt("3FR data size");
  const std::optional<HasselbladNote> note = hasselblad_maker_note(r);
  const TiffIfd& ifd0 = r.ifd0();
  const bool has_50457 = tiff_has_tag(ifd0, 50457);

  read_ifd0_names(r, info);
  normalize_raw_names(info);
  std::string_view model_part = info.model;
  // Only the text before the first slash is kept; without a slash, find returns npos and substr
  // keeps the whole model.
  model_part = trim(model_part.substr(0, model_part.find('/')));
  // A copy is needed because model_part points into info.model, which is assigned again below.
  std::string model(model_part);
  if (auto mp = hasselblad_sensor_megapixels(note ? note->sensor_code : std::nullopt)) {
    // Without a known sensor code or a matching alias, the shortened model stands as it is.
    if (auto alias = hasselblad_model_alias(info.make_as_written, model, *mp)) model = *alias;
  }
  // The refined model is normalised again; the texts as written stay IFD0's.
  const std::string make_written = info.make_as_written, model_written = info.model_as_written;
  info.model = model;
  normalize_raw_names(info);
  info.make_as_written = make_written;
  info.model_as_written = model_written;
  if (note) {
    // This runs after the second normalisation, so the test for " II" sees the final model name.
    if (auto name =
            hasselblad_profile_name(note->sensor_code, note->coating_code, info.model, has_50457)) {
      info.sensor_identity = std::pair{info.make, *name};
    }
  }

  info.sensor_width = info.visible_width = width;
  info.sensor_height = info.visible_height = height;
  std::array<uint8_t, 4> cfa{0, 1, 1, 2};
  // A longer pattern is accepted and its first four codes are used; a code above 2 among them
  // keeps the default red, green, green, blue.
  if (auto bytes = tiff_tag_bytes(r, *raw, kTagCfaPattern);
      bytes && bytes->size() >= 4 &&
      std::all_of(bytes->data(), bytes->data() + 4, [](uint8_t v) { return v <= 2; })) {
    std::copy_n(bytes->data(), 4, cfa.begin());
  }
  info.cfa = label_second_green(cfa, 2, 2);
  read_exif_shot_info(r, info);
  if (auto tc = tiff_entry_type_count(ifd0, kTagAsShotNeutral); tc && tc->second == 3) {
    if (auto n = tiff_read_f64s(r, ifd0, kTagAsShotNeutral, 3); n && n->size() == 3) {
      const double a = (*n)[0], b = (*n)[1], c = (*n)[2];
      const auto good = [](double v) { return std::isfinite(v) && v > 0; };
      if (good(a) && good(b) && good(c)) {
        // AsShotNeutral holds the camera's response to a neutral colour, so the multipliers are
        // its inverse, scaled to a green of 1. A neutral of 0.5, 1, 0.625 gives 2, 1, 1.6, 1. The
        // check above rules out division by zero and non-finite values.
        info.as_shot_wb = {static_cast<float>(b / a), 1.0f, static_cast<float>(b / c), 1.0f};
      }
    }
  }
  info.previews = collect_tiff_previews(r);
  info.has_uncompressed_preview = has_uncompressed_rgb_preview(r);

  double black = 0;
  // A BlackLevel of more than four values, or one that is negative or not finite, is passed over
  // and black stays 0. One value is read and later stands for all four filter positions.
  if (auto tc = tiff_entry_type_count(*raw, kTagBlackLevel); tc && tc->second <= 4) {
    if (auto v = tiff_read_f64_tag(r, *raw, kTagBlackLevel); v && std::isfinite(*v) && *v >= 0) {
      black = *v;
    }
  }
  const uint32_t white = tiff_read_uint_tag(r, *raw, kTagWhiteLevel).value_or(65535);
  // Bounding both levels to 16 bits here keeps the later conversion of black to an integer in
  // range and the product with 96 within 32 bits.
  if (white > 65535 || black > white) return corrupt("3FR levels");

  FffLayout l;
  l.data_offset = r.base + *strip;
  l.data_size = *size;
  l.width = width;
  l.height = height;
  // The fraction is dropped: a black level of 256.5 becomes 256.
  l.black = static_cast<uint32_t>(black);
  // Integer arithmetic takes 96 % of the file's level: 65535 becomes 62914.
  l.white = (white * 96 + 48) / 100;
  l.big_endian = r.order == ByteOrder::kBig;
  info.bits = 16;
  info.white = l.white;
  info.black = {l.black, l.black, l.black, l.black};
  info.layout.payload = std::shared_ptr<const FffLayout>(std::make_shared<FffLayout>(l));
  return info;
}

// Uncompressed samples take two bytes each, so 100 × 100 of them reach 20000 bytes. The first
// factor is widened to 64 bits so that the product of large dimensions does not wrap.
std::vector<StripRange> fff_sensor_data(const FffLayout& l, DecodePlan plan) {
  const uint64_t samples = uint64_t{l.width} * l.height;
  const uint64_t reach =
      plan == DecodePlan::k3frCompressed ? coded_data_reach(samples) : 2 * samples;
  return ranges_within({{l.data_offset, l.data_size}}, reach);
}

RawResult<RawImage> decode_3fr(base::ByteView file, const RawInfo& info, const FffLayout& l,
                               const CancelFlag* cancel) {
  TREVANOKE_TRY(check_image_size(l.width, l.height));
  TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView data,
                             slice_to_end(file, l.data_offset, l.data_size));
  const std::array<uint32_t, 4> black{l.black, l.black, l.black, l.black};
  // The byte order matters on this path alone; the compressed decoder is not given it.
  if (info.plan != DecodePlan::k3frCompressed) {
    return decode_word_rows(data, l.big_endian, l.width, l.height, black, l.white, "3FR", cancel);
  }
  // Huffman codes take at least one bit a sample.
  if (data.size() < (uint64_t{l.width} * l.height + 7) / 8) return corrupt("3FR data ends early");
  // The image is allocated only after the length test, so a short strip with large dimensions is
  // refused before that memory is requested.
  TREVANOKE_ASSIGN_OR_RETURN(RawImage image, new_raw_image(l.width, l.height, black, l.white));
  // The decoder writes straight into the image's own samples; if it fails or is cancelled, the
  // error is returned and the partly filled image is discarded.
  TREVANOKE_TRY(hasselblad_decode(data, image.samples.view(), cancel));
  return image;
}

extern constinit const RawContainer kFffContainer{kFamily, true, probe, parse};

}  // namespace trevanoke::raw

// Sinar STI: the raw IFD's one tile or strip of 16-bit samples, names, orientation, filter
// layout, shot information, previews and the as-shot balance of the camera's text.
#include "trevanoke/raw/containers/sti.h"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/containers/jpeg_exif.h"
#include "trevanoke/raw/containers/shared_readers.h"
#include "trevanoke/raw/decompressors/packed.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/probes.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

using namespace tiff;

namespace {

constexpr std::string_view kFamily = "Sinar STI";
constexpr uint32_t kPhotometricCfa = 32803;

bool probe(const ContainerInput& input) {
  return is_sti_file(*input.tiff);
}

RawResult<RawInfo> parse(const ContainerInput& input) {
  return parse_sti(*input.tiff);
}

// Narrows the view without copying, so the result lives only as long as the text behind it.
// Removing '\r' also lets lines ending in CR LF parse like those ending in LF.
std::string_view trim(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The first "Neutral " line of the text decides: three positive finite numbers, or nothing.
std::optional<std::array<float, 3>> neutral_of(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // On the last line find gives npos: substr then takes all that is left, and text becomes
    // empty, which ends the loop.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = trim(line);
    // A line holding just the word has lost its trailing space to trim, so it does not match and
    // the search goes on. "Neutral 0.5" does match, and having too few numbers it ends the search
    // with nothing.
    if (!line.starts_with("Neutral ")) continue;
    const std::string_view rest = line.substr(8);
    const auto pieces = text_pieces(
        base::ByteView(reinterpret_cast<const uint8_t*>(rest.data()), rest.size()), false);
    if (pieces.size() < 3) return std::nullopt;
    std::array<float, 3> v{};
    for (std::size_t i = 0; i < 3; ++i) {
      auto f = parse_text_float(pieces[i]);
      if (!f || !std::isfinite(*f) || !(*f > 0)) return std::nullopt;
      v[i] = *f;
    }
    return v;
  }
  return std::nullopt;
}

}  // namespace

const TiffIfd* sti_raw_ifd(const TiffReader& r) {
  for (const TiffIfd& ifd : r.ifds) {
    // The tag is read as an optional, and an empty optional never equals the value, so an IFD
    // without the tag is passed over.
    if (tiff_read_uint_tag(r, ifd, kTagPhotometric) == kPhotometricCfa &&
        tiff_has_tag(ifd, kTagImageWidth)) {
      return &ifd;
    }
  }
  return nullptr;
}

bool is_sti_file(const TiffReader& r) {
  return is_sinar_make(r) && sti_raw_ifd(r) != nullptr;
}

// The second tag is tried both when the first is absent and when its text yields no valid numbers.
std::optional<std::array<float, 3>> sti_neutral(const TiffReader& r) {
  for (uint16_t tag : {uint16_t{0xC517}, uint16_t{0xC516}}) {
    auto text = tiff_read_ascii(r, r.ifd0(), tag, 4096);
    if (!text) continue;
    if (auto v = neutral_of(*text)) return v;
  }
  return std::nullopt;
}

RawResult<RawInfo> parse_sti(const TiffReader& r) {
  const TiffIfd* raw = sti_raw_ifd(r);
  if (raw == nullptr) return unsupported("STI without raw data");
  TREVANOKE_ASSIGN_OR_RETURN(const auto image_size, read_image_size(r, *raw, "STI"));
  const auto [width, height] = image_size;
  const uint32_t bits = tiff_read_uint_tag(r, *raw, kTagBitsPerSample).value_or(16);
  const uint32_t compression = tiff_read_uint_tag(r, *raw, kTagCompression).value_or(1);
  const uint32_t spp = tiff_read_uint_tag(r, *raw, kTagSamplesPerPixel).value_or(1);
  // Missing tags were given the values 16, 1 and 1 above, so an IFD that leaves them out is
  // accepted as plain 16-bit data.
  if (bits != 16 || compression != 1 || spp != 1) {
    return unsupported(fmt::format("STI compression {} of {} bits", compression, bits));
  }
  const auto strip = single_tile_or_strip(r, *raw);
  if (!strip) return unsupported("STI of several tiles");

  RawInfo info;
  info.plan = DecodePlan::kStiUncompressed;
  read_ifd0_names(r, info, 128);
  info.sensor_width = info.visible_width = width;
  info.sensor_height = info.visible_height = height;
  if (auto orientation = tiff_read_uint_tag(r, *raw, kTagOrientation)) {
    info.flip = flip_from_exif_orientation(*orientation);
  }
  info.cfa = tiff_cfa_pattern(r, *raw);
  read_exif_shot_info(r, info);
  // The middle number fills slots 1 and 3: "Neutral 0.5 1 0.7" becomes {0.5, 1, 0.7, 1}. Without a
  // valid line the balance keeps its default.
  if (auto n = sti_neutral(r)) info.as_shot_wb = {(*n)[0], (*n)[1], (*n)[2], (*n)[1]};
  info.previews = collect_tiff_previews(r);
  info.has_uncompressed_preview = has_uncompressed_rgb_preview(r);

  StiLayout l;
  // The strip's offset counts from the TIFF's base, while decode_sti slices the whole file, so the
  // base is added here.
  l.data_offset = r.base + strip->first;
  l.data_size = strip->second;
  l.width = width;
  l.height = height;
  // decode_sti is given no reader, so the byte order has to travel in the layout.
  l.big_endian = r.order == ByteOrder::kBig;
  info.bits = 16;
  info.layout.payload = std::shared_ptr<const StiLayout>(std::make_shared<StiLayout>(l));
  return info;
}

std::vector<StripRange> sti_sensor_data(const StiLayout& l) {
  // Two bytes a sample, so 4000 x 3000 comes to 24,000,000 bytes. The uint64_t factor stands first
  // to keep the whole product out of 32-bit arithmetic.
  return ranges_within({{l.data_offset, l.data_size}}, uint64_t{2} * l.width * l.height);
}

RawResult<RawImage> decode_sti(base::ByteView file, const StiLayout& l, const CancelFlag* cancel) {
  // A slice that cannot be made returns its error here, before any row is decoded.
  TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView data,
                             slice_to_end(file, l.data_offset, l.data_size));
  return decode_word_rows(data, l.big_endian, l.width, l.height, {}, 65535, "STI", cancel);
}

// The probe and parse functions are local to this file; this object is how they are reached from
// outside.
extern constinit const RawContainer kStiContainer{kFamily, true, probe, parse};

}  // namespace trevanoke::raw

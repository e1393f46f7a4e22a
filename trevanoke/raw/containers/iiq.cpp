// Phase One IIQ: a stub TIFF header, then "IIII" and the little-endian word whose high three bytes
// read "Raw" (bytes 8 to 15), and at byte 16 the offset of Phase One's own directory (offsets in
// it count from byte 8): entries of a tag, a type, a size and a value or offset, 16 bytes each.
// The directory gives the sensor size and margins, the raw format, the raw data, the row offsets,
// the black level, the as-shot balance and the lens; the stub TIFF gives the names and the EXIF
// shot information.
#include "trevanoke/raw/containers/iiq.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>

#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/containers/jpeg_exif.h"
#include "trevanoke/raw/containers/shared_readers.h"
#include "trevanoke/raw/decompressors/iiq.h"
#include "trevanoke/raw/decompressors/packed.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/names.h"
#include "trevanoke/raw/probes.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

namespace {

constexpr std::string_view kFamily = "Phase One IIQ";
constexpr uint64_t kBase = 8;
constexpr uint64_t kMaxEntries = 4096;

// Directory tags.
constexpr uint32_t kTagWb = 0x107;
constexpr uint32_t kTagSensorWidth = 0x108, kTagSensorHeight = 0x109;
constexpr uint32_t kTagLeftMargin = 0x10A, kTagTopMargin = 0x10B;
constexpr uint32_t kTagImageWidth = 0x10C, kTagImageHeight = 0x10D;
constexpr uint32_t kTagRawFormat = 0x10E, kTagRawData = 0x10F;
constexpr uint32_t kTagRowOffsets = 0x21C, kTagBlack = 0x21D;
constexpr uint32_t kTagLens = 0x412;
// Raw formats with a plan here: 3 "IIQ L", 5 "IIQ S", 6 "IIQ Sv2".
constexpr uint32_t kFormatL = 3, kFormatS = 5, kFormatSv2 = 6;

bool probe(const ContainerInput& input) {
  auto head = input.file.sub(8, 8);
  return head && head->starts_with("IIII") && (*head)[5] == 'w' && (*head)[6] == 'a' &&
         (*head)[7] == 'R';
}

struct PhaseEntry {
  uint32_t type = 0;
  uint32_t size = 0;
  uint32_t value = 0;  // the value itself when size <= 4, else its offset from byte 8
};

uint32_t u32(base::ByteView b, uint64_t at) {
  return base::load<uint32_t>(b.data() + at, base::ByteOrder::kLittle);
}

RawResult<std::map<uint32_t, PhaseEntry>> read_directory(base::ByteView file) {
  if (file.size() < 20) return corrupt("IIQ header");
  const uint64_t at = kBase + u32(file, 16);
  auto head = file.sub(at, 8);
  if (!head) return raw_fail(past_end_error(at, 8));
  const uint64_t count = u32(*head, 0);
  if (count == 0 || count > kMaxEntries)
    return corrupt(fmt::format("IIQ directory of {} entries", count));
  TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView entries, slice_checked(file, at + 8, 16 * count));
  std::map<uint32_t, PhaseEntry> out;
  for (uint64_t i = 0; i < count; ++i) {
    out[u32(entries, 16 * i)] =
        PhaseEntry{u32(entries, 16 * i + 4), u32(entries, 16 * i + 8), u32(entries, 16 * i + 12)};
  }
  return out;
}

std::optional<uint32_t> number(const std::map<uint32_t, PhaseEntry>& dir, uint32_t tag) {
  auto it = dir.find(tag);
  if (it == dir.end() || it->second.size > 4) return std::nullopt;
  return it->second.value;
}

std::optional<base::ByteView> bytes_of(base::ByteView file,
                                       const std::map<uint32_t, PhaseEntry>& dir, uint32_t tag) {
  auto it = dir.find(tag);
  if (it == dir.end() || it->second.size <= 4) return std::nullopt;
  auto bytes = file.sub(kBase + it->second.value, it->second.size);
  if (!bytes) return std::nullopt;
  return *bytes;
}

RawResult<RawInfo> parse(const ContainerInput& input) {
  const base::ByteView file = input.file;
  TREVANOKE_ASSIGN_OR_RETURN(const auto dir, read_directory(file));
  const auto width = number(dir, kTagSensorWidth), height = number(dir, kTagSensorHeight);
  if (!width || !height) return corrupt("IIQ without its sensor size");
  TREVANOKE_TRY(check_image_size(*width, *height));
  const auto format = number(dir, kTagRawFormat);
  if (!format) return corrupt("IIQ without its raw format");
  RawInfo info;
  switch (*format) {
    case kFormatL:
      info.plan = DecodePlan::kIiqL;
      break;
    case kFormatS:
      info.plan = DecodePlan::kIiqS;
      break;
    case kFormatSv2:
      info.plan = DecodePlan::kIiqSv2;
      break;
    default:
      return unsupported(fmt::format("IIQ raw format {}", *format));
  }
  auto raw = dir.find(kTagRawData);
  if (raw == dir.end()) return corrupt("IIQ without raw data");

  // Names and shot information from the stub TIFF, when it reads.
  if (auto reader = tiff::open_tiff_block(file, 0)) {
    read_ifd0_names(*reader, info);
    read_exif_shot_info(*reader, info);
    info.previews = collect_tiff_previews(*reader);
  }
  normalize_raw_names(info);
  info.sensor_width = info.visible_width = *width;
  info.sensor_height = info.visible_height = *height;
  const uint32_t left = number(dir, kTagLeftMargin).value_or(0);
  const uint32_t top = number(dir, kTagTopMargin).value_or(0);
  const uint32_t vw = number(dir, kTagImageWidth).value_or(0);
  const uint32_t vh = number(dir, kTagImageHeight).value_or(0);
  if (vw != 0 && vh != 0 && left <= *width && vw <= *width - left && top <= *height &&
      vh <= *height - top) {
    info.visible_left = left;
    info.visible_top = top;
    info.visible_width = vw;
    info.visible_height = vh;
  }
  info.cfa = label_second_green(std::array<uint8_t, 4>{0, 1, 1, 2}, 2, 2);
  if (auto wb = bytes_of(file, dir, kTagWb); wb && wb->size() >= 12) {
    std::array<float, 3> v{};
    for (std::size_t i = 0; i < 3; ++i) {
      v[i] = std::bit_cast<float>(u32(*wb, 4 * i));
    }
    if (std::all_of(v.begin(), v.end(), [](float f) { return std::isfinite(f) && f > 0; })) {
      info.as_shot_wb = {v[0], v[1], v[2], v[1]};
    }
  }
  if (auto lens = bytes_of(file, dir, kTagLens)) {
    info.lens_model = tiff::utf8_lossy(lens->sub(0, std::min<uint64_t>(lens->size(), 64)).value());
    info.lens_model.erase(std::find(info.lens_model.begin(), info.lens_model.end(), '\0'),
                          info.lens_model.end());
  }
  const uint32_t black = number(dir, kTagBlack).value_or(0);
  if (black > 65535) return corrupt("IIQ black level");
  info.black = {black, black, black, black};

  IiqLayout l;
  l.data_offset = kBase + (raw->second.size <= 4 ? 0 : uint64_t{raw->second.value});
  l.data_length = raw->second.size;
  l.big_endian = 0;
  FactsQuery q(info.make, info.model, *width, *height);
  l.white = next_facts_white_any(q).value_or(65535);
  if (info.plan == DecodePlan::kIiqSv2) {
    // One offset a row, from the data's start; a table the file cannot hold is left empty for
    // the decoder to refuse.
    if (auto rows = dir.find(kTagRowOffsets); rows != dir.end()) {
      if (auto table = file.sub(kBase + uint64_t{rows->second.value}, uint64_t{4} * *height)) {
        if (auto offsets = read_u32_table(*table, base::ByteOrder::kLittle, 0, *height)) {
          l.row_offsets = std::move(*offsets);
        }
      }
    }
  }
  info.bits = 16;
  info.white = l.white;
  info.layout.payload = std::move(l);
  return info;
}

}  // namespace

// Phase One IIQ: Sv2 rows or 16-bit words; the L and S forms are not decoded by this version.
RawResult<RawImage> decode_iiq(base::ByteView file, const RawInfo& info, const CancelFlag* cancel) {
  const auto& l = std::get<IiqLayout>(info.layout.payload);
  const uint32_t w = info.sensor_width, h = info.sensor_height;
  TREVANOKE_TRY(check_image_size(w, h));
  TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView data,
                             slice_checked(file, l.data_offset, l.data_length));
  if (info.plan != DecodePlan::kIiqSv2 && info.plan != DecodePlan::kIiqUncompressed) {
    return unsupported(fmt::format("IIQ sensor data ({})", decode_plan_name(info.plan)));
  }
  // An Sv2 row holds at least its 4-byte header; words take two bytes a sample.
  const uint64_t needed = info.plan == DecodePlan::kIiqSv2 ? uint64_t{4} * h : uint64_t{2} * w * h;
  if (data.size() < needed) return corrupt("IIQ data ends early");
  TREVANOKE_ASSIGN_OR_RETURN(RawImage image, new_raw_image(w, h, {}, l.white));
  if (info.plan == DecodePlan::kIiqSv2) {
    TREVANOKE_TRY(
        iiq_rows_decode(data, l.row_offsets, l.big_endian != 0, image.samples.view(), cancel));
  } else {
    TREVANOKE_TRY(word_decode(data, l.big_endian != 0, 0, image.samples.view(), cancel));
  }
  return image;
}

extern constinit const RawContainer kIiqContainer{kFamily, false, probe, parse};

}  // namespace trevanoke::raw

// Panasonic RW2: a TIFF variant whose header reads "IIU" and a NUL. IFD0 holds Panasonic's
// sensor tags (size, borders, filter pattern, bits, compression, levels, white balance, the raw
// format and the data offset) beside the usual Make, Model and Orientation; the JPEG preview
// (tag 0x002E) carries the EXIF shot information when IFD0 has none.
#include "trevanoke/raw/containers/rw2.h"

#include <fmt/format.h>

#include <algorithm>

#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/containers/jpeg_exif.h"
#include "trevanoke/raw/decompressors/packed.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/names.h"
#include "trevanoke/raw/tiff_exif.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

using namespace tiff;

namespace {

constexpr std::string_view kFamily = "Panasonic RW2";

enum : uint16_t {
  kTagSensorWidth = 0x0002,
  kTagSensorHeight = 0x0003,
  kTagTopBorder = 0x0004,
  kTagLeftBorder = 0x0005,
  kTagBottomBorder = 0x0006,
  kTagRightBorder = 0x0007,
  kTagCfa = 0x0009,
  kTagBits = 0x000A,
  kTagPanasonicCompression = 0x000B,
  kTagIso = 0x0017,
  kTagBlackRed = 0x001C,  // green and blue follow
  kTagWbRed = 0x0024,     // green and blue follow
  kTagWbInfo = 0x0027,
  kTagRawFormat = 0x002D,
  kTagJpgFromRaw = 0x002E,
  kTagRawDataOffset = 0x0118,
};
// Panasonic's own compression value; anything else is 16-bit words.
constexpr uint32_t kPanasonicRaw = 34316;
// The delta-coded format keeps its black level 15 above the recorded one, and the seeded
// format's samples are 15 above theirs (its decoding subtracts that); the bit-packed format's
// black is the recorded one, as LibRaw reads these files.
constexpr uint32_t kBlockBlackOffset = 15;
constexpr uint32_t kWordRowsPerTask = 64;

// The sv suffix keeps the NUL as the fourth compared byte; a plain C string would end before it
// and match on three bytes.
bool probe(const ContainerInput& input) {
  using namespace std::string_view_literals;
  return input.file.starts_with("IIU\0"sv);
}

// Looks in IFD0 alone. An absent tag comes back empty, so each caller chooses between a default
// and a failure.
std::optional<uint32_t> first(const TiffReader& r, uint16_t tag) {
  return tiff_read_uint_tag(r, r.ifd0(), tag);
}

// Tag 0x0009: 1 red-green/green-blue, 2 green-red/blue-green, 3 green-blue/red-green, 4
// blue-green/green-red.
std::array<uint8_t, 4> rw2_cfa(uint32_t code) {
  // Cells run row by row with 0 red, 1 green and 2 blue, so code 4 gives blue, green, then green,
  // red. Code 1 and unknown codes share the default.
  switch (code) {
    case 2:
      return {1, 0, 2, 1};
    case 3:
      return {1, 2, 0, 1};
    case 4:
      return {2, 1, 1, 0};
    default:
      return {0, 1, 1, 2};
  }
}

// Tag 0x0027 (bytes of 16-bit values in the block's order): a count, then (kind, red, green,
// blue) records; the first four are the presets.
std::array<std::array<float, 3>, 4> rw2_wb_presets(const TiffReader& r) {
  std::array<std::array<float, 3>, 4> presets{};
  auto bytes = tiff_tag_bytes(r, r.ifd0(), kTagWbInfo);
  // A block under two bytes has no count word, and the unsigned subtraction below would wrap for
  // it.
  if (!bytes || bytes->size() < 2) return presets;
  // Indexes 16-bit words, not bytes; a word past the end reads as 0.
  auto value = [&](std::size_t i) { return bytes->read_at<uint16_t>(2 * i, r.order).value_or(0); };
  // The recorded count is cut to the records that fit: 18 bytes are 9 words, one of them the
  // count, so at most 2 records of four words are read whatever the count says.
  const std::size_t n = std::min<std::size_t>(value(0), (bytes->size() / 2 - 1) / 4);
  for (std::size_t i = 0; i < n && i < presets.size(); ++i) {
    // Record i starts at word 1 + 4 × i with its kind, which is skipped; for record 1 the colours
    // are words 6, 7 and 8. Presets without a record stay 0.
    presets[i] = {static_cast<float>(value(2 + 4 * i)), static_cast<float>(value(3 + 4 * i)),
                  static_cast<float>(value(4 + 4 * i))};
  }
  return presets;
}

// Fails on a missing size or data offset and on an unsupported sample depth or raw format; the
// remaining tags have defaults. It chooses the decode plan and the layout's format number
// together, and decode_rw2 later branches on that number, so the two must stay in step.
RawResult<RawInfo> parse(const ContainerInput& input) {
  auto opened = open_tiff_block(input.file, 0);
  if (!opened) return raw_fail(RawError(opened.error()));
  const TiffReader& r = *opened;
  RawInfo info;
  info.make = tiff_read_ascii(r, r.ifd0(), kTagMake, 64).value_or("");
  info.model = tiff_read_ascii(r, r.ifd0(), kTagModel, 64).value_or("");
  normalize_raw_names(info);
  info.flip = flip_from_exif_orientation(first(r, kTagOrientation).value_or(1));

  auto width = first(r, kTagSensorWidth);
  auto height = first(r, kTagSensorHeight);
  if (!width || !height) return corrupt("RW2 sensor size");
  TREVANOKE_TRY(check_image_size(*width, *height));
  const uint32_t bits = first(r, kTagBits).value_or(12);
  // This range also keeps the shift for the default white level valid and its result within 16
  // bits.
  if (bits < 8 || bits > 16) return unsupported(fmt::format("RW2 of {}-bit samples", bits));
  const uint32_t compression = first(r, kTagPanasonicCompression).value_or(0);
  const uint32_t raw_format = first(r, kTagRawFormat).value_or(0);
  auto offset = first(r, kTagRawDataOffset);
  // Files without Panasonic's own offset tag are located by the ordinary TIFF strip offset.
  if (!offset) offset = first(r, kTagStripOffsets);
  if (!offset) return corrupt("RW2 data offset");

  Rw2Layout layout;
  layout.bits = bits;
  layout.width = *width;
  layout.height = *height;
  // The recorded offset counts from the TIFF block's base; the layout keeps it as a position in
  // the file, which decode_rw2 and rw2_sensor_data use directly.
  layout.data_offset = r.base + *offset;
  // The compression tag is tested before the raw format, which matters only for Panasonic's own
  // value. A missing compression tag reads as 0 and so means plain words, while a missing raw
  // format reads as 0 and means the delta coding.
  if (compression != kPanasonicRaw) {
    layout.format = 3;
    info.plan = DecodePlan::kRw2Unpacked;
  } else if (raw_format <= 4) {
    // The first Panasonic encoding: delta-coded units in blocks stored rotated.
    layout.format = 1;
    layout.rotated = 1;
    info.plan = DecodePlan::kRw2Delta;
  } else if (raw_format == 5) {
    // Bit-packed units, in blocks stored rotated as the first encoding's are (LibRaw reads
    // these files the same way).
    layout.format = 0;
    layout.rotated = 1;
    info.plan = DecodePlan::kRw2PackedRotated;
  } else if (raw_format == 6 || raw_format == 7) {
    layout.format = 2;
    info.plan = DecodePlan::kRw2Seeded;
  } else {
    return unsupported(fmt::format("RW2 of raw format {}", raw_format));
  }

  // The whole sensor is visible unless the borders below form a non-empty rectangle inside it.
  info.sensor_width = info.visible_width = layout.width;
  info.sensor_height = info.visible_height = layout.height;
  const uint32_t top = first(r, kTagTopBorder).value_or(0);
  const uint32_t left = first(r, kTagLeftBorder).value_or(0);
  const uint32_t bottom = first(r, kTagBottomBorder).value_or(0);
  const uint32_t right = first(r, kTagRightBorder).value_or(0);
  // The right and bottom borders are end positions, not margins: left 8 and right 5480 give a
  // width of 5472. A missing right or bottom border reads as 0 and fails this test, leaving the
  // full frame in place.
  if (left < right && top < bottom && right <= layout.width && bottom <= layout.height) {
    info.visible_left = left;
    info.visible_top = top;
    info.visible_width = right - left;
    info.visible_height = bottom - top;
  }
  const std::array<uint8_t, 4> cfa = rw2_cfa(first(r, kTagCfa).value_or(1));
  info.cfa = label_second_green(cfa, 2, 2);

  info.bits = bits;
  FactsQuery q(info.make, info.model, layout.width, layout.height, false, bits);
  // Without a known level for this camera the white is the largest sample value, 4095 for 12 bits.
  info.white = next_facts_white(q).value_or((uint32_t{1} << bits) - 1);
  const uint32_t black_offset = layout.format == 1 ? kBlockBlackOffset : 0;
  std::array<uint32_t, 3> black{};
  for (uint16_t i = 0; i < 3; ++i) {
    // The recorded level is capped before the offset is added, so a huge value cannot wrap round
    // to a small one. A recorded 128 becomes 143 in the delta format and stays 128 in the others.
    black[i] = std::min<uint32_t>(first(r, kTagBlackRed + i).value_or(0), 65535) + black_offset;
  }
  // One green level is recorded, so it serves both green cells.
  info.black = {black[0], black[1], black[2], black[1]};

  const uint32_t wr = first(r, kTagWbRed).value_or(0), wg = first(r, kTagWbRed + 1).value_or(0),
                 wb = first(r, kTagWbRed + 2).value_or(0);
  // All three must be present and non-zero, since green is the divisor. Values 512, 256, 384
  // become 2.0, 1.0, 1.5; otherwise as_shot_wb is left as it was.
  if (wr != 0 && wg != 0 && wb != 0) {
    info.as_shot_wb = {static_cast<float>(wr) / static_cast<float>(wg), 1.0f,
                       static_cast<float>(wb) / static_cast<float>(wg), 1.0f};
  }
  info.wb_presets = rw2_wb_presets(r);

  // IFD0 is read before the preview so that the preview's values fill only the fields still empty.
  read_exif_shot_info(r, info);
  if (const TiffEntry* jpeg = r.ifd0().find(kTagJpgFromRaw); jpeg != nullptr) {
    const uint64_t at = r.base + jpeg->offset(r.order);
    if (auto preview = jpeg_preview(input.file, at, jpeg->count)) {
      info.previews.push_back(*preview);
      // The preview's EXIF block holds the shot information IFD0 lacks.
      if (auto exif = find_jpeg_exif_block(input.file, at, jpeg->count)) {
        if (auto inner = open_tiff_block(input.file, exif->first)) {
          // Read into a separate record, because reading straight into info could replace what
          // IFD0 already gave.
          RawInfo shot;
          read_exif_shot_info(*inner, shot);
          if (info.exposure_time == 0) info.exposure_time = shot.exposure_time;
          if (info.f_number == 0) info.f_number = shot.f_number;
          if (info.focal_length == 0) info.focal_length = shot.focal_length;
          if (info.focal_length_35mm == 0) info.focal_length_35mm = shot.focal_length_35mm;
          if (info.iso == 0) info.iso = shot.iso;
          if (info.lens_model.empty()) info.lens_model = shot.lens_model;
        }
      }
    }
  }
  // Runs after both EXIF reads, so a non-zero Panasonic ISO replaces whatever they found.
  if (auto iso = first(r, kTagIso); iso && *iso != 0) info.iso = static_cast<float>(*iso);

  // The layout is moved away here, so code that reads its fields has to come before this line.
  info.layout.payload = std::move(layout);
  return info;
}

// The bytes of strip `i`'s coded data.
uint64_t strip_bytes(const Rw2Layout& layout, std::size_t i) {
  // Rounds up to whole bytes, 17 bits taking 3; widening first keeps the + 7 from overflowing 32
  // bits.
  return (uint64_t{layout.strip_bits[i]} + 7) / 8;
}

// Meant for formats 0 to 2: any number but 0 and 1 maps to the seeded kind, so callers deal with
// the word and strip formats first.
PanasonicBlockParams block_params(const Rw2Layout& l) {
  return {.kind = l.format == 0   ? PanasonicBlockKind::kPacked
                  : l.format == 1 ? PanasonicBlockKind::kDelta
                                  : PanasonicBlockKind::kSeeded,
          .bits = l.bits,
          .rotated = l.rotated != 0};
}

}  // namespace

// The lists for bits, x offsets and widths are indexed by the position in strip_offsets, so they
// must be at least as long as it before this is called.
RawResult<std::vector<PanasonicStrip>> rw2_strip_records(base::ByteView file,
                                                         const Rw2Layout& layout) {
  std::vector<PanasonicStrip> strips;
  strips.reserve(layout.strip_offsets.size());
  for (std::size_t i = 0; i < layout.strip_offsets.size(); ++i) {
    const uint64_t length = strip_bytes(layout, i);
    TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView bytes,
                               slice_checked(file, layout.strip_offsets[i], length));
    strips.push_back(PanasonicStrip{bytes, layout.strip_x[i], layout.strip_width[i]});
  }
  return strips;
}

std::vector<StripRange> rw2_sensor_data(const Rw2Layout& l) {
  const uint64_t samples = uint64_t{l.width} * l.height;
  if (l.format >= 4) {
    std::vector<StripRange> strips;
    strips.reserve(l.strip_offsets.size());
    // Stops at the shorter of the two lists, so unequal lengths are tolerated here, unlike in
    // rw2_strip_records.
    for (std::size_t i = 0; i < l.strip_offsets.size() && i < l.strip_bits.size(); ++i) {
      strips.push_back({l.strip_offsets[i], strip_bytes(l, i)});
    }
    return ranges_within(strips, coded_data_reach(samples));
  }
  if (l.format == 3) return {{l.data_offset, 2 * samples}};
  // Each block is read whole, the last one too.
  const uint64_t stream = panasonic_stream_bytes(block_params(l), samples);
  // Rounds the stream up to a multiple of the block size: one byte beyond a full block counts as
  // two blocks.
  return {{l.data_offset,
           (stream + kPanasonicBlockBytes - 1) / kPanasonicBlockBytes * kPanasonicBlockBytes}};
}

RawResult<RawImage> decode_rw2(base::ByteView file, const RawInfo& info, const Rw2Layout& l,
                               const CancelFlag* cancel) {
  TREVANOKE_TRY(check_image_size(l.width, l.height));
  RawImage image;
  image.width = l.width;
  image.height = l.height;
  image.black = info.black;
  // The clamp keeps the shift defined for a layout whose bit count is 0 or above 16.
  image.white = info.white.value_or((uint32_t{1} << std::clamp<uint32_t>(l.bits, 1, 16)) - 1);
  const uint64_t samples = uint64_t{l.width} * l.height;
  if (l.format >= 4) {
    if (l.strip_offsets.empty()) return corrupt("RW2 strip lists");
    TREVANOKE_ASSIGN_OR_RETURN(const std::vector<PanasonicStrip> strips,
                               rw2_strip_records(file, l));
    // The strips and the code table are checked before the samples are allocated, so a bad file
    // fails without claiming the memory.
    TREVANOKE_TRY(check_panasonic_strips(strips, l.width, l.height));
    TREVANOKE_ASSIGN_OR_RETURN(const HuffmanTable table, build_panasonic_code_table(l.codes));
    TREVANOKE_ASSIGN_OR_RETURN(image.samples, allocate_samples(l.width, l.height));
    TREVANOKE_TRY(panasonic_decode_strips(strips, table, image.samples.view(), cancel));
    return image;
  }
  // The zero-length slice serves as a bounds check on the data offset; its empty view is also the
  // fallback on the next line.
  TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView stream, slice_checked(file, l.data_offset, 0));
  const base::ByteView data = file.sub_from(l.data_offset).value_or(stream);
  if (l.format == 3) {
    // 16-bit words: the data must hold every sample before the image is allocated.
    if (data.size() / 2 < samples) {
      return corrupt(
          fmt::format("Panasonic RAW data ends after {} of {} bytes", data.size(), 2 * samples));
    }
    TREVANOKE_ASSIGN_OR_RETURN(image.samples, allocate_samples(l.width, l.height));
    TREVANOKE_TRY(words_shift4_parallel(data, image.samples.view(), kWordRowsPerTask, cancel));
    return image;
  }
  const PanasonicBlockParams params = block_params(l);
  const uint64_t needed = panasonic_stream_bytes(params, samples);
  // The test uses the bytes the samples need, not the whole blocks rw2_sensor_data reports, and
  // comes before the allocation.
  if (data.size() < needed) {
    return corrupt(
        fmt::format("Panasonic RAW data ends after {} of {} bytes", data.size(), needed));
  }
  TREVANOKE_ASSIGN_OR_RETURN(image.samples, allocate_samples(l.width, l.height));
  TREVANOKE_TRY(panasonic_decode_blocks(data, params, image.samples.view(), cancel));
  // Removes the seeded format's offset from the samples themselves, which is why parse adds none
  // to its black levels. Values up to 15 become 0 instead of wrapping in 16 bits: 100 gives 85 and
  // 10 gives 0.
  if (l.format == 2) {
    for (std::size_t y = 0; y < image.samples.height(); ++y) {
      uint16_t* row = image.samples.row(y);
      for (std::size_t x = 0; x < image.samples.width(); ++x) {
        row[x] = row[x] > kBlockBlackOffset ? static_cast<uint16_t>(row[x] - kBlockBlackOffset) : 0;
      }
    }
  }
  return image;
}

// A const object at namespace scope is private to its source file without extern. constinit
// requires initialisation at compile time, so the entry is usable during other objects' start-up.
extern constinit const RawContainer kRw2Container{kFamily, false, probe, parse};

}  // namespace trevanoke::raw

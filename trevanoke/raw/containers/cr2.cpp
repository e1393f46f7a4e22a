#include "trevanoke/raw/containers/cr2.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

#include "trevanoke/raw/containers/canon_maker_note.h"
#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/containers/headerless.h"
#include "trevanoke/raw/decompressors/ljpeg_decoder.h"
#include "trevanoke/raw/decompressors/ljpeg_header.h"
#include "trevanoke/raw/decompressors/raster_writer.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/names.h"
#include "trevanoke/raw/probes.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

using namespace tiff;

namespace {

constexpr uint16_t kTagCr2Slices = 0xC640;
constexpr uint16_t kTagCr2SmallRaw = 0xC6C5;

// The raw IFD: the one with Canon's slice tag, else the last IFD with a lossless JPEG strip.
const TiffIfd* find_cr2_raw_ifd(base::ByteView file, const TiffReader& reader) {
  for (const TiffIfd& ifd : reader.ifds) {
    if (ifd.has(kTagCr2Slices)) return &ifd;
  }
  const TiffIfd* found = nullptr;
  for (const TiffIfd& ifd : reader.ifds) {
    auto offset = tiff_read_uint_tag(reader, ifd, kTagStripOffsets);
    if (!offset || tiff_read_uint_tag(reader, ifd, kTagCompression) != 6u) continue;
    auto soi = file.sub_from(reader.base + *offset).value_or(base::ByteView());
    using namespace std::string_view_literals;
    if (soi.size() >= 4 && soi.starts_with("\xFF\xD8"sv) && !ifd.has(kTagImageWidth)) {
      found = &ifd;
    }
  }
  return found;
}

// The maker note's SensorInfo, when the EXIF IFD holds a readable Canon maker note.
std::optional<std::vector<uint32_t>> exif_sensor_info(const TiffReader& reader) {
  auto note = canon_exif_maker_note(reader);
  if (!note) return std::nullopt;
  return canon_sensor_info(reader, *note);
}

// The image area inside Canon's masked borders.
std::optional<Rect> canon_sensor_area(const TiffReader& reader, uint32_t width, uint32_t height) {
  auto info = exif_sensor_info(reader);
  if (!info) return std::nullopt;
  const uint32_t left = (*info)[5], top = (*info)[6], right = (*info)[7], bottom = (*info)[8];
  if (left >= right || top >= bottom || right >= width || bottom >= height) return std::nullopt;
  return Rect{left, top, right - left + 1, bottom - top + 1};
}

}  // namespace

bool is_cr2_file(base::ByteView file, const TiffReader& reader) {
  return file.size() >= 11 && file[8] == 'C' && file[9] == 'R' && file[10] == 2 &&
         reader.order == ByteOrder::kLittle;
}

RawResult<RawInfo> parse_cr2(base::ByteView file, const TiffReader& reader) {
  RawInfo info;
  info.make = tiff_read_ascii(reader, reader.ifd0(), kTagMake, 64).value_or("");
  info.model = tiff_read_ascii(reader, reader.ifd0(), kTagModel, 64).value_or("");
  normalize_raw_names(info);
  read_exif_shot_info(reader, info);
  info.previews = collect_tiff_previews(reader);
  info.has_uncompressed_preview = has_uncompressed_rgb_preview(reader);
  info.flip = flip_from_exif_orientation(
      tiff_read_uint_tag(reader, reader.ifd0(), kTagOrientation).value_or(1));

  const TiffIfd* raw = find_cr2_raw_ifd(file, reader);
  if (raw == nullptr) return corrupt("CR2 without a raw image");
  auto offset = tiff_read_uint_tag(reader, *raw, kTagStripOffsets);
  auto length = tiff_read_uint_tag(reader, *raw, kTagStripByteCounts);
  if (!offset || !length) return corrupt("CR2 strip offsets");
  const uint64_t at = reader.base + *offset;
  TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView strip, slice_checked(file, at, *length));
  TREVANOKE_ASSIGN_OR_RETURN(LjpegHeader header, parse_ljpeg_header(strip));

  Cr2Layout layout;
  layout.offset = at;
  layout.length = *length;
  uint64_t block_width = 0;
  for (const LjpegComponent& c : header.components) block_width += uint64_t{c.h} * c.v;
  layout.small_raw = header.components.size() == 3 || raw->has(kTagCr2SmallRaw);
  const uint64_t width = uint64_t{header.width} * header.components.size();
  const uint64_t height = header.height;
  if (layout.small_raw) {
    layout.width =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{header.width} * block_width, 0xFFFFFFFF));
  } else {
    layout.width = static_cast<uint32_t>(std::min<uint64_t>(width, 0xFFFFFFFF));
  }
  layout.height = static_cast<uint32_t>(height);
  TREVANOKE_TRY(check_image_size(layout.width, layout.height));
  // The frame's size must be one the file can hold and the one the camera describes: a damaged
  // frame header would otherwise decode "successfully" into an image mostly of zeros (the
  // decoder reads zero bits past the data) with the wrong camera facts. Every sample costs at
  // least one bit (the shortest Huffman code), and the maker note's SensorInfo gives the sensor
  // size that full-size raw frames equal.
  const uint64_t coded = uint64_t{header.width} * header.height * header.components.size();
  if (coded > uint64_t{*length} * 8) {
    return corrupt(fmt::format("CR2 stream of {} bytes for a frame of {} × {} samples", *length,
                               width, height));
  }
  if (auto sensor = exif_sensor_info(reader);
      sensor && !layout.small_raw && (*sensor)[1] != 0 && (*sensor)[2] != 0 &&
      ((*sensor)[1] != layout.width || (*sensor)[2] != layout.height)) {
    return corrupt(fmt::format("CR2 sensor of {} × {} for a frame of {} × {}", (*sensor)[1],
                               (*sensor)[2], layout.width, layout.height));
  }
  if (auto slices = tiff_read_uints(reader, *raw, kTagCr2Slices, 3);
      slices && slices->size() == 3 && ((*slices)[0] != 0 || (*slices)[1] != 0)) {
    layout.slice_count = (*slices)[0];
    layout.slice_width = (*slices)[1];
    layout.last_slice_width = (*slices)[2];
    const uint64_t total =
        uint64_t{layout.slice_count} * layout.slice_width + layout.last_slice_width;
    if (!layout.small_raw && total != layout.width) {
      return corrupt(
          fmt::format("CR2 slices of {} columns for an image of {}", total, layout.width));
    }
    if (layout.slice_width == 0 || layout.last_slice_width == 0) return corrupt("CR2 slice width");
  }

  // The raw strip is a JPEG stream too, but not a preview.
  std::erase_if(info.previews, [&](const EmbeddedPreview& p) { return p.offset == layout.offset; });

  info.sensor_width = layout.width;
  info.sensor_height = layout.height;
  info.visible_left = 0;
  info.visible_top = 0;
  info.visible_width = layout.width;
  info.visible_height = layout.height;
  info.bits = header.precision;
  // Canon's filter starts red, green / green, blue at the sensor's corner; the stored layout
  // describes the visible area's corner.
  const CfaLayout sensor_cfa = label_second_green(std::array<uint8_t, 4>{0, 1, 1, 2}, 2, 2);
  if (auto area = canon_sensor_area(reader, layout.width, layout.height)) {
    info.visible_left = area->left;
    info.visible_top = area->top;
    info.visible_width = area->width;
    info.visible_height = area->height;
  }
  info.cfa = shift_cfa(sensor_cfa, info.visible_top % 2, info.visible_left % 2);
  info.plan = layout.small_raw ? DecodePlan::kCr2Sraw : DecodePlan::kCr2Ljpeg;
  info.small_raw_three_channel = layout.small_raw;

  // Facts: orientation, default crop, black, filter; the white by the CR2 white rule.
  if (auto flip = [&] {
        FactsQuery q(info.make, info.model, layout.width, layout.height);
        return next_facts_flip(q);
      }()) {
    info.flip = static_cast<uint32_t>(*flip);
  }
  if (auto frame = [&] {
        FactsQuery q(info.make, info.model, layout.width, layout.height);
        return next_facts_frame(q);
      }()) {
    info.default_crop = Rect{(*frame)[0], (*frame)[1], (*frame)[2], (*frame)[3]};
  }
  if (auto black = [&] {
        FactsQuery q(info.make, info.model, layout.width, layout.height);
        return next_facts_black_any(q);
      }()) {
    info.black.fill(*black);
  }
  {
    FactsQuery q(info.make, info.model, layout.width, layout.height);
    if (const CameraFacts* row = next_facts_row_with_cfa(q)) {
      info.cfa = shift_cfa(label_second_green(*row->cfa, 2, 2), info.visible_top % 2,
                           info.visible_left % 2);
    }
  }
  // The camera's as-shot balance and presets from the maker note's colour data.
  if (auto note = canon_exif_maker_note(reader)) {
    if (auto color = canon_color_data(reader, *note)) {
      info.as_shot_wb = color->as_shot;
      info.wb_presets = color->presets;
    }
    apply_canon_lens(canon_lens(reader, *note), info);
    info.look_name = canon_picture_style(reader, *note);
  }
  const uint32_t ceiling = header.precision >= 1 && header.precision <= 16
                               ? (uint32_t{1} << header.precision) - 1
                               : 65535;
  info.white = camera_facts_levels(info, ceiling, 0);
  info.layout.payload = layout;
  return info;
}

namespace {

// Puts the samples of a sliced CR2 stream, which stand one after another from the image's first
// sample, in their places, in the image's own memory: the samples move as units of the largest
// width that divides every slice's (a slice row is a whole number of them), each cycle of the
// permutation followed once with one unit held aside, into rows as wide as the slices together;
// the rows then move out to the image's pitch (each to a place at or after its own, so last row
// first) and the columns right of the last slice become 0. The extra memory is one unit and one
// bit per unit.
RawStatus place_cr2_slices(const Cr2Layout& layout, const CancelFlag* cancel,
                           base::PlaneView<uint16_t> image) {
  const uint64_t w = layout.width, h = layout.height, pitch = image.pitch();
  const uint64_t sw = layout.slice_width, lw = layout.last_slice_width;
  const uint64_t full = uint64_t{layout.slice_count};
  if (lw == 0 || (full > 0 && sw == 0)) return corrupt("CR2 slices");
  uint64_t covered = 0;
  for (uint64_t s = 0; s <= full; ++s) {
    const uint64_t slice_w = s < full ? sw : lw;
    if (s * sw + slice_w > w) return corrupt("CR2 slices");
    covered = s * sw + slice_w;
  }
  uint16_t* const b = image.data();
  const uint64_t g = std::gcd(sw, lw);  // samples per unit
  const uint64_t unit_bytes = g * sizeof(uint16_t);
  const uint64_t row_units = covered / g, slice_units = sw / g, last_units = lw / g;
  const uint64_t units = row_units * h;
  // The stream unit that belongs at unit d of the rows `covered` wide.
  auto source_of = [&](uint64_t d) {
    const uint64_t r = d / row_units, x = d % row_units;
    const uint64_t s = slice_units == 0 ? 0 : std::min(full, x / slice_units);
    const uint64_t width = s < full ? slice_units : last_units;
    return s * slice_units * h + r * width + (x - s * slice_units);
  };
  std::vector<uint64_t> placed;
  std::vector<uint16_t> held(g);
  try {
    placed.assign((units + 63) / 64, 0);
  } catch (const std::bad_alloc&) {
    return too_large("image allocation");
  }
  for (uint64_t start = 0; start < units; ++start) {
    if (start % 65536 == 0 && is_cancelled(cancel)) return cancelled();
    if ((placed[start / 64] >> (start % 64)) & 1) continue;
    std::memcpy(held.data(), b + start * g, unit_bytes);
    uint64_t d = start;
    for (;;) {
      placed[d / 64] |= uint64_t{1} << (d % 64);
      const uint64_t from = source_of(d);
      if (from == start) {
        std::memcpy(b + d * g, held.data(), unit_bytes);
        break;
      }
      std::memcpy(b + d * g, b + from * g, unit_bytes);
      d = from;
    }
  }
  if (is_cancelled(cancel)) return cancelled();
  for (uint64_t row = h; row-- > 0;) {
    std::memmove(b + row * pitch, b + row * covered, covered * sizeof(uint16_t));
    std::fill(b + row * pitch + covered, b + row * pitch + w, 0);
  }
  return {};
}

}  // namespace

RawResult<RawImage> decode_cr2(base::ByteView file, const RawInfo& info, const Cr2Layout& layout,
                               const CancelFlag* cancel) {
  if (layout.small_raw) return unsupported("CR2 small RAW");
  TREVANOKE_TRY(check_image_size(layout.width, layout.height));
  TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView stream,
                             slice_checked(file, layout.offset, layout.length));
  TREVANOKE_ASSIGN_OR_RETURN(LjpegHeader header, parse_ljpeg_header(stream));
  const uint64_t stream_width = uint64_t{header.width} * header.components.size();
  const uint64_t count = stream_width * header.height;
  if (count != uint64_t{layout.width} * layout.height) {
    return corrupt(fmt::format("CR2 stream of {} samples for an image of {} × {}", count,
                               layout.width, layout.height));
  }
  for (const LjpegComponent& c : header.components) {
    if (c.h != 1 || c.v != 1) return unsupported("CR2 subsampled lossless JPEG");
  }
  TREVANOKE_ASSIGN_OR_RETURN(const LjpegOutputSize stream_size, ljpeg_output_size(header));

  RawImage image;
  image.width = layout.width;
  image.height = layout.height;
  const bool unsliced = layout.slice_count == 0 && layout.slice_width == 0;
  if (unsliced && stream_size == LjpegOutputSize{layout.width, layout.height}) {
    // The stream's rows are the image's rows.
    TREVANOKE_ASSIGN_OR_RETURN(image.samples, allocate_unset_samples(layout.width, layout.height));
    TREVANOKE_TRY(decode_ljpeg_with_retry(header, stream, cancel, image.samples.view()));
  } else if (unsliced) {
    // The same samples in rows of another width. The image is made only after the decode, so
    // that it and the decoder's own buffers are never all held at once.
    TREVANOKE_ASSIGN_OR_RETURN(base::Plane<uint16_t> decoded,
                               allocate_unset_samples(stream_size.width, stream_size.height));
    TREVANOKE_TRY(decode_ljpeg_with_retry(header, stream, cancel, decoded.view()));
    TREVANOKE_ASSIGN_OR_RETURN(image.samples, allocate_unset_samples(layout.width, layout.height));
    RasterReader reader(decoded.const_view());
    for (uint64_t row = 0; row < layout.height; ++row) {
      reader.take_n(image.samples.row(row), layout.width);
    }
  } else if (const uint64_t full = layout.slice_count;
             full * layout.slice_width + layout.last_slice_width == layout.width &&
             layout.last_slice_width > 0 && (full == 0 || layout.slice_width > 0) &&
             ljpeg_decodes_into_runs(header)) {
    // Canon fills slice after slice, each top to bottom, slice_width columns wide (the last one
    // last_slice_width wide): the decoder writes each sample straight to its column.
    TREVANOKE_ASSIGN_OR_RETURN(image.samples, allocate_unset_samples(layout.width, layout.height));
    TREVANOKE_TRY(decode_ljpeg_with_retry(
        header, stream, cancel,
        SampleTarget::column_bands(image.samples.view(), full, layout.slice_width,
                                   layout.last_slice_width)));
  } else {
    // Slices that stop short of the right edge, or a stream the decoder predicts only in its own
    // layout: the stream goes into the image's own memory, its samples one after another (as
    // many as the image has), and is then put in place.
    TREVANOKE_ASSIGN_OR_RETURN(image.samples, allocate_unset_samples(layout.width, layout.height));
    uint16_t* const b = image.samples.view().data();
    TREVANOKE_TRY(decode_ljpeg_with_retry(
        header, stream, cancel,
        base::PlaneView<uint16_t>(b, stream_size.width, stream_size.height, stream_size.width)));
    TREVANOKE_TRY(place_cr2_slices(layout, cancel, image.samples.view()));
  }

  // Levels: the black the facts give, else measured on the masked columns left of the visible
  // area (Canon's optical black); the white from the CR2 white rule.
  const bool have_black =
      std::any_of(info.black.begin(), info.black.end(), [](uint32_t b) { return b != 0; });
  if (have_black) {
    image.black = info.black;
  } else {
    const CfaLayout cfa = info.cfa.value_or(CfaLayout{{0, 1, 3, 2}, 2, 2});
    const uint64_t ry = (2 - info.visible_top % 2) % 2, rx = (2 - info.visible_left % 2) % 2;
    image.black = measure_black_levels(image.samples.view(), info.visible_left, info.visible_top,
                                       info.visible_width, info.visible_height,
                                       shift_cfa(cfa, ry, rx), std::nullopt, 2)
                      .value_or(std::array<uint32_t, 4>{});
  }
  image.white = info.white.value_or(header.precision >= 1 && header.precision <= 16
                                        ? (uint32_t{1} << header.precision) - 1
                                        : 65535);
  return image;
}

namespace {

bool probe(const ContainerInput& input) {
  return is_cr2_file(input.file, *input.tiff);
}

RawResult<RawInfo> parse(const ContainerInput& input) {
  return parse_cr2(input.file, *input.tiff);
}

}  // namespace

extern constinit const RawContainer kCr2Container{"Canon CR2", true, probe, parse};

}  // namespace trevanoke::raw

/*
 * Recognises a JPEG with a Raspberry Pi raw block behind it, and unpacks that block's 10-bit
 * samples. The block has no pointer leading to it, so the JPEG is walked marker by marker to its
 * end and the "BRCM" tag is searched for from there; probe and parse both go through this search.
 * parse checks the header, takes names and gains from the JPEG's EXIF, and stores a BrcmLayout in
 * the RawInfo. brcm_sensor_data and decode_brcm then work from that layout alone, without reading
 * the header again.
 */
#include "trevanoke/raw/containers/brcm.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/containers/jpeg_exif.h"
#include "trevanoke/raw/containers/shared_readers.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/names.h"
#include "trevanoke/raw/tiff_exif.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

// Gives the offset just past the end-of-image marker, or nothing if the stream breaks off first.
// Segments are skipped by their stated length, so an FF D9 inside one, such as that of an EXIF
// thumbnail, does not end the walk.
std::optional<uint64_t> jpeg_end_offset(base::ByteView bytes) {
  const uint64_t n = bytes.size();
  if (n < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
  uint64_t p = 2;
  while (p < n) {
    if (bytes[p] != 0xFF) return std::nullopt;
    if (p + 1 >= n) return std::nullopt;
    const uint8_t m = bytes[p + 1];
    // These markers stand alone: no length field follows them.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      p += 2;
      continue;
    }
    if (m == 0xD9) return p + 2;
    // FF may be repeated as fill before a marker, so step one byte and let the last FF pair with
    // the marker code.
    if (m == 0xFF) {
      ++p;
      continue;
    }
    if (p + 3 >= n) return std::nullopt;
    const uint64_t length = uint64_t{bytes[p + 2]} << 8 | bytes[p + 3];
    if (length < 2) return std::nullopt;
    // The length counts its own two bytes but not the marker's: a length of 16 moves p by 18.
    p += 2 + length;
    if (m != 0xDA) continue;
    // The entropy-coded data: stuffed FF 00 and restart markers belong to it.
    for (;;) {
      if (p >= n) return std::nullopt;
      const uint8_t* ff = static_cast<const uint8_t*>(std::memchr(bytes.data() + p, 0xFF, n - p));
      if (ff == nullptr) return std::nullopt;
      p = static_cast<uint64_t>(ff - bytes.data());
      if (p + 1 >= n) return std::nullopt;
      const uint8_t next = bytes[p + 1];
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        p += 2;
        continue;
      }
      // p stays on the FF of a real marker, which the outer loop reads next: the end of the image,
      // or tables and a further scan, as in progressive files.
      break;
    }
  }
  return std::nullopt;
}

std::optional<BrcmRaw> find_brcm_raw(base::ByteView file) {
  const auto end = jpeg_end_offset(file);
  if (!end) return std::nullopt;
  // The extra 4 lets a tag that starts exactly kSearch bytes after the JPEG still match; the file
  // size keeps memcmp inside the data.
  const uint64_t limit = std::min<uint64_t>(file.size(), *end + BrcmHeader::kSearch + 4);
  std::optional<uint64_t> start;
  for (uint64_t s = *end; s + 4 <= limit; ++s) {
    if (std::memcmp(file.data() + s, "BRCM", 4) == 0) {
      start = s;
      break;
    }
  }
  if (!start) return std::nullopt;
  const uint64_t s = *start;
  auto u16 = [&](uint64_t at) -> std::optional<uint16_t> {
    auto v = file.read_at<uint16_t>(s + at, base::ByteOrder::kLittle);
    if (!v) return std::nullopt;
    return *v;
  };
  const auto stride = u16(BrcmHeader::kStride), width = u16(BrcmHeader::kWidth),
             height = u16(BrcmHeader::kHeight);
  const auto bits = file.u8_at(s + BrcmHeader::kBits);
  if (!stride || !width || !height || !bits) return std::nullopt;
  // A coarse test of samples against bytes; parse compares the packed row length with the stride.
  // The bit depth is not judged here, so probe accepts other depths and parse reports them as
  // unsupported.
  if (*width < 1 || *width > *stride || *height == 0) return std::nullopt;
  const uint64_t need = uint64_t{*stride} * *height + BrcmHeader::kSize;
  if (file.size() - s < need) return std::nullopt;
  return BrcmRaw{s, *stride, *width, *height, *bits};
}

// Works for keys of six characters only, as the "=" is expected at index 6 and the number from
// index 7: "gain_r=1.5" gives 1.5. The first piece with the key decides, so an unreadable, zero or
// negative value there gives nothing even if a later piece is good.
std::optional<float> brcm_gain(std::string_view text, std::string_view key) {
  const base::ByteView bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  for (const std::string& piece : text_pieces(bytes, false)) {
    if (piece.size() < 7 || piece.compare(0, 6, key) != 0 || piece[6] != '=') continue;
    auto v = parse_text_float(std::string_view(piece).substr(7));
    if (!v || !std::isfinite(*v) || !(*v > 0)) return std::nullopt;
    return *v;
  }
  return std::nullopt;
}

namespace {

constexpr uint32_t kBrcmBits = 10;
// The Bayer order of the Pi's sensors (blue first) and their levels, where the camera facts
// have no row for the sensor.
constexpr std::array<uint8_t, 4> kBrcmCfa{2, 1, 1, 0};
constexpr uint32_t kBrcmWhite = (1u << kBrcmBits) - 1;
// The maker note's text is read up to this many bytes.
constexpr uint64_t kMakerNoteLimit = 2048;

// Bytes of a row of `width` samples: whole groups of four samples in five bytes.
uint64_t brcm_row_bytes(uint64_t width) {
  // Rounds up to whole groups: 6 samples take 2 groups, 10 bytes.
  return (width + 3) / 4 * 5;
}

// The sensor name of the header: up to 32 bytes ended by a NUL, printable ASCII kept.
std::string brcm_sensor_name(base::ByteView file, uint64_t block) {
  std::string name;
  for (uint64_t i = 0; i < 32; ++i) {
    const auto c = file.u8_at(block + BrcmHeader::kSensorName + i);
    if (!c || *c == 0) break;
    // Spaces and other bytes outside this range are dropped without ending the name.
    if (*c > 0x20 && *c < 0x7F) name.push_back(static_cast<char>(*c));
  }
  return name;
}

// The names, previews, shot information and as-shot gains of the JPEG stream's EXIF block.
void read_brcm_exif(base::ByteView file, uint64_t jpeg_length, RawInfo& info) {
  if (auto preview = jpeg_preview(file, 0, jpeg_length)) info.previews.push_back(*preview);
  auto exif = find_jpeg_exif_block(file, 0, jpeg_length);
  if (!exif) return;
  auto reader = tiff::open_tiff_block(file, exif->first);
  if (!reader) return;
  info.make_as_written = tiff_read_ascii(*reader, reader->ifd0(), tiff::kTagMake, 64).value_or("");
  info.model_as_written =
      tiff_read_ascii(*reader, reader->ifd0(), tiff::kTagModel, 64).value_or("");
  read_exif_shot_info(*reader, info);
  if (!reader->exif) return;
  const tiff::TiffEntry* note = reader->exif->find(tiff::kTagMakerNote);
  if (note == nullptr) return;
  auto bytes = tiff::tiff_value_bytes(*reader, *note, kMakerNoteLimit);
  if (!bytes) return;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const auto red = brcm_gain(text, "gain_r"), blue = brcm_gain(text, "gain_b");
  // Gains are relative to green, in the order red, green, blue, second green; one gain without the
  // other is ignored.
  if (red && blue) info.as_shot_wb = {*red, 1.0f, *blue, 1.0f};
}

bool probe(const ContainerInput& input) {
  return input.file.size() >= 2 && input.file[0] == 0xFF && input.file[1] == 0xD8 &&
         find_brcm_raw(input.file).has_value();
}

RawResult<RawInfo> parse(const ContainerInput& input) {
  const base::ByteView file = input.file;
  const auto raw = find_brcm_raw(file);
  if (!raw) return raw_fail(RawError::not_raw());
  if (raw->bits != kBrcmBits) {
    return unsupported(fmt::format("BRCM sensor data of {} bits", raw->bits));
  }
  TREVANOKE_TRY(check_image_size(raw->width, raw->height));
  // Width 6 with a stride of 8 passes find_brcm_raw but fails here, since its rows need 10 bytes.
  if (brcm_row_bytes(raw->width) > raw->stride) {
    return corrupt(fmt::format("BRCM rows of {} samples longer than their stride of {} bytes",
                               raw->width, raw->stride));
  }

  RawInfo info;
  info.make = "Broadcom";
  std::string sensor = brcm_sensor_name(file, raw->offset);
  std::transform(sensor.begin(), sensor.end(), sensor.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  info.model = sensor.empty() ? "RPi" : "RPi " + sensor;
  read_brcm_exif(file, raw->offset, info);

  info.sensor_width = info.visible_width = raw->width;
  info.sensor_height = info.visible_height = raw->height;
  info.bits = kBrcmBits;
  // The camera facts are looked up by the make and model set above, before normalize_raw_names can
  // change them; the names from EXIF are kept apart in the as-written fields.
  FactsQuery cfa_query(info.make, info.model, raw->width, raw->height);
  const auto cfa = next_facts_cfa(cfa_query).value_or(kBrcmCfa);
  info.cfa = label_second_green(cfa, 2, 2);
  FactsQuery white_query(info.make, info.model, raw->width, raw->height);
  // A 10-bit sample cannot exceed 1023, so a higher white level from the facts is capped there.
  info.white = std::min(next_facts_white_any(white_query).value_or(kBrcmWhite), kBrcmWhite);
  FactsQuery black_query(info.make, info.model, raw->width, raw->height);
  const uint32_t black = next_facts_black_any(black_query).value_or(0);
  info.black = {black, black, black, black};
  normalize_raw_names(info);

  info.plan = DecodePlan::kBrcmPacked;
  info.layout.payload = std::make_shared<const BrcmLayout>(
      BrcmLayout{raw->offset + BrcmHeader::kSize, raw->stride, raw->width, raw->height});
  return info;
}

}  // namespace

extern constinit const RawContainer kBrcmContainer{"Raspberry Pi BRCM", false, probe, parse};

std::vector<StripRange> brcm_sensor_data(const BrcmLayout& layout) {
  // Without this, height - 1 would turn into a huge byte count.
  if (layout.height == 0) return {};
  // With stride 16, width 6 and 3 rows this is 2 * 16 + 10 = 42 bytes, the same extent decode_brcm
  // slices.
  return {{layout.rows_offset,
           uint64_t{layout.stride} * (layout.height - 1) + brcm_row_bytes(layout.width)}};
}

RawResult<RawImage> decode_brcm(base::ByteView file, const BrcmLayout& layout,
                                const CancelFlag* cancel) {
  TREVANOKE_TRY(check_image_size(layout.width, layout.height));
  // Keeps each row's groups within its stride, so the loop below stays inside the checked slice.
  if (brcm_row_bytes(layout.width) > layout.stride) {
    return corrupt("BRCM rows longer than their stride");
  }
  // The last row needs only its samples' bytes, not the whole stride.
  const uint64_t extent =
      uint64_t{layout.stride} * (layout.height - 1) + brcm_row_bytes(layout.width);
  TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView rows,
                             slice_checked(file, layout.rows_offset, extent));
  RawImage image;
  image.width = layout.width;
  image.height = layout.height;
  TREVANOKE_ASSIGN_OR_RETURN(image.samples, allocate_samples(layout.width, layout.height));
  for (uint32_t y = 0; y < layout.height; ++y) {
    // Cancellation is polled once every 64 rows.
    if ((y & 63) == 0 && is_cancelled(cancel)) return cancelled();
    const uint8_t* row = rows.data() + uint64_t{y} * layout.stride;
    uint16_t* out = image.samples.row(y);
    for (uint32_t x = 0; x < layout.width; ++x) {
      const uint8_t* group = row + x / 4 * 5;
      const uint32_t k = x % 4;
      // Bytes 0 to 3 of a group hold the high eight bits of its samples, byte 4 their low two
      // bits, first sample lowest. For x = 6 the group starts at byte 5 and k is 2: with group[2]
      // = 128 and group[4] = 0x30 the sample is 512 + 3 = 515.
      out[x] = static_cast<uint16_t>(group[k] << 2 | ((group[4] >> (2 * k)) & 3));
    }
  }
  return image;
}

}  // namespace trevanoke::raw

// Olympus ORF: the ORF header variants, or TIFF files of Olympus or OM Digital. IFD0 describes
// the sensor data; the Olympus maker note gives white balance, colour matrix, black levels,
// valid bits, crop and aspect ratio, lens, picture style and two previews.
#include "trevanoke/raw/containers/orf.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/containers/jpeg_exif.h"
#include "trevanoke/raw/decompressors/olympus.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/names.h"
#include "trevanoke/raw/probes.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

using namespace tiff;

namespace {

// Parsing turns the TIFF tags into a RawInfo and an OrfLayout; decoding later works from that
// layout and the file bytes alone, without going back to the tags. parse_orf picks the packing
// from bit depth and strip total, then merges in what read_summary gathers from the maker note,
// which olympus_maker_note opens. Offsets are relative to a TIFF block while tags are read and
// become file positions once the reader's base is added. A missing width, height or data offset
// ends the parse, while missing note items fall back to defaults. decode_orf and orf_sensor_data
// switch on the same packing and share orf_row_bytes, so a change to one packing must reach both.
constexpr std::string_view kFamily = "Olympus ORF";
constexpr uint64_t kFieldAlign = 2048;

// Dereferences the TIFF reader, so it may be called only for input that has one.
bool probe(const ContainerInput& input) {
  return is_olympus_make(*input.tiff, input.file);
}

// Folds an unreadable tag and an empty one into the same "nothing", so callers need only one
// fallback.
std::optional<uint32_t> first_value(const TiffReader& r, const TiffIfd& ifd, uint16_t tag) {
  auto v = tiff_read_uints(r, ifd, tag, 1);
  if (!v || v->empty()) return std::nullopt;
  return v->front();
}

// The result may hold anywhere from at_least to n values, so a caller that passes different bounds
// has to check the size before it indexes past at_least.
std::optional<std::vector<uint32_t>> values(const TiffReader& r, const TiffIfd& ifd, uint16_t tag,
                                            std::size_t at_least, std::size_t n) {
  auto v = tiff_read_uints(r, ifd, tag, n);
  if (!v || v->size() < at_least) return std::nullopt;
  return v;
}

// Gives the columns worth showing for known stored widths, for example 4096 of 4100. parse_orf
// keeps the full width as the sensor width, because the row layout depends on it.
uint32_t visible_width_of(uint32_t width) {
  switch (width) {
    case 4040:
      return 4014;
    case 4080:
      return 4056;
    case 4100:
      return 4096;
    case 8180:
    case 8200:
      return 8170;
    case 10400:
      return 10388;
    default:
      return width;
  }
}

// Values outside the table, such as 15 or 16, give no name rather than a made-up one.
std::optional<std::string> picture_style(uint32_t v) {
  static constexpr std::pair<uint32_t, std::string_view> kStyles[] = {
      {1, "Vivid"},
      {2, "Natural"},
      {3, "Muted"},
      {4, "Portrait"},
      {5, "i-Enhance"},
      {6, "e-Portrait"},
      {7, "Color Creator"},
      {8, "Underwater"},
      {9, "Color Profile 1"},
      {10, "Color Profile 2"},
      {11, "Color Profile 3"},
      {12, "Monochrome Profile 1"},
      {13, "Monochrome Profile 2"},
      {14, "Monochrome Profile 3"},
      {17, "Art Mode"},
      {18, "Monochrome Profile 4"},
      {256, "Monotone"},
      {512, "Sepia"},
  };
  for (auto [value, name] : kStyles) {
    if (value == v) return std::string(name);
  }
  return std::nullopt;
}

// The note's value counts from 1: 1 is 4:3, 3 is 16:9 and 9 is 3:4. The range test also keeps v -
// 1 from wrapping when v is 0.
std::optional<std::pair<uint32_t, uint32_t>> aspect_ratio(uint32_t v) {
  static constexpr std::pair<uint32_t, uint32_t> kRatios[] = {
      {4, 3}, {3, 2}, {16, 9}, {1, 1}, {5, 4}, {7, 6}, {6, 5}, {7, 5}, {3, 4}};
  if (v < 1 || v > 9) return std::nullopt;
  return kRatios[v - 1];
}

// A sub-IFD named by a tag of the note's main IFD: at the value offset for UNDEFINED values,
// at the first value otherwise.
std::optional<TiffIfd> note_sub_ifd(const TiffReader& note, uint16_t tag) {
  const TiffEntry* e = note.ifd0().find(tag);
  if (e == nullptr) return std::nullopt;
  std::optional<uint32_t> at;
  if (e->field_type == kTypeUndefined) {
    // TIFF stores values of four bytes or fewer inside the entry itself, so only a count of five
    // or more means the field holds an offset.
    if (e->count >= 5) at = e->offset(note.order);
  } else {
    at = first_value(note, note.ifd0(), tag);
  }
  if (!at) return std::nullopt;
  // The offset counts from the start of note.data, which olympus_maker_note sets differently for
  // each note form.
  auto ifd = tiff_read_ifd_at(note.data, note.order, *at);
  if (!ifd) return std::nullopt;
  return std::move(*ifd);
}

std::optional<ByteOrder> order_at(base::ByteView b, uint64_t at) {
  // Fewer than two bytes left at this position gives no order, just as an unknown mark does.
  auto two = b.sub(at, 2);
  if (!two) return std::nullopt;
  if (two->starts_with("II")) return ByteOrder::kLittle;
  if (two->starts_with("MM")) return ByteOrder::kBig;
  return std::nullopt;
}

// A 3 × 3 matrix of the note: exactly nine values, each the signed 16-bit number of its low bits.
std::optional<std::array<double, 9>> note_matrix(const TiffReader& r, const TiffIfd& ifd,
                                                 uint16_t tag) {
  // Asks for ten values so that a longer tag shows up as "not nine" instead of being cut to a
  // plausible matrix.
  auto v = tiff_read_uints(r, ifd, tag, 10);
  if (!v || v->size() != 9) return std::nullopt;
  std::array<double, 9> m{};
  // The narrowing restores the sign: 65416 (0xFF88) becomes -120.
  for (int i = 0; i < 9; ++i) m[i] = static_cast<int16_t>(static_cast<uint16_t>((*v)[i]));
  return m;
}

std::optional<std::array<uint32_t, 4>> black_set(const TiffReader& r, const TiffIfd& ifd,
                                                 uint16_t tag) {
  auto v = values(r, ifd, tag, 4, 4);
  if (!v) return std::nullopt;
  // The last two values change places: a, b, c, d becomes a, b, d, c. That matches the order of
  // as_shot, with blue at index 2 and the second green at index 3.
  return std::array<uint32_t, 4>{(*v)[0], (*v)[1], (*v)[3], (*v)[2]};
}

// What read_summary collects before parse_orf merges it. An empty optional means the note had no
// usable value, and the arrays use all zeros for the same purpose.
struct NoteSummary {
  std::vector<EmbeddedPreview> previews;  // offsets within the TIFF block
  std::optional<std::string> lens, style;
  // Red, green, blue, second green, normally on a scale where green is 256.
  std::array<float, 4> as_shot{};
  std::array<std::array<float, 3>, 4> presets{};
  std::optional<std::array<double, 9>> matrix;
  std::optional<std::array<double, 3>> daylight;
  // black1 is on a 12-bit scale and is shifted up for deeper data; black2 is used as recorded, and
  // only for 14-bit data.
  std::optional<std::array<uint32_t, 4>> black1, black2;
  // As read, without a range check; parse_orf accepts 8 to 16 and otherwise uses 12.
  std::optional<uint32_t> bits;
  std::optional<Rect> crop;
  std::optional<std::pair<uint32_t, uint32_t>> aspect;
  uint8_t color_space = 2;
};

// The tag holds just red and blue, and green is the fixed 256. A missing tag gives three zeros,
// green included, so it can't be mistaken for a real preset.
std::array<float, 3> triple_of(const TiffReader& r, const TiffIfd& ifd, uint16_t tag) {
  auto v = values(r, ifd, tag, 2, 2);
  if (!v) return {};
  return {static_cast<float>((*v)[0]), 256.0f, static_cast<float>((*v)[1])};
}

// Reads the main IFD first and then lets the processing IFD replace the matrix, the first black
// set and the bit count where it has them. White balance goes the other way: the processing IFD is
// asked only when the main one gave none. No note at all returns the defaults.
NoteSummary read_summary(const TiffReader& file_reader) {
  NoteSummary s;
  auto note = olympus_maker_note(file_reader);
  if (!note) return s;
  const TiffReader& r = note->reader;
  const TiffIfd& main = r.ifd0();
  const auto red = first_value(r, main, 0x1017), blue = first_value(r, main, 0x1018);
  if (red && blue)
    s.as_shot = {static_cast<float>(*red), 256.0f, static_cast<float>(*blue), 256.0f};
  s.matrix = note_matrix(r, main, 0x1011);
  s.black1 = black_set(r, main, 0x1012);
  s.bits = first_value(r, main, 0x102C);
  if (note->processing) {
    const TiffIfd& p = *note->processing;
    const bool a = note->processing_is_2040;
    if (std::all_of(s.as_shot.begin(), s.as_shot.end(), [](float v) { return v == 0; })) {
      if (auto v = values(r, p, 0x0100, 2, 4)) {
        // With four values, the last two are greens and are averaged: 500, 400, 256, 260 gives red
        // 500, green 258, blue 400. With two or three values, green is 256.
        const float g = v->size() >= 4
                            ? (static_cast<float>((*v)[2]) + static_cast<float>((*v)[3])) / 2
                            : 256.0f;
        s.as_shot = {static_cast<float>((*v)[0]), g, static_cast<float>((*v)[1]), g};
      }
    }
    // The two possible processing IFDs keep the same presets under different tags, so each lookup
    // depends on which one was found.
    const auto ta = triple_of(r, p, a ? 0x010A : 0x0122);
    const auto tb = triple_of(r, p, a ? 0x010C : 0x0131);
    const auto tc = triple_of(r, p, a ? 0x010D : 0x0120);
    // The first preset slot stays at zeros; the daylight pair is kept apart below, for the colour
    // matrix.
    s.presets = {std::array<float, 3>{}, tc, tb, ta};
    if (auto m = note_matrix(r, p, 0x0200)) s.matrix = m;
    if (auto d = values(r, p, a ? 0x010C : 0x0130, 2, 2)) {
      s.daylight =
          std::array<double, 3>{static_cast<double>((*d)[0]), 256.0, static_cast<double>((*d)[1])};
    }
    if (auto b = black_set(r, p, 0x0600)) s.black1 = b;
    if (auto bits = first_value(r, p, 0x0611)) s.bits = bits;
    s.black2 = black_set(r, p, 0x0606);
    const auto cx = first_value(r, p, 0x0612), cy = first_value(r, p, 0x0613),
               cw = first_value(r, p, 0x0614), ch = first_value(r, p, 0x0615);
    // A crop needs all four numbers; a partial one is dropped whole.
    if (cx && cy && cw && ch) s.crop = Rect{*cx, *cy, *cw, *ch};
    if (auto ratio = first_value(r, p, 0x1112)) s.aspect = aspect_ratio(*ratio);
  }
  if (note->equipment) {
    if (auto lens = tiff_read_ascii(r, *note->equipment, 0x0203, 256)) {
      const auto b = lens->find_first_not_of(" \t\r\n");
      const auto e = lens->find_last_not_of(" \t\r\n");
      // A name made only of blanks finds no first character and leaves the lens unset.
      if (b != std::string::npos) s.lens = lens->substr(b, e - b + 1);
    }
  }
  // Moves note offsets onto the file's TIFF block. For notes that count from their own start this
  // is the note's position, so a note at 3000 with a preview at 500 gives 3500; for the oldest
  // form it is 0.
  const uint64_t note_base = r.base - file_reader.base;
  if (const TiffEntry* e = main.find(0x0100);
      e != nullptr && e->field_type == kTypeUndefined && e->count >= 5) {
    // An UNDEFINED element is one byte, so the count is also the preview's length in bytes.
    s.previews.push_back({note_base + e->offset(r.order), e->count, 0});
  }
  if (note->camera_settings) {
    const TiffIfd& cs = *note->camera_settings;
    const auto start = first_value(r, cs, 0x0101), length = first_value(r, cs, 0x0102);
    if (start && length) s.previews.push_back({note_base + *start, *length, 0});
    const auto space = first_value(r, cs, 0x0507);
    // Only 0 and 1 are passed on; a missing or other value becomes 2, the same as the default.
    s.color_space = space && *space <= 1 ? static_cast<uint8_t>(*space) : 2;
    if (auto style = first_value(r, cs, 0x0520)) s.style = picture_style(*style);
  }
  return s;
}

// Sums past the 32-bit limit stop at the maximum, so a damaged crop can't wrap round to a small
// position.
uint32_t saturating_add(uint32_t a, uint32_t b) {
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max()
                                                      : a + b;
}

// Moves an odd left or top inwards by one so that the crop starts on a whole 2 × 2 filter cell,
// and takes that one off the size so that the far edge stays put: left 13, width 4001 becomes left
// 14, width 4000. The size itself may still be odd, and a size of 0 stays 0.
Rect round_to_even(const Rect& c) {
  const uint32_t dx = c.left & 1, dy = c.top & 1;
  return Rect{saturating_add(c.left, dx), saturating_add(c.top, dy),
              c.width > dx ? c.width - dx : 0, c.height > dy ? c.height - dy : 0};
}

using Matrix3 = std::array<double, 9>;

// Row-major inverse from cofactors over the determinant. Only an exactly zero or non-finite
// determinant is refused, so olympus_camera_matrix also tests its final values.
std::optional<Matrix3> invert(const Matrix3& m) {
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7],
               i = m[8];
  const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  if (det == 0 || !std::isfinite(det)) return std::nullopt;
  return Matrix3{(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
                 (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
                 (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
}

// Row-major x · y: applied to a column vector, y acts first.
Matrix3 multiply(const Matrix3& x, const Matrix3& y) {
  Matrix3 out{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double sum = 0;
      for (int k = 0; k < 3; ++k) sum += x[r * 3 + k] * y[k * 3 + c];
      out[r * 3 + c] = sum;
    }
  }
  return out;
}

}  // namespace

std::optional<OlympusNote> olympus_maker_note(const TiffReader& reader) {
  if (!reader.exif) return std::nullopt;
  const TiffEntry* e = reader.exif->find(kTagMakerNote);
  // A value of four bytes or fewer sits in the entry and has no offset to follow.
  if (e == nullptr || e->byte_size() <= 4) return std::nullopt;
  const uint64_t at = e->offset(reader.order);
  if (at >= reader.data.size()) return std::nullopt;
  // A count that runs past the end is cut to the bytes present, so a truncated file can still give
  // a readable note.
  auto note = reader.data.sub(at, std::min<uint64_t>(e->count, reader.data.size() - at));
  if (!note) return std::nullopt;
  using namespace std::string_view_literals;
  TiffReader r;
  uint64_t ifd_at = 0;
  // The sv suffix matters: a plain literal would end at its first NUL and drop the padding from
  // the comparison. The order mark follows the signature, at 8 or 12, and the IFD comes four bytes
  // after the mark.
  if (note->starts_with("OLYMPUS\0"sv) || note->starts_with("OM SYSTEM\0\0\0"sv)) {
    const bool om = note->starts_with("OM SYSTEM"sv);
    auto order = order_at(*note, om ? 12 : 8);
    if (!order) return std::nullopt;
    r.order = *order;
    r.base = reader.base + at;
    // Offsets in these forms count from the note's start. The view runs to the end of the block,
    // not just to the note's length, so data stored beyond the note stays reachable.
    r.data = reader.data.sub_from(at).value_or(base::ByteView());
    ifd_at = om ? 16 : 12;
  } else if (note->starts_with("OLYMP\0"sv)) {
    // The oldest form has no order mark and its offsets count from the file's TIFF block, so it
    // borrows the file's reader settings and only the IFD position comes from the note.
    r.order = reader.order;
    r.base = reader.base;
    r.data = reader.data;
    ifd_at = at + 8;
  } else {
    return std::nullopt;
  }
  auto main = tiff_read_ifd_at(r.data, r.order, ifd_at);
  if (!main) return std::nullopt;
  // The main IFD has to be in the reader before the note_sub_ifd calls, which look up their tags
  // in ifd0().
  r.ifds.push_back(std::move(*main));
  OlympusNote out{std::move(r), {}, {}, {}, false};
  out.camera_settings = note_sub_ifd(out.reader, 0x2020);
  out.equipment = note_sub_ifd(out.reader, 0x2010);
  out.processing = note_sub_ifd(out.reader, 0x2040);
  // Set before the fallback to 0x3000; afterwards it would be true for either IFD and the wrong
  // preset tags would be read.
  out.processing_is_2040 = out.processing.has_value();
  if (!out.processing) out.processing = note_sub_ifd(out.reader, 0x3000);
  return out;
}

// Keeps one side whole and shortens the other. A 4608 × 3456 crop at 16:9 keeps its width and gets
// height 9 · 4608 / 16 = 2592, with top moved down by 432; at 1:1 it becomes 3456 × 3456, with
// left moved by 576.
std::optional<Rect> aspect_crop(const Rect& crop, uint32_t num, uint32_t den) {
  if (num == 0 || den == 0 || uint64_t{num} * 3 == uint64_t{den} * 4) return std::nullopt;
  const uint64_t w = crop.width, h = crop.height;
  uint64_t width, height;
  // Compares the two shapes by cross-multiplying in 64 bits, which avoids rounding and can't
  // overflow for 32-bit sides and terms.
  if (h * num < den * w) {
    width = h * num / den;
    height = h;
  } else {
    width = w;
    height = den * w / num;
  }
  const auto clamp32 = [](uint64_t v) {
    return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
  };
  return Rect{clamp32(uint64_t{crop.left} + (w - width) / 2),
              clamp32(uint64_t{crop.top} + (h - height) / 2), clamp32(width), clamp32(height)};
}

// Inverting camera-to-sRGB and sRGB-to-XYZ and multiplying the results gives XYZ to white-balanced
// camera values; dividing each row by its multiplier then gives raw camera values.
std::optional<std::array<float, 9>> olympus_camera_matrix(const std::array<double, 9>& matrix,
                                                          const std::array<double, 3>& wb) {
  Matrix3 c = matrix;
  for (int r = 0; r < 3; ++r) {
    const double sum = c[r * 3] + c[r * 3 + 1] + c[r * 3 + 2];
    if (sum == 0 || !std::isfinite(sum)) return std::nullopt;
    // Scales each row to sum to 1, so equal balanced channels map to equal sRGB and the note's
    // integer scale drops out: 400, -120, -24 becomes 1.5625, -0.46875, -0.09375.
    for (int k = 0; k < 3; ++k) c[r * 3 + k] /= sum;
  }
  for (double m : wb) {
    // Written as !(m > 0) so that NaN is refused along with zero and negative multipliers, before
    // any division by them.
    if (!(m > 0) || !std::isfinite(m)) return std::nullopt;
  }
  static constexpr Matrix3 kSrgbToXyz{0.4124564, 0.3575761, 0.1804375, 0.2126729, 0.7151522,
                                      0.072175,  0.0193339, 0.119192,  0.9503041};
  auto c_inv = invert(c);
  auto s_inv = invert(kSrgbToXyz);
  if (!c_inv || !s_inv) return std::nullopt;
  // Raw samples are the white-balanced camera values divided by the multipliers.
  const Matrix3 xyz_to_balanced = multiply(*c_inv, *s_inv);
  std::array<float, 9> out{};
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) {
      const float v = static_cast<float>(xyz_to_balanced[r * 3 + k] / wb[r]);
      // A finite double can still become infinite when narrowed to float.
      if (!std::isfinite(v)) return std::nullopt;
      out[r * 3 + k] = v;
    }
  }
  return out;
}

std::optional<std::pair<uint64_t, uint64_t>> find_jpeg_after_fields(base::ByteView data,
                                                                    uint64_t offset, uint32_t bits,
                                                                    bool filler, uint32_t width,
                                                                    uint32_t height) {
  const auto align = [](uint64_t v) { return (v + kFieldAlign - 1) / kFieldAlign * kFieldAlign; };
  const uint64_t rb = (uint64_t{width} * bits + 7) / 8 + (filler ? width / 10 : 0);
  const uint64_t half = height / 2;
  // The first field takes the extra row of an odd height and is padded to 2,048 bytes; the end of
  // the second field is then rounded up as a position in the block. With 6,000-byte rows, 3,000
  // rows and offset 10,240: 9,000,960 + 10,240 + 9,000,000 = 18,011,200, which rounds to
  // 18,012,160.
  const uint64_t c = align(align(rb * (height - half)) + offset + half * rb);
  // The test below reads three bytes from c.
  if (c + 3 > data.size()) return std::nullopt;
  // FF D8 starts a JPEG. The other patterns accept a start whose first byte differs, as long as D8
  // is in second place.
  const bool jpeg = ((data[c] == 0xFF || data[c] == 0xEE) && data[c + 1] == 0xD8) ||
                    (data[c + 1] == 0xD8 && data[c + 2] == 0xFF);
  if (!jpeg) return std::nullopt;
  return std::pair{c, data.size() - c};
}

RawResult<RawInfo> parse_orf(const TiffReader& r) {
  const TiffIfd& ifd0 = r.ifd0();
  auto width = first_value(r, ifd0, kTagImageWidth);
  if (!width) return corrupt("ORF width");
  auto height_read = first_value(r, ifd0, kTagImageLength);
  if (!height_read) return corrupt("ORF height");
  // The largest value is odd, so the rounding below would wrap it to 0.
  if (*height_read == std::numeric_limits<uint32_t>::max()) return too_large("image side");
  // An odd height gains a row, 3001 becoming 3002, and this even height goes into the layout and
  // the facts queries.
  const uint32_t height = *height_read + (*height_read & 1);
  TREVANOKE_TRY(check_image_size(*width, height));
  const uint32_t bits = first_value(r, ifd0, kTagBitsPerSample).value_or(16);
  const uint32_t compression = first_value(r, ifd0, kTagCompression).value_or(1);
  if (compression != 1) return unsupported(fmt::format("ORF compression {}", compression));
  auto strip = first_value(r, ifd0, kTagStripOffsets);
  if (!strip) return corrupt("ORF data offset");
  uint64_t total = 0;
  // Without byte counts the total stays 0, which for a non-empty 16-bit image leads to the
  // compressed branch.
  if (auto counts = tiff_read_strip_list(r, ifd0, kTagStripByteCounts)) {
    for (uint32_t c : *counts) total = std::min<uint64_t>(total + c, UINT64_MAX);
  }
  const bool rgb = first_value(r, ifd0, kTagPhotometric) == 2u;

  OrfLayout l;
  RawInfo info;
  // Uses the height as written, before rounding, since the strip total is matched against it.
  const uint64_t pixels = uint64_t{*width} * *height_read;
  bool look_after_fields = false;
  if (bits == 12 && rgb) {
    l.packing = OrfPacking::kFields;
    l.packed = PackedLayout{.group = 1, .bits = 12};
    info.plan = DecodePlan::kOrfPacked;
    look_after_fields = true;
  } else if (total * 5 == pixels * 8) {
    l.packing = OrfPacking::kPacked;
    l.packed = PackedLayout{.group = 3, .bits = 12, .filler = 1, .index_xor = 1};
    info.plan = DecodePlan::kOrfPacked;
  } else if (total * 2 == pixels * 3) {
    l.packing = OrfPacking::kPacked;
    l.packed = PackedLayout{.group = 4, .bits = 12};
    info.plan = DecodePlan::kOrfPacked;
  } else if (bits != 16) {
    return unsupported(fmt::format("ORF of {} bits", bits));
  } else if (total >= 2 * pixels) {
    l.packing = OrfPacking::kWords;
    info.plan = DecodePlan::kOrfUnpacked;
  } else {
    l.packing = OrfPacking::kCompressed;
    info.plan = DecodePlan::kOrfCompressed;
  }
  l.big_endian = r.order == ByteOrder::kBig;

  info.make = tiff_read_ascii(r, ifd0, kTagMake, 64).value_or("");
  info.model = tiff_read_ascii(r, ifd0, kTagModel, 64).value_or("");
  normalize_raw_names(info);
  info.sensor_width = *width;
  info.sensor_height = info.visible_height = height;
  info.visible_width = visible_width_of(*width);
  info.flip = flip_from_exif_orientation(first_value(r, ifd0, kTagOrientation).value_or(0));
  const std::array<uint8_t, 4> cfa =
      exif_cfa_pattern(r).value_or(std::array<uint8_t, 4>{0, 1, 1, 2});
  info.cfa = label_second_green(cfa, 2, 2);
  read_exif_shot_info(r, info);
  info.previews = collect_tiff_previews(r);
  info.has_uncompressed_preview = has_uncompressed_rgb_preview(r);

  const NoteSummary s = read_summary(r);
  info.color_space = s.color_space;
  info.look_name = s.style;
  info.as_shot_wb = s.as_shot;
  info.wb_presets = s.presets;
  // The EXIF lens name wins, so the shot information has to be read before this point.
  if (info.lens_model.empty() && s.lens) info.lens_model = *s.lens;
  for (const EmbeddedPreview& p : s.previews) {
    info.previews.push_back({r.base + p.offset, p.length, 0});
  }
  if (s.crop) {
    info.default_crop = round_to_even(*s.crop);
    if (s.aspect) {
      // Works from the unrounded crop, so each rectangle is rounded just once. A 4:3 ratio leaves
      // the aspect crop unset.
      if (auto a = aspect_crop(*s.crop, s.aspect->first, s.aspect->second)) {
        info.aspect_crop = round_to_even(*a);
      }
    }
  }
  if (look_after_fields) {
    if (auto jpeg = find_jpeg_after_fields(r.data, *strip, 12, false, *width, height)) {
      info.previews.push_back({r.base + jpeg->first, jpeg->second, 0});
    }
  }
  // The 16-bit ceiling also bounds the shifts made from this value further down.
  l.bits = s.bits && *s.bits >= 8 && *s.bits <= 16 ? *s.bits : 12;
  if (s.black2 && l.bits == 14) {
    l.black = *s.black2;
  } else {
    // Brings 12-bit blacks up to the data's depth: 256 becomes 1024 at 14 bits. Depths below 12
    // leave them unchanged, and a missing set counts as zeros.
    const uint32_t shift = l.bits > 12 ? l.bits - 12 : 0;
    const std::array<uint32_t, 4> b = s.black1.value_or(std::array<uint32_t, 4>{});
    for (int i = 0; i < 4; ++i) {
      const uint64_t v = uint64_t{b[i]} << shift;
      l.black[i] = static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
    }
  }
  if (std::any_of(l.black.begin(), l.black.end(), [](uint32_t v) { return v >= 65536; })) {
    return corrupt("ORF black level");
  }
  FactsQuery white_query(info.make, info.model, *width, height, false, l.bits);
  // Without a known white, full scale is used: 4095 at 12 bits, 16383 at 14.
  l.white = next_facts_white(white_query).value_or((uint32_t{1} << l.bits) - 1);
  FactsQuery scale_query(info.make, info.model, *width, height, false, l.bits);
  const std::array<double, 2> scale =
      next_facts_wb_scale(scale_query).value_or(std::array<double, 2>{1, 1});
  // Only red and blue are scaled; green stays the reference.
  info.as_shot_wb[0] *= static_cast<float>(scale[0]);
  info.as_shot_wb[2] *= static_cast<float>(scale[1]);
  // The note's matrix is a fallback for cameras without a known one, and it needs the daylight
  // pair because its rows are divided by those multipliers.
  if (!xyz_matrix_for_camera(info.make, info.model) && s.matrix && s.daylight &&
      (*s.daylight)[1] > 0) {
    const auto& d = *s.daylight;
    // Daylight becomes multipliers relative to green: 512, 256, 384 gives 2, 1, 1.5 before
    // scaling. The scale passes through float first so that it equals the factor applied to
    // as_shot_wb.
    if (auto m = olympus_camera_matrix(
            *s.matrix, {static_cast<double>(static_cast<float>(scale[0])) * d[0] / d[1], 1.0,
                        static_cast<double>(static_cast<float>(scale[1])) * d[2] / d[1]})) {
      info.file_color_matrix = m;
      info.color_matrix_class = 5;
    }
  }
  info.bits = l.bits;
  info.white = l.white;
  info.black = l.black;
  l.width = *width;
  l.height = height;
  // decode_orf receives the whole file, so the block's base is added here.
  l.data_offset = r.base + *strip;
  // The payload is a copy of l, so every layout field has to be set before this line.
  info.layout.payload = std::shared_ptr<const OrfLayout>(std::make_shared<OrfLayout>(l));
  return info;
}

namespace {

// The bytes of one stored row of the packed layouts.
uint64_t orf_row_bytes(const OrfLayout& l) {
  return (uint64_t{l.width} * 12 + 7) / 8 + ((l.packed.filler & 1) ? l.width / 10 : 0);
}

}  // namespace

// The reach comes from the layout alone and isn't cut to the file's size.
std::vector<StripRange> orf_sensor_data(const OrfLayout& l) {
  const uint64_t samples = uint64_t{l.width} * l.height;
  uint64_t reach = 0;
  switch (l.packing) {
    case OrfPacking::kCompressed:
      reach = coded_data_reach(samples);
      break;
    case OrfPacking::kPacked:
      reach = orf_row_bytes(l) * l.height;
      break;
    case OrfPacking::kFields:
      // The odd rows start at the first 2,048-byte boundary after the even ones.
      reach = orf_row_bytes(l) * l.height + 2048;
      break;
    case OrfPacking::kWords:
      reach = 2 * samples;
      break;
  }
  return {{l.data_offset, reach}};
}

RawResult<RawImage> decode_orf(base::ByteView file, const OrfLayout& l, const CancelFlag* cancel) {
  TREVANOKE_TRY(check_image_size(l.width, l.height));
  // An offset exactly at the end passes here and leaves empty data, which the size test below
  // refuses.
  if (l.data_offset > file.size()) return raw_fail(past_end_error(l.data_offset, 0));
  const base::ByteView data = file.sub_from(l.data_offset).value_or(base::ByteView());
  const uint64_t samples = uint64_t{l.width} * l.height;
  const uint64_t row_bytes = orf_row_bytes(l);
  // The data must be able to hold the image before the image is allocated: the codec spends at
  // least six bits on a sample.
  uint64_t needed = 0;
  switch (l.packing) {
    case OrfPacking::kCompressed:
      needed = (6 * samples + 7) / 8;
      break;
    case OrfPacking::kPacked:
    case OrfPacking::kFields:
      // The last row needs only its first byte, so a file cut short within that row still reaches
      // the decoder. This relies on a height of at least 1.
      needed = row_bytes * (l.height - 1) + 1;
      break;
    case OrfPacking::kWords:
      needed = 2 * samples;
      break;
  }
  if (data.size() < needed) return corrupt("ORF data ends early");
  TREVANOKE_ASSIGN_OR_RETURN(RawImage image, new_raw_image(l.width, l.height, l.black, l.white));
  switch (l.packing) {
    case OrfPacking::kCompressed:
      TREVANOKE_TRY(
          olympus_decode(data, OlympusParams{l.bits < 13 ? 7u : 8u}, image.samples.view(), cancel));
      break;
    case OrfPacking::kPacked:
      TREVANOKE_TRY(packed_decode(data, l.packed, row_bytes, image.samples.view(), cancel));
      break;
    case OrfPacking::kFields:
      TREVANOKE_TRY(
          decode_packed_interlaced(data, l.packed, row_bytes, image.samples.view(), cancel));
      break;
    case OrfPacking::kWords:
      // Twelve-bit data passes 4 here; the cap keeps the unsigned subtraction from wrapping if
      // bits is above 16.
      TREVANOKE_TRY(word_decode(data, l.big_endian, 16 - std::min<uint32_t>(l.bits, 16),
                                image.samples.view(), cancel));
      break;
  }
  return image;
}

namespace {
RawResult<RawInfo> parse(const ContainerInput& input) {
  return parse_orf(*input.tiff);
}
}  // namespace

// A const object at namespace scope is local to its source file unless declared extern, and
// constinit has it ready before any run-time initialisation.
extern constinit const RawContainer kOrfContainer{kFamily, true, probe, parse};

}  // namespace trevanoke::raw

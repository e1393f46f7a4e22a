// Nikon NEF: TIFF files of Nikon. The raw IFD is the largest colour filter array IFD; the plan
// and the plain row layout follow from the strip sizes, the bit depth, the Compression tag and
// the maker note.
#include "trevanoke/raw/containers/nef.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "trevanoke/base/text.h"
#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/names.h"
#include "trevanoke/raw/probes.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

using namespace tiff;

namespace {

// Recognises Nikon TIFF files and turns one into a RawInfo whose NefLayout payload tells where the
// samples lie and how they are packed. parse_nef picks the raw IFD, lists its strips, reads the
// maker note, and hands strips and note to choose_plan, which compares the strip bytes with the
// size each layout would give. The maker note is optional: its fields stay at their defaults when
// it can't be read. Levels come last, because they depend on the names, sensor size, ISO and
// packing settled before them.
constexpr std::string_view kFamily = "Nikon NEF";
constexpr uint16_t kNikonCompressed = 34713;
constexpr uint32_t kPhotometricCfa = 32803;

// Maker-note tags.
constexpr uint16_t kNoteIso = 0x0002;
constexpr uint16_t kNoteWbLevels = 0x000C;
constexpr uint16_t kNotePreviewIfd = 0x0011;
constexpr uint16_t kNoteColorBalance = 0x0014;
constexpr uint16_t kNoteCrop = 0x001B;
constexpr uint16_t kNoteColorSpace = 0x001E;
constexpr uint16_t kNotePictureControl = 0x0023;
constexpr uint16_t kNoteBlackLevel = 0x003D;
constexpr uint16_t kNoteLens = 0x0084;
constexpr uint16_t kNoteNefCompression = 0x0093;
constexpr uint16_t kNoteLinearization = 0x0096;

// The Nikon colour-balance block of 2560 bytes.
constexpr uint32_t kLongBalanceBytes = 2560;

bool is_nef_raw_ifd(const TiffReader& r, const TiffIfd& ifd) {
  // Bit 0 of NewSubfileType marks a reduced-resolution image; an IFD without the tag stays a
  // candidate.
  if (auto sub = tiff_read_uint_tag(r, ifd, kTagNewSubfileType); sub && (*sub & 1) != 0) {
    return false;
  }
  return tiff_read_uint_tag(r, ifd, kTagPhotometric) == kPhotometricCfa &&
         ifd.has(kTagStripOffsets);
}

uint64_t nef_ifd_area(const TiffReader& r, const TiffIfd& ifd) {
  const uint64_t w = tiff_read_uint_tag(r, ifd, kTagImageWidth).value_or(0);
  const uint64_t h = tiff_read_uint_tag(r, ifd, kTagImageLength).value_or(0);
  return w * h;
}

// The raw IFD: of the candidates, the largest; of equal areas the later.
const TiffIfd* choose_raw_ifd(const TiffReader& r) {
  const TiffIfd* best = nullptr;
  uint64_t best_area = 0;
  for (const TiffIfd& ifd : r.ifds) {
    if (!is_nef_raw_ifd(r, ifd)) continue;
    const uint64_t area = nef_ifd_area(r, ifd);
    if (best == nullptr || area >= best_area) {
      best = &ifd;
      best_area = area;
    }
  }
  return best;
}

// The IFD of a maker note and the reader whose block its offsets are relative to: the note's own
// TIFF block when it has one, else the file's.
struct NoteDirectory {
  std::optional<TiffReader> own;
  // Borrowed, and set only when own is empty, so the caller's reader must outlive this struct.
  const TiffReader* file_reader = nullptr;
  TiffIfd ifd;

  // Picked on each call rather than kept as a pointer to own, which could dangle once the struct
  // is moved or copied.
  const TiffReader& reader() const { return own ? *own : *file_reader; }
};

std::optional<NoteDirectory> open_nikon_note(base::ByteView file, const TiffReader& reader) {
  if (!reader.exif) return std::nullopt;
  const TiffEntry* entry = reader.exif->find(kTagMakerNote);
  if (entry == nullptr || entry->byte_size() <= 4) return std::nullopt;
  const uint64_t at = reader.base + entry->offset(reader.order);
  auto head = file.sub(at, 10);
  NoteDirectory out;
  // The explicit length 6 keeps the NUL in the comparison. Version byte 2 means that a complete
  // TIFF block with its own byte order and offsets follows the 10-byte header; if that block does
  // not open, the older forms are not tried.
  if (head && head->starts_with(std::string_view("Nikon\0", 6)) && (*head)[6] == 2) {
    auto block = open_tiff_block(file, at + 10);
    if (!block) return std::nullopt;
    out.own = std::move(*block);
    out.ifd = out.own->ifd0();
    return out;
  }
  // Older notes: "Nikon" with its IFD 8 bytes in, or a bare IFD; offsets relative to the file's
  // TIFF block either way.
  const uint64_t ifd_at = head && head->starts_with(std::string_view("Nikon\0", 6))
                              ? entry->offset(reader.order) + 8
                              : entry->offset(reader.order);
  auto ifd = tiff_read_ifd_of(reader, ifd_at);
  if (!ifd) return std::nullopt;
  out.ifd = std::move(*ifd);
  out.file_reader = &reader;
  return out;
}

std::optional<NefCompression> read_compression(const TiffReader& r, const TiffIfd& ifd) {
  auto bytes = tiff_tag_bytes(r, ifd, kNoteLinearization);
  if (!bytes || bytes->size() < 2) return std::nullopt;
  const base::ByteView b = *bytes;
  NefCompression c;
  c.version = {b[0], b[1]};
  std::size_t p = 2;
  // These versions put the same fields 2110 bytes further in. Predictors start at byte 2 and curve
  // points at byte 12 in the short form, at 2112 and 2122 in the long one.
  if (c.version[0] == 0x49 || c.version[1] == 0x58) p += 2110;
  auto u16 = [&](std::size_t at) -> std::optional<uint16_t> {
    auto v = b.read_at<uint16_t>(at, r.order);
    return v ? std::optional<uint16_t>(*v) : std::nullopt;
  };
  for (std::size_t i = 0; i < 4; ++i) c.predictors[i] = u16(p + 2 * i).value_or(0);
  // Keeps the count as recorded, even above the limit below or when the tag ends early, so
  // curve.size() can be smaller than curve_size.
  c.curve_size = u16(p + 8).value_or(0);
  // At most 16385 points, as many as the table holds.
  const std::size_t points = std::min<std::size_t>(c.curve_size, 16385);
  for (std::size_t i = 0; i < points; ++i) {
    auto v = u16(p + 10 + 2 * i);
    if (!v) break;
    c.curve.push_back(*v);
  }
  if (c.version[0] == 0x44 && (c.version[1] == 0x20 || c.version[1] == 0x40)) {
    c.split_row = u16(562).value_or(0);
  }
  return c;
}

bool positive_finite(double v) {
  return std::isfinite(v) && v > 0;
}

// The later "NRW " blocks (versions after 0100): one black level (u16 at byte 32) and, as red,
// green, green, blue records of u32, the presets daylight (byte 76), shade (116), cloudy (96)
// and tungsten (136), kept as red, the mean of the greens, blue.
void read_nrw_levels(base::ByteView b, base::ByteOrder order, NikonMakerNote& note) {
  constexpr std::size_t kBlackAt = 32;
  constexpr std::array<std::size_t, 4> kPresetsAt{76, 116, 96, 136};
  if (auto black = b.read_at<uint16_t>(kBlackAt, order)) note.black_single = *black;
  for (std::size_t i = 0; i < kPresetsAt.size(); ++i) {
    std::array<double, 4> v{};
    bool usable = true;
    for (std::size_t k = 0; k < 4; ++k) {
      auto x = b.read_at<uint32_t>(kPresetsAt[i] + 4 * k, order);
      usable &= x && *x != 0;
      v[k] = x.value_or(0);
    }
    if (usable) {
      note.wb_presets[i] = {static_cast<float>(v[0]), static_cast<float>((v[1] + v[2]) / 2),
                            static_cast<float>(v[3])};
    }
  }
}

void read_balance(const TiffReader& r, const TiffIfd& ifd, NikonMakerNote& note) {
  const TiffEntry* e = ifd.find(kNoteColorBalance);
  if (e == nullptr || e->field_type != kTypeUndefined) return;
  auto bytes = tiff_tag_bytes(r, ifd, kNoteColorBalance);
  if (!bytes) return;
  const base::ByteView b = *bytes;
  if (e->count == kLongBalanceBytes) {
    // Set before the levels are checked, since choose_plan uses the form to pick a packing even
    // when the levels are unusable.
    note.balance = NikonBalanceForm::kLong;
    auto red = b.read_at<uint16_t>(1248, base::ByteOrder::kBig);
    auto blue = b.read_at<uint16_t>(1250, base::ByteOrder::kBig);
    if (red && blue && *red != 0 && *blue != 0) {
      // The levels are fixed point with 8 fraction bits against a green of 1, and are read
      // big-endian whatever the TIFF byte order: 512 gives 2.0.
      note.as_shot = std::array<float, 4>{*red / 256.0f, 1.0f, *blue / 256.0f, 1.0f};
    }
    return;
  }
  if (!b.starts_with("NRW ")) return;
  note.balance = NikonBalanceForm::kNrw;
  const bool first_version = b.size() >= 8 && std::memcmp(b.data() + 4, "0100", 4) == 0;
  if (!first_version) read_nrw_levels(b, r.order, note);
  const std::size_t at = first_version ? 1556 : 56;
  auto v0 = b.read_at<uint32_t>(at, r.order);
  auto v1 = b.read_at<uint32_t>(at + 4, r.order);
  auto v2 = b.read_at<uint32_t>(at + 8, r.order);
  auto v3 = b.read_at<uint32_t>(at + 12, r.order);
  if (v0 && v1 && v2 && v3) {
    // Red and blue are divided by the sum of both greens, added as doubles so that two large u32
    // values don't overflow. With all four levels at 256, red is 256 * 4 / 512 = 2.0.
    const double green = static_cast<double>(*v1) + static_cast<double>(*v2);
    const double red = static_cast<double>(*v0) * 4, blue = static_cast<double>(*v3) * 4;
    if (positive_finite(green) && positive_finite(red) && positive_finite(blue)) {
      note.as_shot = std::array<float, 4>{static_cast<float>(red / green), 1.0f,
                                          static_cast<float>(blue / green), 1.0f};
    }
  }
}

void read_previews(const TiffReader& r, const TiffIfd& ifd, NikonMakerNote& note) {
  auto at = tiff_read_uint_tag(r, ifd, kNotePreviewIfd);
  if (!at) return;
  auto preview = tiff_read_ifd_of(r, *at);
  if (!preview) return;
  auto start = tiff_read_uint_tag(r, *preview, kTagJpegInterchangeFormat);
  auto length = tiff_read_uint_tag(r, *preview, kTagJpegInterchangeFormatLength);
  // The offset counts from the block the note uses, so r has to be the note's reader, which is not
  // always the file's.
  if (start && length && *length > 0) note.previews.push_back({r.base + *start, *length, 0});
}

}  // namespace

NikonMakerNote nikon_nef_maker_note(base::ByteView file, const TiffReader& reader,
                                    std::string_view /*cleaned_model*/) {
  NikonMakerNote note;
  auto dir = open_nikon_note(file, reader);
  if (!dir) return note;
  const TiffReader& r = dir->reader();
  const TiffIfd& ifd = dir->ifd;

  read_previews(r, ifd, note);
  if (auto pc = tiff_tag_bytes(r, ifd, kNotePictureControl); pc && pc->size() >= 24) {
    const base::ByteView field(pc->data() + 4, 20);
    // The name field is 20 bytes long. Without a NUL in it, find returns the end and all 20 bytes
    // count as the name.
    const auto* nul = std::find(field.data(), field.data() + field.size(), uint8_t{0});
    const std::string text = utf8_lossy(base::ByteView(field.data(), nul - field.data()));
    if (auto name = base::trim(text); !name.empty()) note.look_name = std::string(name);
  }
  note.compression = read_compression(r, ifd);
  if (auto black = tiff_read_uints(r, ifd, kNoteBlackLevel, 4); black && black->size() == 4) {
    // Stored red, green, green, blue; kept by colour index.
    note.black_14bit = std::array<uint32_t, 4>{(*black)[0], (*black)[1], (*black)[3], (*black)[2]};
  }
  note.nef_compression = tiff_read_uint_tag(r, ifd, kNoteNefCompression);
  // The ISO is the second of the two values; 0 there counts as not recorded, leaving parse_nef
  // with what EXIF gives.
  if (auto iso = tiff_read_uints(r, ifd, kNoteIso, 2); iso && iso->size() == 2 && (*iso)[1] != 0) {
    note.iso = static_cast<float>((*iso)[1]);
  }
  if (auto wb = tiff_read_f64s(r, ifd, kNoteWbLevels, 4);
      wb && wb->size() >= 2 && positive_finite((*wb)[0]) && positive_finite((*wb)[1])) {
    note.as_shot = std::array<float, 4>{static_cast<float>((*wb)[0]), 1.0f,
                                        static_cast<float>((*wb)[1]), 1.0f};
  }
  // Runs after the plain levels so that a usable colour balance replaces them in as_shot.
  read_balance(r, ifd, note);
  if (auto lens = tiff_read_f64s(r, ifd, kNoteLens, 4); lens && lens->size() == 4) {
    std::array<float, 4> range{};
    bool finite = true;
    for (std::size_t i = 0; i < 4; ++i) {
      finite &= std::isfinite((*lens)[i]);
      range[i] = static_cast<float>((*lens)[i]);
    }
    if (finite) note.lens_range = range;
  }
  // Recorded as 1 (sRGB) or 2 (Adobe RGB).
  if (auto cs = tiff_read_uint_tag(r, ifd, kNoteColorSpace); cs && (*cs == 1 || *cs == 2)) {
    note.color_space = static_cast<uint8_t>(*cs - 1);
  }
  if (auto crop = tiff_read_uints(r, ifd, kNoteCrop, 7); crop && crop->size() == 7) {
    // Of the seven values, those at 1 and 2 are the full size, 3 and 4 the cropped size, 5 and 6
    // its left and top edge.
    note.crop = Rect{(*crop)[5], (*crop)[6], (*crop)[3], (*crop)[4]};
    note.crop_multiplier = nikon_crop_multiplier(*crop);
  }
  return note;
}

std::optional<float> nikon_crop_multiplier(std::span<const uint32_t> crop) {
  if (crop.size() < 5 || crop[0] == 0 || crop[3] == 0 || crop[4] == 0) return std::nullopt;
  // The smaller ratio decides when the two differ: 6000 by 4000 cropped to 4000 by 2500 gives
  // min(1.5, 1.6) = 1.5.
  const float m = std::min(static_cast<float>(crop[1]) / static_cast<float>(crop[3]),
                           static_cast<float>(crop[2]) / static_cast<float>(crop[4]));
  // Written as a negated comparison so that NaN fails too; a ratio of 1 or less yields no
  // multiplier.
  if (!(m > 1.0f) || !std::isfinite(m)) return std::nullopt;
  return m;
}

RawResult<std::vector<StripRange>> nef_strip_layout(const TiffReader& reader, const TiffIfd& ifd) {
  auto offsets = tiff_read_strip_list(reader, ifd, kTagStripOffsets);
  if (!offsets) return corrupt("NEF strip offsets");
  auto counts = tiff_read_strip_list(reader, ifd, kTagStripByteCounts);
  if (!counts) return corrupt("NEF strip counts");
  if (offsets->empty() || offsets->size() != counts->size()) return corrupt("NEF strips");
  std::vector<StripRange> strips;
  strips.reserve(offsets->size());
  for (std::size_t i = 0; i < offsets->size(); ++i) {
    // Tag offsets are relative to the TIFF block; choose_plan and the preview filter in parse_nef
    // work with offsets in the file.
    strips.push_back({reader.base + (*offsets)[i], (*counts)[i]});
  }
  return strips;
}

RawResult<CfaLayout> nef_cfa(const TiffReader& reader, const TiffIfd& ifd) {
  // Red, green, green, blue stands when the tag is absent; a tag that is present but too short is
  // refused, not replaced by this pattern.
  std::array<uint8_t, 4> pattern{0, 1, 1, 2};
  if (ifd.has(kTagCfaPattern)) {
    auto bytes = tiff_tag_bytes(reader, ifd, kTagCfaPattern);
    if (!bytes || bytes->size() < 4) return unsupported("NEF with a four-color CFA");
    for (std::size_t i = 0; i < 4; ++i) {
      if ((*bytes)[i] > 2) return unsupported("NEF with a four-color CFA");
      pattern[i] = (*bytes)[i];
    }
  }
  return label_second_green(pattern, 2, 2);
}

NefFactsLevels nef_facts_levels(const RawInfo& info, uint32_t bits) {
  const std::string make = normalize_make(info.make_as_written);
  const std::string model = normalize_model_name(make, info.make_as_written, info.model_as_written);
  NefFactsLevels out;
  // A level listed for this ISO goes first, then the one for the bit depth. That needs info.iso
  // filled in, so parse_nef reads the EXIF data before it asks for levels.
  out.white = facts_level_for_iso(make, model, info.sensor_width, info.sensor_height, info.iso);
  if (!out.white) {
    FactsQuery q(make, model, info.sensor_width, info.sensor_height, false, bits);
    out.white = next_facts_white(q);
  }
  FactsQuery q(make, model, info.sensor_width, info.sensor_height, false, bits);
  out.black = next_facts_level2(q);
  return out;
}

// The black level comes from the first source present: the four 14-bit levels, the three 16-bit
// ones, the note's single level, then the facts.
NefLevels nef_levels(const RawInfo& info, const NikonMakerNote& note, uint32_t bits,
                     uint32_t scale_bits) {
  const NefFactsLevels facts = nef_facts_levels(info, bits);
  NefLevels out;
  if (note.black_14bit) {
    for (std::size_t i = 0; i < 4; ++i) {
      // Scaled from 14 bits to the sample depth: 600 becomes 600 >> 2 = 150 at 12 bits. Above 14
      // bits the unsigned difference would wrap and make the shift undefined, hence the test.
      out.black[i] = bits > 14 ? 0 : (*note.black_14bit)[i] >> (14 - bits);
    }
  } else if (note.black_16bit) {
    const auto& b = *note.black_16bit;
    // A scale_bits of 16 leaves the levels as they are, while 12 shifts them by 4: 2048 becomes
    // 128.
    auto scaled = [&](uint32_t v) { return scale_bits > 16 ? 0u : v >> (16 - scale_bits); };
    out.black = {scaled(b[0]), scaled(b[1]), scaled(b[2]), scaled(b[1])};
  } else if (auto one = note.black_single ? note.black_single : facts.black) {
    out.black.fill(*one);
  }
  out.white = facts.white.value_or(static_cast<uint32_t>((uint64_t{1} << std::min(bits, 16u)) - 1));
  return out;
}

// Walks the JPEG's marker segments up to the first frame header and returns height times width
// from it; 0 when none comes before the image data or the segments can't be followed.
uint64_t nef_jpeg_pixel_count(base::ByteView file, uint64_t offset, uint64_t length) {
  if (offset > file.size()) return 0;
  const uint64_t end = std::min<uint64_t>(base::saturating_add(offset, length), file.size());
  const uint64_t available = end - offset;
  if (available < 6) return 0;
  const uint8_t* d = file.data() + offset;
  uint64_t p = 2;
  while (p + 4 <= available) {
    if (d[p] != 0xFF) return 0;
    const uint8_t m = d[p + 1];
    // C4, C8 and CC lie in this range but are not frame headers, so they are left out.
    const bool frame = (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) ||
                       (m >= 0xC9 && m <= 0xCB) || (m >= 0xCD && m <= 0xCF);
    if (frame) {
      // Marker, length, precision, height and width take 2 + 2 + 1 + 2 + 2 = 9 bytes.
      if (p + 9 > available) return 0;
      const uint64_t h = base::load_be<uint16_t>(d + p + 5);
      const uint64_t w = base::load_be<uint16_t>(d + p + 7);
      return h * w;
    }
    if (m == 0xD9 || m == 0xDA) return 0;
    // The segment length counts its own two bytes but not the marker's: length 16 moves on by 18.
    // Even a length of 0 moves on by 2, so the loop ends.
    p += uint64_t{base::load_be<uint16_t>(d + p + 2)} + 2;
  }
  return 0;
}

namespace {

struct PlanChoice {
  DecodePlan plan = DecodePlan::kNefHuffman;
  uint64_t row_bytes = 0;
  NefPacking packing = 2;
  // Can exceed the width in the tag when rows are padded to whole groups of pixels.
  uint32_t width = 0;
};

uint64_t round_up_16(uint64_t x) {
  return x % 16 == 0 ? x : x - x % 16 + 16;
}

// Compares the summed strip length with what each layout would need for the image size; the first
// match wins. The Compression tag alone does not decide: strips marked compressed whose size fits
// a plain layout are planned as plain rows.
RawResult<PlanChoice> choose_plan(base::ByteView file, const std::vector<StripRange>& strips,
                                  uint32_t width, uint32_t height, uint32_t bits, bool compressed,
                                  bool little_endian, const NikonMakerNote& note) {
  const uint64_t w = width, h = height;
  uint64_t total = 0;
  for (const StripRange& s : strips) total = base::saturating_add(total, s.length);
  bool he = false;
  // The offset test comes first because the subtraction would wrap for a strip that starts past
  // the end.
  if (!strips.empty() && strips[0].offset <= file.size() && file.size() - strips[0].offset >= 4) {
    const uint8_t* p = file.data() + strips[0].offset;
    he = p[0] == 0xFF && p[1] == 0x10 && p[2] == 0xFF && p[3] == 0x50;
  }
  NefPacking p = 6;
  if (note.balance == NikonBalanceForm::kNrw && little_endian) {
    p = 7;
  } else if (note.balance == NikonBalanceForm::kLong) {
    p = 9;
  } else if (!little_endian || note.nef_compression == 9u) {
    p = 5;
  }
  PlanChoice c;
  c.width = width;
  if (he) {
    c.plan = DecodePlan::kNefHighEfficiency;
    return c;
  }
  if (compressed && total == 3 * w * h) {
    c.plan = DecodePlan::kNefSmallRaw;
    return c;
  }
  if (total == 2 * w * h) {
    c.plan = DecodePlan::kNefUnpacked;
    c.row_bytes = 2 * w;
    // Code 1 is provisional: parse_nef changes it to 0 when the listed white level needs more than
    // 12 bits.
    c.packing = compressed && note.nef_compression == 7u ? 1 : 3;
    return c;
  }
  if (bits == 14) {
    // For a width of 6000 this is (84000 + 6) / 8 = 10500 bytes, rounded up to 10512.
    const uint64_t r14 = round_up_16((14 * w + 6) / 8);
    if (total == h * r14) {
      c.plan = DecodePlan::kNefPacked14;
      c.row_bytes = r14;
      c.packing = little_endian ? 6 : 5;
      return c;
    }
  }
  if (bits == 12) {
    const uint64_t r12 = (12 * w + 4) / 8;
    const uint64_t r12x = round_up_16(r12);
    // Groups of 10 pixels in 16 bytes: a width of 3904 takes 391 groups, 6256 bytes a row, and
    // becomes 3910 pixels wide.
    const uint64_t g = (w + 9) / 10;
    c.plan = DecodePlan::kNefPacked;
    c.packing = p;
    // Code 7 also accepts strips longer than the rows need; the other codes must fit exactly.
    if (total == h * r12 || (p == 7 && total >= h * r12)) {
      c.row_bytes = r12;
      return c;
    }
    if (total == h * r12x) {
      c.row_bytes = r12x;
      return c;
    }
    if (total == h * 16 * g && 10 * g < 65536) {
      c.row_bytes = 16 * g;
      c.packing = 8;
      c.width = static_cast<uint32_t>(10 * g);
      return c;
    }
  }
  if (compressed) {
    // Built anew, because the 12-bit branch may have set plan and packing without finding a
    // matching size.
    c = PlanChoice{DecodePlan::kNefHuffman, 0, 2, width};
    return c;
  }
  return unsupported(fmt::format("NEF of {}-bit samples in {} bytes", bits, total));
}

}  // namespace

RawResult<RawInfo> parse_nef(base::ByteView file, const TiffReader& reader) {
  const TiffIfd* raw = choose_raw_ifd(reader);
  if (raw == nullptr) return unsupported("NEF without a raw image");
  const std::string make = tiff_read_ascii(reader, reader.ifd0(), kTagMake, 64).value_or("");
  const std::string model = tiff_read_ascii(reader, reader.ifd0(), kTagModel, 64).value_or("");
  const std::string cleaned = normalize_model_name(normalize_make(make), make, model);

  auto width = tiff_read_uint_tag(reader, *raw, kTagImageWidth);
  if (!width) return corrupt("NEF width");
  auto height = tiff_read_uint_tag(reader, *raw, kTagImageLength);
  if (!height) return corrupt("NEF height");
  TREVANOKE_TRY(check_image_size(*width, *height));
  uint32_t bits = 12;
  if (auto b = tiff_read_uint_tag(reader, *raw, kTagBitsPerSample)) {
    if (*b < 8 || *b > 16) return unsupported(fmt::format("NEF of {}-bit samples", *b));
    bits = *b;
  }
  const bool compressed = tiff_read_uint_tag(reader, *raw, kTagCompression) == kNikonCompressed;
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<StripRange> strips, nef_strip_layout(reader, *raw));
  const NikonMakerNote note = nikon_nef_maker_note(file, reader, cleaned);
  const bool little = reader.order == base::ByteOrder::kLittle;
  TREVANOKE_ASSIGN_OR_RETURN(PlanChoice choice, choose_plan(file, strips, *width, *height, bits,
                                                            compressed, little, note));

  RawInfo info;
  info.plan = choice.plan;
  info.make = make;
  info.model = model;
  normalize_raw_names(info);
  info.sensor_width = info.visible_width = choice.width;
  info.sensor_height = info.visible_height = *height;
  info.bits = bits;
  info.flip = flip_from_exif_orientation(
      tiff_read_uint_tag(reader, reader.ifd0(), kTagOrientation).value_or(0));

  // This plan has three channels per pixel, so no filter pattern is read and info.cfa keeps its
  // default.
  if (choice.plan == DecodePlan::kNefSmallRaw) {
    info.small_raw_three_channel = true;
    info.small_raw_neutral_wb = true;
  } else {
    TREVANOKE_ASSIGN_OR_RETURN(CfaLayout cfa, nef_cfa(reader, *raw));
    // For this model the pattern is fixed, whatever the tag says, though nef_cfa must still have
    // succeeded.
    if (cleaned == "COOLPIX P6000") {
      const std::array<uint8_t, 4> rggb{0, 1, 1, 2};
      cfa = label_second_green(rggb, 2, 2);
    }
    info.cfa = std::move(cfa);
  }

  if (note.as_shot) info.as_shot_wb = *note.as_shot;
  info.wb_presets = note.wb_presets;
  info.lens_range = note.lens_range;
  info.maker_value = note.maker_value;
  info.maker_group = note.maker_group;
  info.color_space = note.color_space;
  info.look_name = note.look_name;
  info.crop_multiplier = note.crop_multiplier;

  if (note.crop) {
    const Rect c = *note.crop;
    uint32_t right, bottom;
    // checked_add rejects a crop whose edges overflow 32 bits, which could otherwise wrap and pass
    // the bounds test.
    if (c.width != 0 && c.height != 0 && base::checked_add(c.left, c.width, &right) &&
        base::checked_add(c.top, c.height, &bottom) && right <= info.sensor_width &&
        bottom <= info.sensor_height) {
      // An odd left or top edge moves in by one to start the crop on a whole 2 by 2 filter cell,
      // while the far edge stays: left 5, width 101 becomes left 6, width 100, both ending at 106.
      info.default_crop =
          Rect{c.left + c.left % 2, c.top + c.top % 2, c.width - c.left % 2, c.height - c.top % 2};
    }
  }

  read_exif_shot_info(reader, info);
  // The EXIF value has priority. This must be settled before the levels, which are looked up by
  // ISO.
  if (info.iso == 0.0f) info.iso = note.iso.value_or(0.0f);

  info.previews = collect_tiff_previews(reader);
  // The raw strips are no previews.
  std::erase_if(info.previews, [&](const EmbeddedPreview& p) {
    return std::any_of(strips.begin(), strips.end(),
                       [&](const StripRange& s) { return s.offset == p.offset; });
  });
  info.previews.insert(info.previews.end(), note.previews.begin(), note.previews.end());
  for (EmbeddedPreview& p : info.previews) {
    if (p.width == 0) p.width = nef_jpeg_pixel_count(file, p.offset, p.length);
  }
  info.has_uncompressed_preview = has_uncompressed_rgb_preview(reader);

  // Must precede nef_levels, since code 0 makes it take 16-bit black levels unscaled. A 12-bit
  // sample can't exceed 4095, so a listed white of 4096 or more rules that depth out.
  if (choice.packing == 1) {
    const auto white = nef_facts_levels(info, bits).white;
    if (white && *white >= 4096) choice.packing = 0;
  }
  auto layout = std::make_shared<NefLayout>();
  if (choice.plan == DecodePlan::kNefSmallRaw) {
    layout->white = 16383;
  } else {
    const NefLevels levels = nef_levels(info, note, bits, choice.packing != 0 ? bits : 16);
    layout->black = levels.black;
    layout->white = levels.white;
  }
  info.black = layout->black;
  info.white = layout->white;
  layout->strips = std::move(strips);
  layout->compression = note.compression;
  layout->row_bytes = choice.row_bytes;
  layout->width = choice.width;
  layout->height = *height;
  layout->bits = bits;
  layout->little_endian = little;
  layout->packing = choice.packing;
  // Held as const, so copies of info can share one layout that none of them changes through this
  // pointer.
  info.layout.payload = std::shared_ptr<const NefLayout>(std::move(layout));
  return info;
}

namespace {

bool probe(const ContainerInput& input) {
  return is_nikon_make(*input.tiff);
}

RawResult<RawInfo> parse(const ContainerInput& input) {
  return parse_nef(input.file, *input.tiff);
}

}  // namespace

extern constinit const RawContainer kNefContainer{kFamily, true, probe, parse};

}  // namespace trevanoke::raw

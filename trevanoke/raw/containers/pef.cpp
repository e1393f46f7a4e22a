// Pentax PEF: TIFF files of Pentax, and of Ricoh or Samsung when their maker note is
// Pentax-style. IFD0 describes the sensor data; the maker note gives the Huffman table of the
// Pentax codec, white balance, levels, ISO, crop, lens code and picture style.
#include "trevanoke/raw/containers/pef.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/containers/jpeg_exif.h"
#include "trevanoke/raw/decompressors/packed.h"
#include "trevanoke/raw/decompressors/pentax.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/names.h"
#include "trevanoke/raw/probes.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

using namespace tiff;

namespace {

// Recognises PEF files, turns IFD0 and the maker note into a RawInfo with a decode plan, and later
// unpacks the sensor samples by that plan. probe and parse are the entries the container table
// calls; both go through pentax_maker_note, which rebuilds a TiffReader over the note because its
// byte order and offset base can differ from the file's. parse_pef stores a PefLayout as the
// payload of RawInfo. pef_sensor_data and decode_pef then work from that layout and the plan
// alone, without reading the TIFF tags again.
constexpr std::string_view kFamily = "Pentax PEF";
constexpr uint32_t kCompressionPacked = 32773;
constexpr uint32_t kCompressionHuffman = 65535;
constexpr uint32_t kPhotometricLinearRaw = 34892;

// Gives nullopt both when the tag cannot be read and when it holds no values, so callers can chain
// value_or for a default.
std::optional<uint32_t> first_value(const TiffReader& r, const TiffIfd& ifd, uint16_t tag) {
  auto v = tiff_read_uints(r, ifd, tag, 1);
  if (!v || v->empty()) return std::nullopt;
  return v->front();
}

// Anything but "II" or "MM", including a position past the end, gives nullopt; the caller decides
// whether that is fatal.
std::optional<ByteOrder> order_at(base::ByteView b, uint64_t at) {
  auto two = b.sub(at, 2);
  if (!two) return std::nullopt;
  if (two->starts_with("II")) return ByteOrder::kLittle;
  if (two->starts_with("MM")) return ByteOrder::kBig;
  return std::nullopt;
}

// Pentax ISO codes 3 to 45 in thirds of a stop from ISO 50.
std::optional<float> pentax_iso(uint32_t code) {
  static constexpr float kSpeeds[] = {
      50,     64,     80,     100,    125,    160,    200,    250,    320,    400,   500,
      640,    800,    1000,   1250,   1600,   2000,   2500,   3200,   4000,   5000,  6400,
      8000,   10000,  12800,  16000,  20000,  25600,  32000,  40000,  51200,  64000, 80000,
      102400, 128000, 160000, 204800, 256000, 320000, 409600, 512000, 640000, 819200};
  // The table has 43 entries for codes 3 to 45, so this check also bounds the index: code 6 reads
  // kSpeeds[3], ISO 100.
  if (code < 3 || code > 45) return std::nullopt;
  return kSpeeds[code - 3];
}

// The image tones of tag 0x004F.
std::optional<std::string> pentax_style(uint32_t v) {
  static constexpr std::string_view kTones[] = {
      "Natural", "Bright",        "Portrait",      "Landscape", "Vibrant",          "Monochrome",
      "Muted",   "Reversal Film", "Bleach Bypass", "Radiant",   "Cross Processing", "Flat"};
  if (v >= std::size(kTones)) return std::nullopt;
  return std::string(kTones[v]);
}

bool make_starts(const TiffReader& r, std::string_view prefix) {
  return tiff_make_upper(r).starts_with(prefix);
}

// Both entries dereference input.tiff without a test, so they may be called only for a file whose
// TIFF structure was opened.
bool probe(const ContainerInput& input) {
  return is_pef_file(*input.tiff);
}

RawResult<RawInfo> parse(const ContainerInput& input) {
  return parse_pef(*input.tiff);
}

// Stops at the largest uint32_t instead of wrapping to a small number: 4294967295 + 1 stays
// 4294967295. Testing against max - b keeps the test itself from overflowing.
uint32_t saturating_add(uint32_t a, uint32_t b) {
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max()
                                                      : a + b;
}

}  // namespace

// Returns nullopt when there is no note or its signature is unknown, which is_pef_file uses as its
// test. Tags missing inside a recognised note only leave their field at its default.
std::optional<PentaxNote> pentax_maker_note(const TiffReader& reader) {
  if (!reader.exif) return std::nullopt;
  const TiffEntry* e = reader.exif->find(kTagMakerNote);
  // A TIFF value of four bytes or fewer sits in the entry itself, so it has no offset to follow.
  if (e == nullptr || e->byte_size() <= 4) return std::nullopt;
  const uint64_t at = e->offset(reader.order);
  // With `at` inside the data, the subtraction below cannot wrap and the clamped length keeps sub
  // from failing, which is what makes value() valid. A note whose count runs past the end is
  // shortened.
  if (at >= reader.data.size()) return std::nullopt;
  const base::ByteView note =
      reader.data.sub(at, std::min<uint64_t>(e->count, reader.data.size() - at)).value();
  using namespace std::string_view_literals;
  TiffReader r;
  uint64_t ifd_at = 0;
  // In this form the offsets count from the start of the TIFF data, so the reader keeps the file's
  // data and base. The IFD follows four signature bytes and two byte-order bytes, hence at + 6. An
  // unreadable byte order falls back to the file's.
  if (note.starts_with("AOC\0"sv)) {
    r.order = order_at(note, 4).value_or(reader.order);
    r.base = reader.base;
    r.data = reader.data;
    ifd_at = at + 6;
  } else if (note.starts_with("PENTAX \0"sv) || note.starts_with("SAMSUNG\0"sv)) {
    // Here the offsets count from the note's own start, so data and base both move to it. The IFD
    // follows eight signature bytes and two byte-order bytes, at 10. Without a readable byte order
    // the note is rejected.
    auto order = order_at(note, 8);
    if (!order) return std::nullopt;
    r.order = *order;
    r.base = reader.base + at;
    r.data = reader.data.sub_from(at).value_or(base::ByteView());
    ifd_at = 10;
  } else {
    return std::nullopt;
  }
  auto main = tiff_read_ifd_at(r.data, r.order, ifd_at);
  if (!main) return std::nullopt;
  r.ifds.push_back(std::move(*main));
  const TiffIfd& m = r.ifd0();

  PentaxNote n;
  n.big_endian = r.order == ByteOrder::kBig;
  // The table is copied, so the note and later the layout own it and do not depend on the file's
  // bytes staying in memory.
  if (auto table = tiff_tag_bytes(r, m, 0x0220)) {
    n.huffman_table = std::vector<uint8_t>(table->data(), table->data() + table->size());
  }
  if (auto style = first_value(r, m, 0x004F)) n.style = pentax_style(*style);
  // A stored zero counts as absent, which lets parse_pef fall back to the full range of the bit
  // depth.
  if (auto white = first_value(r, m, 0x007E); white && *white != 0) n.white = white;
  if (auto iso = first_value(r, m, 0x0014)) n.iso = pentax_iso(*iso);
  if (auto wb = tiff_read_uints(r, m, 0x0201, 4); wb && wb->size() == 4) {
    // The last two stored values change places: the tag has red, green, green, blue, while RawInfo
    // takes red, green, blue, second green. The black levels below are reordered in the same way.
    n.as_shot = {static_cast<float>((*wb)[0]), static_cast<float>((*wb)[1]),
                 static_cast<float>((*wb)[3]), static_cast<float>((*wb)[2])};
  }
  if (auto b = tiff_read_uints(r, m, 0x0200, 4); b && b->size() == 4) {
    n.black = std::array<uint32_t, 4>{(*b)[0], (*b)[1], (*b)[3], (*b)[2]};
  }
  auto origin = tiff_read_uints(r, m, 0x0038, 2);
  auto size = tiff_read_uints(r, m, 0x0039, 2);
  // Position and size are separate tags, and the crop is set only when both are complete.
  if (origin && size && origin->size() == 2 && size->size() == 2) {
    n.crop = Rect{(*origin)[0], (*origin)[1], (*size)[0], (*size)[1]};
  }
  if (auto lens = tiff_read_uints(r, m, 0x003F, 2); lens && lens->size() >= 2) {
    // Two low bytes are joined into one number: values 3 and 44 give 3 * 256 + 44 = 812.
    n.lens_code = ((*lens)[0] & 0xFF) * 256 + ((*lens)[1] & 0xFF);
  }
  return n;
}

bool is_pef_file(const TiffReader& reader) {
  if (make_starts(reader, "PENTAX")) return true;
  // Samsung and Ricoh makes alone prove nothing, so the note must parse too. Returning false
  // leaves a Samsung file for the SRW entry, which comes later in the container table.
  if (make_starts(reader, "SAMSUNG") || make_starts(reader, "RICOH")) {
    return pentax_maker_note(reader).has_value();
  }
  return false;
}

RawResult<RawInfo> parse_pef(const TiffReader& r) {
  const TiffIfd& ifd0 = r.ifd0();
  auto width = first_value(r, ifd0, kTagImageWidth);
  if (!width) return corrupt("PEF width");
  auto height = first_value(r, ifd0, kTagImageLength);
  if (!height) return corrupt("PEF height");
  TREVANOKE_TRY(check_image_size(*width, *height));
  const uint32_t bits = first_value(r, ifd0, kTagBitsPerSample).value_or(12);
  if (bits < 8 || bits > 16) return unsupported(fmt::format("PEF of {} bits", bits));
  const uint32_t compression = first_value(r, ifd0, kTagCompression).value_or(1);
  // An absent tag compares unequal to the constant and passes.
  if (first_value(r, ifd0, kTagPhotometric) == kPhotometricLinearRaw) {
    return unsupported("PEF of linear (monochrome) data");
  }
  auto strip = first_value(r, ifd0, kTagStripOffsets);
  if (!strip) return corrupt("PEF data offset");
  uint64_t size = 0;
  if (auto counts = tiff_read_strip_list(r, ifd0, kTagStripByteCounts)) {
    for (uint32_t c : *counts) size = std::min<uint64_t>(size + c, UINT64_MAX);
  }
  RawInfo info;
  info.make = tiff_read_ascii(r, ifd0, kTagMake, 64).value_or("");
  info.model = tiff_read_ascii(r, ifd0, kTagModel, 64).value_or("");
  // The copy is taken before normalize_raw_names can change the model, so the brand test sees the
  // name as the file spells it.
  std::string model_upper = info.model;
  for (char& c : model_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool pentax_brand = make_starts(r, "PENTAX") || model_upper.starts_with("PENTAX ");
  const std::optional<PentaxNote> note = pentax_maker_note(r);

  const uint64_t pixels = uint64_t{*width} * *height;
  bool packed = false;
  if (compression == 1) {
    // Compression 1 covers two storage forms, told apart by the byte count. For 6000 x 4000
    // pixels, 48,000,000 bytes mean 16-bit words, while 36,000,000 mean packed 12-bit samples.
    // Missing byte counts leave size at 0 and select packed.
    if (size >= 2 * pixels) {
      info.plan = DecodePlan::kPefUnpacked;
    } else {
      info.plan = DecodePlan::kPefPacked;
      packed = true;
    }
  } else if (compression == kCompressionPacked) {
    info.plan = DecodePlan::kPefPacked;
    packed = true;
  } else if (compression == kCompressionHuffman) {
    if (!note || !note->huffman_table) return corrupt("PEF without its Huffman table");
    info.plan = DecodePlan::kPefHuffman;
  } else {
    return unsupported(fmt::format("PEF compression {} of {} bits", compression, bits));
  }
  // Checked after the plan is chosen because two compression values can lead to packed data.
  // Unpacked and Huffman data keep the wider range of 8 to 16 bits.
  if (packed && bits != 12) {
    return unsupported(fmt::format("PEF compression {} of {} bits", compression, bits));
  }

  // The facts queries below are built from info.make and info.model, so this has to run before
  // them.
  normalize_raw_names(info);
  info.sensor_width = info.visible_width = *width;
  info.sensor_height = info.visible_height = *height;
  info.flip = flip_from_exif_orientation(first_value(r, ifd0, kTagOrientation).value_or(0));
  // The default, for files without a CFA tag, is blue, green over green, red.
  const std::array<uint8_t, 4> cfa =
      exif_cfa_pattern(r).value_or(std::array<uint8_t, 4>{2, 1, 1, 0});
  info.cfa = label_second_green(cfa, 2, 2);
  read_exif_shot_info(r, info);
  info.previews = collect_tiff_previews(r);
  info.has_uncompressed_preview = has_uncompressed_rgb_preview(r);
  if (note) {
    info.as_shot_wb = note->as_shot;
    info.wb_presets = note->presets;
    info.lens_code = note->lens_code;
    if (note->style) info.look_name = note->style;
    // The EXIF speed wins; the note's code is used only when read_exif_shot_info left no positive
    // value.
    if (!(info.iso > 0) && note->iso) info.iso = *note->iso;
  }
  apply_facts_geometry(info);
  // Files of other brands skip the note's crop even when it is present.
  if (pentax_brand && note && note->crop) {
    const Rect& c = *note->crop;
    // The corner is moved to even coordinates so that the crop starts on the same CFA colour as
    // the sensor, and the size shrinks by the same amount to keep the far edge in place. Left 37
    // and width 6001 become left 38 and width 6000.
    const uint32_t dx = c.left & 1, dy = c.top & 1;
    info.default_crop = Rect{saturating_add(c.left, dx), saturating_add(c.top, dy),
                             c.width > dx ? c.width - dx : 0, c.height > dy ? c.height - dy : 0};
  }
  FactsQuery frame_query(info.make, info.model, *width, *height);
  // Runs last, so a frame found here replaces the crop taken from the note.
  if (auto frame = next_facts_frame(frame_query)) {
    info.default_crop = Rect{(*frame)[0], (*frame)[1], (*frame)[2], (*frame)[3]};
  }

  PefLayout l;
  FactsQuery black_query(info.make, info.model, *width, *height, false, bits);
  // One facts level serves all four channels and outranks the note's values; with neither, black
  // stays zero.
  if (auto level = next_facts_level2(black_query)) {
    l.black = {*level, *level, *level, *level};
  } else if (note && note->black) {
    l.black = *note->black;
  }
  // Samples are 16-bit, so a larger black level cannot be right.
  if (std::any_of(l.black.begin(), l.black.end(), [](uint32_t v) { return v >= 65536; })) {
    return corrupt("PEF black level");
  }
  const uint32_t full = (uint32_t{1} << bits) - 1;
  FactsQuery white_query(info.make, info.model, *width, *height, false, bits);
  if (auto white = next_facts_white(white_query)) {
    l.white = *white;
  } else if (note && note->white) {
    // The note's level is capped at what the bit depth can hold, 4095 for 12 bits.
    l.white = std::min(*note->white, full);
  } else {
    l.white = full;
  }
  if (note) {
    l.huffman_table = note->huffman_table;
    l.table_big_endian = note->big_endian;
  }
  // Strip offsets count from the start of the TIFF block, and adding the base makes this a
  // position in the whole file, which decode_pef expects. Only the first strip's offset is kept,
  // so the strips are read as one run.
  l.data_offset = r.base + *strip;
  l.data_size = size;
  l.width = *width;
  l.height = *height;
  l.bits = bits;
  l.big_endian = r.order == ByteOrder::kBig;
  info.bits = bits;
  info.white = l.white;
  info.black = l.black;
  // The layout is moved from here, so whatever info needs from it must be copied before this line.
  info.layout.payload = std::shared_ptr<const PefLayout>(std::make_shared<PefLayout>(std::move(l)));
  return info;
}

namespace {

// The bytes of a row of packed samples.
uint64_t packed_row_bytes(const PefLayout& l) {
  // Rounds up to whole bytes: 4001 samples of 12 bits are 48012 bits, or 6002 bytes. The 64-bit
  // product keeps wide rows from overflowing.
  return (uint64_t{l.bits} * l.width + 7) / 8;
}

}  // namespace

std::vector<StripRange> pef_sensor_data(const PefLayout& l, DecodePlan plan) {
  const uint64_t samples = uint64_t{l.width} * l.height;
  switch (plan) {
    case DecodePlan::kPefHuffman:
      return {{l.data_offset, coded_data_reach(samples)}};
    case DecodePlan::kPefPacked:
      return {{l.data_offset, packed_row_bytes(l) * l.height}};
    default:
      return {{l.data_offset, 2 * samples}};
  }
}

RawResult<RawImage> decode_pef(base::ByteView file, const RawInfo& info, const PefLayout& l,
                               const CancelFlag* cancel) {
  TREVANOKE_TRY(check_image_size(l.width, l.height));
  if (l.data_offset > file.size()) return raw_fail(past_end_error(l.data_offset, 0));
  const base::ByteView data = file.sub_from(l.data_offset).value_or(base::ByteView());
  const uint64_t samples = uint64_t{l.width} * l.height;
  const uint64_t stride = packed_row_bytes(l);
  // The data must be able to hold the image before the image is allocated: a Huffman code is at
  // least one bit.
  uint64_t needed = 0;
  std::optional<HuffmanTable12> table;
  switch (info.plan) {
    case DecodePlan::kPefHuffman: {
      if (!l.huffman_table) return corrupt("PEF without its Huffman table");
      // Built before the allocation below, so an unusable table fails without reserving an image.
      TREVANOKE_ASSIGN_OR_RETURN(
          table,
          pentax_huffman_table(base::ByteView(l.huffman_table->data(), l.huffman_table->size()),
                               l.table_big_endian));
      needed = (samples + 7) / 8;
      break;
    }
    case DecodePlan::kPefPacked:
      needed = stride * l.height;
      break;
    default:
      needed = 2 * samples;
      break;
  }
  if (data.size() < needed) return corrupt("PEF data ends early");
  TREVANOKE_ASSIGN_OR_RETURN(RawImage image, new_raw_image(l.width, l.height, l.black, l.white));
  switch (info.plan) {
    case DecodePlan::kPefHuffman: {
      PentaxDecodeOptions options;
      // A size of 0 means the byte counts were absent, so no length is declared. The data view
      // runs to the end of the file in either case.
      if (l.data_size != 0) options.declared_length = l.data_size;
      TREVANOKE_TRY(pentax_decode(data, *table, image.samples.view(), options, cancel));
      break;
    }
    case DecodePlan::kPefPacked:
      TREVANOKE_TRY(packed_decode(data, PackedLayout{.group = 1, .bits = l.bits}, stride,
                                  image.samples.view(), cancel));
      break;
    default:
      // Uses the byte order of the TIFF file, not the maker note's, which applies to the Huffman
      // table.
      TREVANOKE_TRY(word_decode(data, l.big_endian, 0, image.samples.view(), cancel));
      break;
  }
  return image;
}

// A const object at namespace scope would be private to its source file; extern makes it visible
// to the container table. constinit ensures it is ready before any run-time initialisation.
extern constinit const RawContainer kPefContainer{kFamily, true, probe, parse};

}  // namespace trevanoke::raw

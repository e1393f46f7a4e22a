/*
 * Finds the gain map stored beside a JPEG or JPEG XL primary image, decodes it to float samples
 * and applies it to a linear picture plane by plane. The search dispatches on the file's signature
 * and yields three outcomes: an error text, an empty optional when the file names no map, or a
 * location with metadata whose size has been checked against the base. Decoding takes that
 * location together with the same file bytes, since its start is an absolute position. Applying
 * needs the decoded map and the location's metadata, and no longer needs the file.
 */
#include "trevanoke/decode/raster/gain_map.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "trevanoke/base/jpeg_segments.h"
#include "trevanoke/base/pool.h"
#include "trevanoke/decode/raster/general_decoders.h"
#include "trevanoke/decode/raster/isobmff.h"
#include "trevanoke/decode/raster/jxl_decoder.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::decode {

using namespace std::literals;

namespace {

// Converts to any GainMapResult, whatever its value type, so that one call reports malformed input
// from every search and decoding step here.
std::unexpected<std::string> damaged() {
  return std::unexpected(kDamagedGainMap);
}

// The sv suffix keeps the explicit trailing NUL in the length, so a match covers it too. The three
// lengths are 29, 35 and 28 bytes, which are the offsets the payload slices below start from;
// changing a signature means changing its slice.
constexpr std::string_view kXmpSignature = "http://ns.adobe.com/xap/1.0/\0"sv;
constexpr std::string_view kExtendedXmpSignature = "http://ns.adobe.com/xmp/extension/\0"sv;
constexpr std::string_view kIsoSignature = "urn:iso:std:iso:ts:21496:-1\0"sv;
// 256 MiB, the largest encoded map that either search accepts.
constexpr std::uint64_t kMaxCodestream = 268'435'456;

bool starts_with(ByteView b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

// Bounds are tested without adding offset and length, which could wrap: once offset <= end is
// known, end - offset cannot go below zero. With end 100 and offset 90, a length of 10 passes and
// 11 is damaged.
GainMapResult<ByteView> read_segment_bytes(ByteView file, std::uint64_t offset,
                                           std::uint64_t length, std::uint64_t end) {
  if (offset > end || length > end - offset || end > file.size()) return damaged();
  return ByteView(file.data() + offset, static_cast<std::size_t>(length));
}

// What the primary image's segments say of a gain map: the hdrgm version of its XMP, its
// ISO 21496-1 segment and its Multi-Picture Format index (with the offset its entries count from).
struct PrimaryGainMapSegments {
  std::optional<std::vector<std::string>> version;
  // Both views start after their signature and borrow the bytes the segments were listed from, so
  // those bytes must outlive this struct.
  std::optional<ByteView> iso;
  std::optional<ByteView> mpf;
  std::uint64_t mpf_offset = 0;
};

// For XMP the first packet that carries a Version wins, and packets without one are passed over;
// for the ISO segment and the index the last one seen wins. An XMP packet that cannot be read
// counts as having no version.
PrimaryGainMapSegments primary_gain_map_segments(const std::vector<base::JpegSegment>& segments) {
  PrimaryGainMapSegments out;
  for (const base::JpegSegment& s : segments) {
    if (s.marker != 0xE1 && s.marker != 0xE2) continue;
    const ByteView* data = &s.payload;
    if (s.marker == 0xE1 && data->size() > 28 && starts_with(*data, kXmpSignature)) {
      if (!out.version) {
        if (auto props = read_hdrgm_properties(data->sub_from(29).value())) {
          if (auto it = props->find("Version"); it != props->end()) out.version = it->second;
        }
      }
    } else if (s.marker == 0xE2 && data->size() > 27 && starts_with(*data, kIsoSignature)) {
      out.iso = data->sub_from(28).value();
    } else if (s.marker == 0xE2 && data->size() >= 4 && starts_with(*data, "MPF\0"sv)) {
      out.mpf = data->sub_from(4).value();
      // Entries count from the byte after "MPF\0", not from the segment's marker. The sum is a
      // position in the file only because the segments were listed from the file's start.
      out.mpf_offset = s.offset + base::JpegLimits::kSegmentHeaderBytes + 4;
    }
  }
  return out;
}

// The search over a JPEG known by its primary image's segments up to its scan (`primary`, from
// the start of the file), the file's length, and each Multi-Picture image's first bytes as
// `streams` gives them.
GainMapResult<std::optional<GainMapLocation>> jpeg_procedure(ByteView primary,
                                                             std::uint64_t file_size,
                                                             const JpegStreamHeads& streams) {
  auto segments = list_jpeg_segments(primary, 0, primary.size());
  // A primary whose segments cannot be listed is reported as having no map, not as an error.
  // Errors begin only once the primary has named a map.
  if (!segments) return std::optional<GainMapLocation>{};
  auto [version, iso, mpf, mpf_offset] = primary_gain_map_segments(*segments);
  bool iso_mode = false;
  // The ISO segment takes precedence over the XMP version. The choice also settles where the
  // metadata is read from in the candidates below: the two sources are never mixed.
  if (iso) {
    if (iso->size() < 2) return damaged();
    const std::uint16_t v = base::load_be<std::uint16_t>(iso->data());
    if (v != 0) return std::unexpected("version " + std::to_string(v) + " gain-map");
    iso_mode = true;
  } else if (version) {
    if (version->size() != 1) return damaged();
    if ((*version)[0] != "1.0") return std::unexpected("version " + (*version)[0] + " gain-map");
  } else {
    return std::optional<GainMapLocation>{};
  }
  // The primary has promised a map by now, so a missing index is damage and not absence.
  if (!mpf) return damaged();
  auto index = read_mpf_index(*mpf);
  if (!index) return std::unexpected(index.error());
  for (const MpfEntry& entry : *index) {
    std::uint64_t position = 0;
    // An offset of 0 is how the index denotes the primary image itself, which cannot be its own
    // map.
    if (entry.offset == 0 ||
        __builtin_add_overflow(mpf_offset, std::uint64_t{entry.offset}, &position)) {
      continue;
    }
    // An entry that is too small, too large or runs past the file is passed over, so that one bad
    // entry does not hide a usable one later in the index.
    if (entry.size < 4 || entry.size > kMaxCodestream || position + entry.size > file_size)
      continue;
    auto stream = streams(position, entry.size);
    if (!stream) return std::unexpected(stream.error());
    if (stream->size() < 2) return damaged();
    // Without the start-of-image marker FF D8 the entry is not a JPEG, and the next one is tried.
    if ((*stream)[0] != 0xFF || (*stream)[1] != 0xD8) continue;
    auto candidate = list_jpeg_segments(*stream, 0, stream->size());
    if (!candidate) continue;
    HdrgmProperties props;
    std::vector<ByteView> extended;
    std::optional<GainMapMetadata> metadata;
    bool has_icc = false;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    for (const base::JpegSegment& s : *candidate) {
      const std::uint8_t m = s.marker;
      // Frame headers are C0 to CF except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
      // coding conditioning), which share the range but carry no dimensions.
      const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
      if (!(m == 0xE1 && !iso_mode) && !(m == 0xE2) && !sof) continue;
      const ByteView* data = &s.payload;
      if (m == 0xE1) {
        if (data->size() > 28 && starts_with(*data, kXmpSignature)) {
          if (auto p = read_hdrgm_properties(data->sub_from(29).value())) {
            // A property repeated in a later packet replaces the earlier value.
            for (auto& [k, v] : *p) props[k] = v;
          }
        } else if (data->size() > 34 && starts_with(*data, kExtendedXmpSignature)) {
          extended.push_back(data->sub_from(35).value());
        }
      } else if (m == 0xE2) {
        if (iso_mode && data->size() > 27 && starts_with(*data, kIsoSignature)) {
          auto meta = gain_map_metadata_from_iso(data->sub_from(28).value());
          if (!meta) return std::unexpected(meta.error());
          metadata = *meta;
        }
        if (data->size() >= 12 && starts_with(*data, "ICC_PROFILE\0"sv)) has_icc = true;
      } else {
        // A frame header's payload is one byte of precision, two of height, two of width and one
        // of component count, hence the offsets 1, 3 and 5 and the minimum of 6 bytes.
        if (data->size() < 6) return damaged();
        const std::uint32_t h = base::load_be<std::uint16_t>(data->data() + 1);
        const std::uint32_t w = base::load_be<std::uint16_t>(data->data() + 3);
        const std::uint8_t components = (*data)[5];
        if (components != 1 && components != 3) return damaged();
        size = {w, h};
      }
    }
    if (!iso_mode) {
      if (auto it = props.find("xmpNote:HasExtendedXMP"); it != props.end()) {
        // Copied before the erase, which destroys the value the iterator refers to. The note is
        // removed so that a candidate with nothing else leaves props empty and is skipped below.
        const std::vector<std::string> guid = it->second;
        props.erase(it);
        if (guid.size() != 1) return damaged();
        auto joined = assemble_extended_xmp(extended, ByteView::of(guid[0]));
        if (!joined) return std::unexpected(joined.error());
        auto more = read_hdrgm_properties(ByteView(joined->data(), joined->size()));
        if (!more) return damaged();
        more->erase("xmpNote:HasExtendedXMP");
        // Extended properties override those of the main packet, having been merged last.
        for (auto& [k, v] : *more) props[k] = v;
      }
      // A candidate without gain-map properties is some other picture, such as a preview, so the
      // search moves on. Properties that are present but unusable end the search with an error
      // instead.
      if (props.empty()) continue;
      auto meta = gain_map_metadata_from_xmp(props);
      if (!meta) return std::unexpected(meta.error());
      metadata = *meta;
    } else if (!metadata) {
      continue;
    }
    if (!size) return damaged();
    // Maps that are to be applied in the alternate image's colour space are refused when they
    // bring an ICC profile, because the location returned has no place for that profile.
    if (!metadata->use_base_colour_space && has_icc)
      return std::unexpected("alternate-color gain-map");
    GainMapLocation loc;
    loc.start = position;
    loc.length = entry.size;
    loc.width = size->first;
    loc.height = size->second;
    loc.metadata = *metadata;
    loc.codec = GainMapCodec::kJpeg;
    return std::optional<GainMapLocation>(loc);
  }
  // The primary named a map, but no entry of the index turned out to be one.
  return damaged();
}

// Takes the first plain "jhgm" box. Its payload is a version byte, a 16-bit metadata size and the
// metadata, an 8-bit size and a colour encoding, a 32-bit size and an ICC profile, then the
// codestream up to the end of the box. With 60 bytes of metadata and no colour data the codestream
// starts at 1 + 2 + 60 + 1 + 4 = 68 bytes into the payload.
GainMapResult<std::optional<GainMapLocation>> jxl_procedure(ByteView file) {
  const std::vector<TopLevelBox> boxes = list_top_level_boxes(file);
  const std::uint64_t end =
      boxes.empty() ? 0 : boxes.back().payload_offset + boxes.back().payload_length;
  // Looks at the type field of a box header that follows the last listed box. If it says "jhgm", a
  // map is there that the listing did not take in, which must not pass as a file without one.
  if (file.size() >= end + 8) {
    if (base::load_be<std::uint32_t>(file.data() + end + 4) == fourcc("jhgm")) return damaged();
  }
  for (const TopLevelBox& b : boxes) {
    if (b.type != fourcc("jhgm")) continue;
    if (b.payload_length > file.size()) return damaged();
    base::ByteCursor c(ByteView(file.data() + b.payload_offset, b.payload_length),
                       base::ByteOrder::kBig);
    auto version = c.u8();
    if (!version) return damaged();
    if (*version != 0) return std::unexpected("version " + std::to_string(*version) + " gain-map");
    auto meta_size = c.u16();
    if (!meta_size) return damaged();
    auto meta_bytes = c.bytes(*meta_size);
    if (!meta_bytes) return damaged();
    auto meta = gain_map_metadata_from_iso(*meta_bytes);
    if (!meta) return std::unexpected(meta.error());
    auto encoding_size = c.u8();
    if (!encoding_size || !c.skip(*encoding_size)) return damaged();
    auto icc_size = c.u32();
    if (!icc_size || !c.skip(*icc_size)) return damaged();
    // Either form of colour description is enough to refuse the map, as in the JPEG search.
    if (!meta->use_base_colour_space && (*encoding_size != 0 || *icc_size != 0)) {
      return std::unexpected("alternate-color gain-map");
    }
    const std::uint64_t length = c.remaining();
    if (length < 1 || length > kMaxCodestream) return damaged();
    const std::uint64_t start = b.payload_offset + c.position();
    auto header = read_jpeg_xl_header(ByteView(file.data() + start, length));
    if (!header || header->animated) return damaged();
    if (header->turned) return std::unexpected("turned JPEG XL gain-map");
    GainMapLocation loc;
    loc.start = start;
    loc.length = length;
    loc.width = header->width;
    loc.height = header->height;
    loc.metadata = *meta;
    loc.codec = GainMapCodec::kJpegXl;
    return std::optional<GainMapLocation>(loc);
  }
  // Reached only when no plain box was found. A "brob" box holds a Brotli-compressed box and
  // begins with the four-byte type of the box inside, so payloads of up to 3 bytes are skipped. A
  // compressed map gets its own message instead of being reported as absent.
  for (const TopLevelBox& b : boxes) {
    if (b.type != fourcc("brob") || b.payload_length <= 3) continue;
    if (b.payload_offset + 4 > file.size()) return damaged();
    if (base::load_be<std::uint32_t>(file.data() + b.payload_offset) == fourcc("jhgm")) {
      return std::unexpected("compressed gain-map");
    }
  }
  return std::optional<GainMapLocation>{};
}

constexpr std::uint8_t kJxlSignature[12] = {0,   0,   0,    0x0C, 'J',  'X',
                                            'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};

}  // namespace

namespace {

// The walk of list_jpeg_segments; `ran_out` is set when it ends for want of bytes past `end` (a
// segment cut there, or no marker left before it).
GainMapResult<std::vector<base::JpegSegment>> walk_jpeg_segments(ByteView file, std::uint64_t start,
                                                                 std::uint64_t end, bool& ran_out) {
  std::vector<base::JpegSegment> out;
  ran_out = false;
  end = std::min<std::uint64_t>(end, file.size());
  if (start > end) return damaged();
  // Markers are looked for in the first 16 MiB of the stream, and at most 4096 segments.
  const std::uint64_t limit = start + kJpegSegmentSearchBytes;
  // Reading starts after the two-byte start-of-image marker, which is not checked here. The reader
  // is given the file from byte 0 and not from `start`, so segment offsets remain file positions.
  base::JpegSegmentReader segments(*file.sub(0, static_cast<std::size_t>(end)),
                                   static_cast<std::size_t>(start + 2));
  while (true) {
    auto s = segments.next_partial();
    if (!s) {
      ran_out = s.error() == base::JpegSegmentFault::kEnd ||
                s.error() == base::JpegSegmentFault::kNoLength;
      return damaged();
    }
    if (s->offset + 1 >= limit) return damaged();
    // Reaching the scan or the end of the image is the only way to succeed; the scan's own segment
    // is not in the list.
    if (s->marker == base::kJpegEoi || s->marker == base::kJpegSos) return out;
    if (base::jpeg_standalone_marker(s->marker)) continue;
    // The flag is rewritten for each segment, so a walk that later stops at the search limits
    // reports false: more bytes would not help there.
    ran_out = s->cut;
    if (s->cut) return damaged();
    out.push_back(*s);
    if (out.size() >= 4096) return damaged();
  }
}

}  // namespace

GainMapResult<std::vector<base::JpegSegment>> list_jpeg_segments(ByteView file, std::uint64_t start,
                                                                 std::uint64_t end) {
  bool ran_out = false;
  return walk_jpeg_segments(file, start, end, ran_out);
}

// True only when the walk stopped for lack of bytes. Both a complete list and a stream damaged in
// another way give false, so a caller that extends a prefix while this holds does not go on
// reading for a hopeless stream.
bool jpeg_segments_want_more(ByteView first_bytes) {
  bool ran_out = false;
  (void)walk_jpeg_segments(first_bytes, 0, first_bytes.size(), ran_out);
  return ran_out;
}

// Says only that the primary carries a version or an ISO segment. Neither the version's value nor
// the index is checked, so read_jpeg_gain_map can still fail when this is true.
bool jpeg_names_gain_map(ByteView file) {
  auto segments = list_jpeg_segments(file, 0, file.size());
  if (!segments) return false;
  const PrimaryGainMapSegments found = primary_gain_map_segments(*segments);
  return found.iso || found.version;
}

GainMapResult<std::vector<MpfEntry>> read_mpf_index(ByteView mpf) {
  if (mpf.size() < 4) return damaged();
  base::ByteOrder order;
  // The index begins with a TIFF header: the byte order mark and 42 in that order, then the offset
  // of the directory. Offsets within it count from this header.
  if (std::memcmp(mpf.data(), "II\x2A\x00", 4) == 0)
    order = base::ByteOrder::kLittle;
  else if (std::memcmp(mpf.data(), "MM\x00\x2A", 4) == 0)
    order = base::ByteOrder::kBig;
  else
    return damaged();
  auto ifd_offset = mpf.read_at<std::uint32_t>(4, order);
  if (!ifd_offset) return damaged();
  // The index IFD, read by the TIFF directory reader: its MP Entry (0xB002) lists the images.
  auto ifd = tiff::tiff_read_ifd_at(mpf, order, *ifd_offset);
  if (!ifd) return damaged();
  const tiff::TiffEntry* mp_entry = ifd->find(0xB002);
  if (mp_entry == nullptr) return damaged();
  const std::uint32_t entry_bytes = mp_entry->count, entry_offset = mp_entry->offset(order);
  // The value is a run of 16-byte records. The limit of 527 lets through at most 512 bytes, that
  // is 32 images.
  if (entry_bytes % 16 != 0 || entry_bytes > 527) return damaged();
  std::vector<MpfEntry> out;
  for (std::uint32_t k = 0; k < entry_bytes / 16; ++k) {
    const std::uint64_t at = std::uint64_t{entry_offset} + 16 * k;
    // Only the first 12 bytes of a record are read, the size at byte 4 and the offset at byte 8,
    // so the last 4 need not be present.
    if (!mpf.contains(at, 12)) return damaged();
    out.push_back({mpf.read_at<std::uint32_t>(at + 8, order).value(),
                   mpf.read_at<std::uint32_t>(at + 4, order).value()});
  }
  return out;
}

namespace {

// The map found, when its size fits the base's (W × H): at most as large on each side, and of
// the same shape within a pixel's rounding.
GainMapResult<std::optional<GainMapLocation>> fitting_base(
    GainMapResult<std::optional<GainMapLocation>> found, std::uint32_t W, std::uint32_t H) {
  if (!found || !*found) return found;
  const GainMapLocation& loc = **found;
  // Cross-multiplied to compare the shapes without division. For a 4000 × 3000 base the allowance
  // is 7000: a 1001 × 750 map differs by 3000 and passes, while a 1000 × 752 map differs by 8000
  // and is damaged.
  const std::int64_t skew = static_cast<std::int64_t>(std::uint64_t{loc.height} * W) -
                            static_cast<std::int64_t>(std::uint64_t{loc.width} * H);
  if (loc.width < 1 || loc.width > W || loc.height < 1 || loc.height > H ||
      static_cast<std::uint64_t>(std::llabs(skew)) > std::uint64_t{W} + H) {
    return damaged();
  }
  return found;
}

}  // namespace

GainMapResult<std::optional<GainMapLocation>> read_gain_map(ByteView file, std::uint32_t W,
                                                            std::uint32_t H) {
  // The shortest input that can hold the 12-byte JPEG XL signature compared below; anything
  // shorter, like any other format, has no map.
  if (file.size() < 12) return std::optional<GainMapLocation>{};
  if (file[0] == 0xFF && file[1] == 0xD8) {
    return read_jpeg_gain_map(
        file, file.size(),
        [&](std::uint64_t position, std::uint64_t length) -> GainMapResult<ByteView> {
          return read_segment_bytes(file, position, length, file.size());
        },
        W, H);
  }
  if (std::memcmp(file.data(), kJxlSignature, 12) != 0) return std::optional<GainMapLocation>{};
  return fitting_base(jxl_procedure(file), W, H);
}

// Serves callers that hold only the start of a JPEG: `primary` must reach its scan, and `streams`
// is asked for other images by file position. W and H are the base's size, used to reject a map
// that does not fit it.
GainMapResult<std::optional<GainMapLocation>> read_jpeg_gain_map(ByteView primary,
                                                                 std::uint64_t file_size,
                                                                 const JpegStreamHeads& streams,
                                                                 std::uint32_t W, std::uint32_t H) {
  if (primary.size() < 12) return std::optional<GainMapLocation>{};
  return fitting_base(jpeg_procedure(primary, file_size, streams), W, H);
}

// A JPEG map much larger than the base is reduced while it is decoded; a JPEG XL map is decoded at
// full size. The reduction is chosen before the map is turned, so base_width and base_height must
// be given in the map's stored orientation. Zero for either one turns reduction off.
GainMapResult<DecodedGainMap> decode_gain_map(const GainMapLocation& loc, ByteView file,
                                              std::uint8_t orientation, std::uint32_t base_width,
                                              std::uint32_t base_height) {
  if (loc.start > file.size() || loc.length > file.size() - loc.start) return damaged();
  const ByteView bytes(file.data() + loc.start, static_cast<std::size_t>(loc.length));
  DecodedImage image;
  std::pair<std::uint32_t, std::uint32_t> expected_size{loc.width, loc.height};
  if (loc.codec == GainMapCodec::kJpegXl) {
    auto decoded = decode_jxl_bytes(bytes, RasterLimits::kMaxGainMapBytes);
    if (!decoded) return damaged();
    image = std::move(*decoded);
  } else {
    // The decoder shares ownership of its input, so it gets a copy that does not depend on the
    // caller's view.
    auto copy =
        std::make_shared<std::vector<std::uint8_t>>(bytes.data(), bytes.data() + bytes.size());
    auto decoder = open_jpeg_decoder(FileBytes(std::move(copy)));
    // Size limit and dimensions are checked before any pixels are read, so an oversized map costs
    // no decoding.
    if (!decoder || (*decoder)->total_bytes() > RasterLimits::kMaxGainMapBytes) return damaged();
    if ((*decoder)->dimensions() != std::pair{loc.width, loc.height}) return damaged();
    // The whole number of map pixels per base pixel on the tighter side: a 4000 × 3000 map for a
    // 1000 × 750 base gives 4. A map smaller than the base divides to 0 and is clamped to 1.
    const std::uint32_t factor =
        base_width == 0 || base_height == 0
            ? 1
            : std::clamp<std::uint32_t>(std::min(loc.width / base_width, loc.height / base_height),
                                        1, kMaxReduction);
    std::unique_ptr<PixelDecoder> reduced = reduced_decoder(std::move(*decoder), factor);
    expected_size = reduced->dimensions();
    auto decoded = reduced->read_image();
    if (!decoded) return damaged();
    image = std::move(*decoded);
  }
  // Compared before turning, because a quarter turn swaps the sides.
  if (std::pair{image.width(), image.height()} != expected_size) return damaged();
  auto turned = orient_image(std::move(image), orientation);
  if (!turned) return damaged();
  DecodedGainMap map;
  // Alpha is dropped: RGBA becomes 3 channels and grey with alpha becomes 1.
  map.channels = is_rgb(turned->type()) ? 3 : 1;
  map.width = turned->width();
  map.height = turned->height();
  auto plane = base::Plane<float>::create(std::size_t{map.width} * map.channels, map.height);
  if (!plane) return damaged();
  map.samples = std::move(*plane);
  for (std::uint32_t y = 0; y < map.height; ++y) {
    if (map.channels == 3) {
      row_to_rgb_f32(*turned, y, map.samples.row(y));
    } else {
      row_to_grey_f32(*turned, y, map.samples.row(y));
    }
  }
  return map;
}

Result<base::Image3F> apply_gain_map(const base::Image3F& image, const DecodedGainMap& map,
                                     const GainMapMetadata& metadata,
                                     const base::CancelFlag* cancel) {
  // An empty image gives an empty result before the map is looked at, so even an invalid map is no
  // error here.
  if (image.width() == 0 || image.height() == 0) return base::Image3F{};
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F out, image.copy());
  TREVANOKE_TRY(apply_gain_map_in_place(out, map, metadata, cancel));
  return out;
}

// Rows are processed in parallel without locks, since each task writes only its own row. When
// cancelled it returns an error, and rows already finished keep their new values, so `out` must
// then be discarded; apply_gain_map works on a copy for callers that need the original.
base::Status apply_gain_map_in_place(base::Image3F& out, const DecodedGainMap& map,
                                     const GainMapMetadata& metadata,
                                     const base::CancelFlag* cancel) {
  const std::size_t width = out.width(), height = out.height();
  if (width == 0 || height == 0) return {};
  if (map.width == 0 || map.height == 0 || map.samples.height() != map.height) {
    return base::fail(ErrorKind::kInvalid, "The gain map's base has the wrong size");
  }
  const bool same = map.width == width && map.height == height;
  const float wm = static_cast<float>(map.width), hm = static_cast<float>(map.height);
  const float fw = static_cast<float>(width), fh = static_cast<float>(height);
  base::PoolOptions<Error> options;
  if (cancel != nullptr) {
    options.cancel = base::Cancellation<Error>{
        *cancel, base::make_error(ErrorKind::kCancelled, "Opening cancelled")};
  }
  const std::uint32_t ch = map.channels;
  auto status = base::parallel_for(
      height,
      [&](std::size_t y) {
        // Aligns pixel centres, not corners, then clamps to the map's rows. With 2 map rows over 4
        // image rows, row 0 gives -0.25, clamped to 0; row 1 gives 0.25, a quarter of the way to
        // map row 1; row 3 gives 1.25, clamped to 1.
        float fy = hm * (static_cast<float>(y) + 0.5f) / fh - 0.5f;
        fy = std::min(std::max(fy, 0.0f), hm - 1);
        const std::size_t y0 = static_cast<std::size_t>(std::floor(fy));
        // On the last map row both neighbours are the same row, so the interpolation never reads
        // past the map.
        const std::size_t y1 = std::min<std::size_t>(y0 + 1, map.height - 1);
        const float ty = fy - static_cast<float>(y0);
        for (std::size_t x = 0; x < width; ++x) {
          float fx = wm * (static_cast<float>(x) + 0.5f) / fw - 0.5f;
          fx = std::min(std::max(fx, 0.0f), wm - 1);
          const std::size_t x0 = static_cast<std::size_t>(std::floor(fx));
          const std::size_t x1 = std::min<std::size_t>(x0 + 1, map.width - 1);
          const float tx = fx - static_cast<float>(x0);
          for (std::size_t c = 0; c < 3; ++c) {
            // A single-channel map serves all three colours: with ch = 1 the index is 0
            // throughout.
            const std::size_t k = std::min<std::size_t>(c, ch - 1);
            float g;
            // At equal sizes the sample is read directly, which saves four reads and the blending
            // per channel.
            if (same) {
              g = map.samples(x * ch + k, y);
            } else {
              const auto s = [&](std::size_t sx, std::size_t sy) {
                return map.samples(sx * ch + k, sy);
              };
              g = ty * (tx * s(x1, y1) + (1 - tx) * s(x0, y1)) +
                  (1 - ty) * (tx * s(x1, y0) + (1 - tx) * s(x0, y0));
            }
            float v = g >= 0.0f ? std::min(g, 1.0f) : 0.0f;  // NaN counts as 0
            const GainMapChannel& m = metadata.channels[c];
            // v lies in 0 to 1 here, so pow is not given a negative base. With gamma 2, 0.25
            // becomes 0.5.
            if (m.gamma != 1.0f) v = std::pow(v, 1.0f / m.gamma);
            // The gain is interpolated as a base-2 logarithm. With a range of 0 to 2 and v = 0.5,
            // e is 1 and the factor is 2; a sample of 0.25 with both offsets 1/64 becomes 2 ×
            // 0.265625 - 0.015625 = 0.515625.
            const float e = m.gain_map_min + (m.gain_map_max - m.gain_map_min) * v;
            float& sample = out.row(c, y)[x];
            sample = std::exp2(e) * (sample + m.offset_sdr) - m.offset_hdr;
          }
        }
      },
      options);
  if (!status) return std::unexpected(status.error());
  return {};
}

}  // namespace trevanoke::decode

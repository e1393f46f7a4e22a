/*
 * Parses a CR3 file in one walk over its nested boxes and decodes its raw image later from what
 * that walk found. read_boxes collects box ranges, tracks and previews through a BoxWalker, whose
 * bounds checks the later code relies on when it slices the file without checking again. parse_cr3
 * picks the raw track, fills RawInfo from the TIFF blocks, and packs the image header, data range
 * and black rule into a Cr3Layout. decode_cr3 takes that layout with the same file bytes, since
 * the layout holds offsets and not views. A black level that has to be measured waits until the
 * samples are decoded.
 */
#include "trevanoke/raw/containers/cr3.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "trevanoke/raw/containers/canon_maker_note.h"
#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/decompressors/crx_decoder.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/names.h"
#include "trevanoke/raw/tiff_exif.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

namespace {

using base::ByteCursor;
using base::ByteOrder;
using base::ByteView;

constexpr std::string_view kFamily = "Canon CR3";

// Packs four characters with the first in the highest byte, so "moov" becomes 0x6D6F6F76 and
// compares directly with a type read as a big-endian u32. The array type of five admits just four
// characters and their terminator. The casts to uint8_t keep a negative char from spreading its
// sign bits over the result.
constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t{static_cast<uint8_t>(s[0])} << 24 | uint32_t{static_cast<uint8_t>(s[1])} << 16 |
         uint32_t{static_cast<uint8_t>(s[2])} << 8 | uint32_t{static_cast<uint8_t>(s[3])};
}

// Canon's uuid boxes: the metadata box inside moov, and the preview box at the top level.
constexpr std::array<uint8_t, 16> kCanonUuid{0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0,
                                             0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};
constexpr std::array<uint8_t, 16> kPreviewUuid{0xEA, 0xF4, 0x2B, 0x5E, 0x1C, 0x98, 0x4B, 0x88,
                                               0xB9, 0xFB, 0xB7, 0xDC, 0x40, 0x6E, 0x4D, 0x16};

// Fixed parts of Canon's records before what follows them.
constexpr uint64_t kCrawEntryBytes = 82;   // the CRAW sample entry's fields before its boxes
constexpr uint64_t kCmp1Bytes = 32;        // the CRX image header
constexpr uint64_t kIad1CropAt = 16;       // crop left, top, right, bottom (u16 each)
constexpr uint64_t kIad1LeftBlackAt = 24;  // left optical black, type 2 records only
constexpr uint64_t kThumbnailHeader = 16;  // THMB: version, width, height, size, 4 bytes
constexpr uint64_t kPreviewLead = 8;       // the preview uuid's bytes before its PRVW box
constexpr uint64_t kPreviewHeader = 16;    // PRVW: 4 bytes, 1, width, height, 1, size

// Makes a box type readable in error messages. A single byte outside printable ASCII turns the
// whole type into hex, so 0x6D6F6F76 gives "moov" and 1 gives "0x00000001".
std::string type_name(uint32_t type) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((type >> shift) & 0xFF);
    if (c < 0x20 || c > 0x7E) return fmt::format("{:#010x}", type);
    s.push_back(c);
  }
  return s;
}

// A box as read_box accepted it: content lies at least 8 bytes after start, and content <= end <=
// the parent's end. Code that subtracts content from end or adds content to the file pointer
// depends on this.
struct Box {
  uint32_t type = 0;
  uint64_t start = 0;    // file offset of the box
  uint64_t content = 0;  // file offset after its header (and uuid)
  uint64_t end = 0;
  std::array<uint8_t, 16> uuid{};
};

// The bounded walk over nested boxes: every box lies inside its parent, the parents inside the
// file, the nesting and the number of boxes are limited.
class BoxWalker {
 public:
  BoxWalker(ByteView file, const Cr3Limits& limits) : file_(file), limits_(limits) {}

  // Needs no check of its own, because the box's range was tested against its parent when it was
  // read.
  ByteView bytes(const Box& box) const {
    return ByteView(file_.data() + box.content, box.end - box.content);
  }
  ByteView file() const { return file_; }

  // fn(box) for the boxes that fill [begin, end) at nesting depth `depth`; fewer than 8 bytes
  // left at the end are ignored. At the top level, a media data box that runs past the end of
  // the file ends the walk (its samples are checked when they are decoded).
  template <class Fn>
  RawStatus children(uint64_t begin, uint64_t end, uint32_t depth, Fn&& fn) {
    // With the depths the callers pass, top-level boxes are at 0, the children of moov at 1, of
    // trak at 2, of stbl at 5, and the area record inside CDI1 at 8. A max_depth below 8 therefore
    // rejects files that carry that record.
    if (depth > limits_.max_depth) return corrupt("CR3 boxes nested too deep");
    uint64_t pos = begin;
    // The subtraction is unsigned, so begin must not exceed end. Callers that skip a fixed part
    // first check that the box is long enough to hold it.
    while (end - pos >= 8) {
      // The count belongs to the walker and is not reset between levels, so the limit covers the
      // boxes of the whole file and not those of one parent.
      if (++visited_ > limits_.max_boxes) return too_large("CR3 boxes");
      TREVANOKE_ASSIGN_OR_RETURN(const auto box, read_box(pos, end, depth == 0));
      // An empty result is the cut-off media data box. The walk then ends successfully, keeping
      // what was found before it.
      if (!box) return {};
      TREVANOKE_TRY(fn(*box));
      // An accepted box has at least its 8 header bytes, so pos moves forward on each pass and the
      // loop ends.
      pos = box->end;
    }
    return {};
  }

 private:
  // Reads one box header at pos and checks the box against end, the limit of its parent. The
  // result is a box, an error, or an empty optional for a top-level mdat that runs past the file.
  // children has made sure of 8 bytes, so the fallbacks for size and type are not reached.
  RawResult<std::optional<Box>> read_box(uint64_t pos, uint64_t end, bool top) {
    ByteCursor c(ByteView(file_.data() + pos, end - pos), ByteOrder::kBig);
    uint64_t size = c.u32().value_or(0);
    Box box;
    box.type = c.u32().value_or(0);
    box.start = pos;
    // A size of 1 means that the real size follows as a u64, which makes the header 16 bytes long.
    // A size of 0 means that the box reaches to the end of the enclosing range.
    if (size == 1) {
      auto large = c.u64();
      if (!large) return corrupt(fmt::format("CR3 box {} header", type_name(box.type)));
      size = *large;
    } else if (size == 0) {
      size = end - pos;
    }
    uint64_t header = c.position();
    if (box.type == fourcc("uuid")) {
      auto id = c.bytes(16);
      if (!id) return corrupt("CR3 uuid box header");
      std::copy_n(id->data(), 16, box.uuid.begin());
      header += 16;
    }
    // The size counts the header too. A smaller one would put end before content and make the
    // length of the content wrap around.
    if (size < header) {
      return corrupt(fmt::format("CR3 box {} of {} bytes", type_name(box.type), size));
    }
    // Compared with the room that is left and not as pos + size > end, because a 64-bit size near
    // the maximum would overflow the sum and pass.
    if (size > end - pos) {
      if (top && box.type == fourcc("mdat")) return std::optional<Box>();
      if (top) return raw_fail(past_end_error(pos, size));
      return corrupt(fmt::format("CR3 box {} past its parent", type_name(box.type)));
    }
    box.content = pos + header;
    box.end = pos + size;
    return std::optional<Box>(box);
  }

  ByteView file_;
  Cr3Limits limits_;
  // Shared by nested walks, which is why the walker is handed on by reference.
  uint32_t visited_ = 0;
};

// What one track holds for this parser.
struct Track {
  bool craw = false;
  uint32_t width = 0, height = 0;  // the CRAW entry's image size
  bool jpeg = false;               // a JPEG track
  bool ctmd = false;               // Canon's timed metadata track
  // A view into the file. Its presence is what makes the track a candidate for the raw image.
  std::optional<ByteView> cmp1;    // the CRX image header
  std::optional<ByteView> iad1;    // the image area record
  // Offset of the track's first chunk from the start of the file, and below it the size of the
  // first sample. Together they give the one data range that the parser uses from a track.
  std::optional<uint64_t> chunk_offset;
  std::optional<uint64_t> sample_size;
};

struct Cr3Boxes {
  // Tells a file without moov from one whose moov holds no usable track, as the two give different
  // errors.
  bool movie = false;
  std::array<std::optional<Box>, 4> cmt;  // CMT1 to CMT4
  std::vector<Track> tracks;
  std::vector<EmbeddedPreview> previews;
};

// Reads a big-endian value and gives 0 when it does not fit in the view. A caller for which a
// short record differs from a zero field has to check the size first.
uint16_t u16_at(ByteView v, uint64_t at) {
  return v.read_at<uint16_t>(at, ByteOrder::kBig).value_or(0);
}
uint32_t u32_at(ByteView v, uint64_t at) {
  return v.read_at<uint32_t>(at, ByteOrder::kBig).value_or(0);
}

// A preview of `declared` bytes at `at`, kept inside the box that holds it.
void add_preview(Cr3Boxes& out, uint64_t at, uint64_t declared, uint64_t box_end, uint64_t width) {
  // Drops a preview that starts at or after the end of its box, which also keeps box_end - at from
  // wrapping. A longer one is cut: 50 bytes declared at 100 in a box ending at 120 become 20.
  if (at >= box_end || declared == 0) return;
  out.previews.push_back(EmbeddedPreview{at, std::min(declared, box_end - at), width});
}

// Fills the track from the boxes in stbl, in whatever order they come. Tables too short for their
// first entry are passed over and leave their field empty, while a short stsd or CRAW entry fails
// the parse.
RawStatus read_sample_table(BoxWalker& walk, const Box& stbl, uint32_t depth, Track& track) {
  return walk.children(stbl.content, stbl.end, depth, [&](const Box& box) -> RawStatus {
    const ByteView b = walk.bytes(box);
    if (box.type == fourcc("stsd")) {
      // A full box with an entry count, then the sample entries.
      if (b.size() < 8) return corrupt("CR3 sample description");
      return walk.children(box.content + 8, box.end, depth + 1, [&](const Box& entry) -> RawStatus {
        if (entry.type == fourcc("CTMD")) track.ctmd = true;
        if (entry.type != fourcc("CRAW")) return {};
        track.craw = true;
        const ByteView e = walk.bytes(entry);
        if (e.size() < kCrawEntryBytes) return corrupt("CR3 CRAW entry");
        track.width = u16_at(e, 24);
        track.height = u16_at(e, 26);
        // The CRAW entry's own boxes begin after its 82 fixed bytes. The size check above keeps
        // this start from lying past the entry's end.
        return walk.children(entry.content + kCrawEntryBytes, entry.end, depth + 2,
                             [&](const Box& sub) -> RawStatus {
                               if (sub.type == fourcc("CMP1")) track.cmp1 = walk.bytes(sub);
                               if (sub.type == fourcc("JPEG")) track.jpeg = true;
                               if (sub.type != fourcc("CDI1") || sub.end - sub.content < 4)
                                 return {};
                               // CDI1 has 4 bytes before its inner boxes, hence the length test
                               // before they are skipped.
                               return walk.children(sub.content + 4, sub.end, depth + 3,
                                                    [&](const Box& area) -> RawStatus {
                                                      if (area.type == fourcc("IAD1"))
                                                        track.iad1 = walk.bytes(area);
                                                      return {};
                                                    });
                             });
      });
    }
    if (box.type == fourcc("stsz") && b.size() >= 12) {
      // A fixed size that is not zero applies to the samples in common and no list needs reading.
      // With zero the sizes are listed from byte 12, and the first one is taken.
      const uint32_t fixed = u32_at(b, 4);
      const uint32_t count = u32_at(b, 8);
      if (fixed != 0) {
        track.sample_size = fixed;
      } else if (count > 0 && b.size() >= 16) {
        track.sample_size = u32_at(b, 12);
      }
    }
    // Both tables have 4 bytes, then an entry count, then the offsets from byte 8. The smallest
    // useful table is thus 16 bytes with u64 offsets and 12 with u32 offsets.
    if ((box.type == fourcc("co64") && b.size() >= 16) ||
        (box.type == fourcc("stco") && b.size() >= 12)) {
      if (u32_at(b, 4) > 0) {
        track.chunk_offset = box.type == fourcc("co64")
                                 ? b.read_at<uint64_t>(8, ByteOrder::kBig).value_or(0)
                                 : uint64_t{u32_at(b, 8)};
      }
    }
    return {};
  });
}

// Goes down one fixed path and skips other boxes on the way. Should a track hold several sample
// tables, they write to the same Track, and a later value replaces an earlier one.
RawStatus read_track(BoxWalker& walk, const Box& trak, uint32_t depth, Track& track) {
  // trak / mdia / minf / stbl
  return walk.children(trak.content, trak.end, depth, [&](const Box& mdia) -> RawStatus {
    if (mdia.type != fourcc("mdia")) return {};
    return walk.children(mdia.content, mdia.end, depth + 1, [&](const Box& minf) -> RawStatus {
      if (minf.type != fourcc("minf")) return {};
      return walk.children(minf.content, minf.end, depth + 2, [&](const Box& stbl) -> RawStatus {
        if (stbl.type != fourcc("stbl")) return {};
        return read_sample_table(walk, stbl, depth + 3, track);
      });
    });
  });
}

// Gathers what the parser needs without interpreting the TIFF blocks or the image header. An error
// at any level ends the walk and is returned.
RawResult<Cr3Boxes> read_boxes(ByteView file, const Cr3Limits& limits) {
  BoxWalker walk(file, limits);
  Cr3Boxes out;
  TREVANOKE_TRY(walk.children(0, file.size(), 0, [&](const Box& top) -> RawStatus {
    if (top.type == fourcc("uuid") && top.uuid == kPreviewUuid) {
      // 8 bytes, then a PRVW box whose JPEG lies inside this box.
      const ByteView b = walk.bytes(top);
      const uint64_t prvw = kPreviewLead + 8;
      // The lead is 8 bytes and the PRVW box header another 8, its type in the last 4 of these.
      // The PRVW fields so start at 16 and the JPEG at 32, both counted from the uuid box's
      // content.
      if (b.size() >= prvw + kPreviewHeader && u32_at(b, kPreviewLead + 4) == fourcc("PRVW")) {
        add_preview(out, top.content + prvw + kPreviewHeader, u32_at(b, prvw + 12), top.end,
                    u16_at(b, prvw + 6));
      }
      return {};
    }
    if (top.type != fourcc("moov")) return {};
    out.movie = true;
    return walk.children(top.content, top.end, 1, [&](const Box& box) -> RawStatus {
      if (box.type == fourcc("trak")) {
        Track track;
        TREVANOKE_TRY(read_track(walk, box, 2, track));
        out.tracks.push_back(track);
        return {};
      }
      if (box.type != fourcc("uuid") || box.uuid != kCanonUuid) return {};
      return walk.children(box.content, box.end, 2, [&](const Box& item) -> RawStatus {
        static constexpr std::array<uint32_t, 4> kCmt{fourcc("CMT1"), fourcc("CMT2"),
                                                      fourcc("CMT3"), fourcc("CMT4")};
        for (std::size_t i = 0; i < kCmt.size(); ++i) {
          // A repeated block replaces the one stored before it.
          if (item.type == kCmt[i]) out.cmt[i] = item;
        }
        if (item.type == fourcc("THMB")) {
          const ByteView b = walk.bytes(item);
          if (b.size() >= kThumbnailHeader) {
            add_preview(out, item.content + kThumbnailHeader, u32_at(b, 8), item.end, u16_at(b, 4));
          }
        }
        return {};
      });
    });
  }));
  return out;
}

// Cuts the block out of the file unchecked, so the box must come from a walk over this same file.
std::optional<ByteView> block_bytes(ByteView file, const std::optional<Box>& box) {
  if (!box) return std::nullopt;
  return ByteView(file.data() + box->content, box->end - box->content);
}

// A block that does not open as TIFF is treated like a missing one. Damaged metadata then costs
// the names or shot information but does not stop the parse.
std::optional<tiff::TiffReader> open_block(const std::optional<ByteView>& block) {
  if (!block) return std::nullopt;
  auto reader = tiff::open_tiff_block(*block, 0);
  if (!reader) return std::nullopt;
  return std::move(*reader);
}

// The Canon maker note that a timed metadata sample carries: records of a little-endian u32
// size and u16 type with their data 12 bytes in; the data of a type 8 record is a list of a
// little-endian u32 size and u32 tag each, tag 0x927C followed by the maker note's TIFF block.
std::optional<tiff::TiffReader> ctmd_maker_note(ByteView sample) {
  constexpr uint16_t kMakerNoteRecord = 8;
  constexpr uint64_t kRecordHeader = 12, kItemHeader = 8;
  uint64_t pos = 0;
  while (sample.size() - pos >= kRecordHeader) {
    const uint32_t size = sample.read_at<uint32_t>(pos, ByteOrder::kLittle).value_or(0);
    const uint16_t type = sample.read_at<uint16_t>(pos + 4, ByteOrder::kLittle).value_or(0);
    // The lower bound makes the loop advance, and the upper one keeps pos within the sample, so
    // sample.size() - pos cannot wrap. The item loop below keeps the same two rules.
    if (size < kRecordHeader || size > sample.size() - pos) return std::nullopt;
    if (type == kMakerNoteRecord) {
      const ByteView data(sample.data() + pos + kRecordHeader, size - kRecordHeader);
      uint64_t at = 0;
      while (data.size() - at >= kItemHeader) {
        const uint32_t item = data.read_at<uint32_t>(at, ByteOrder::kLittle).value_or(0);
        const uint32_t tag = data.read_at<uint32_t>(at + 4, ByteOrder::kLittle).value_or(0);
        if (item < kItemHeader || item > data.size() - at) return std::nullopt;
        if (tag == tiff::kTagMakerNote) {
          // The first maker note item decides the result, even when its block does not open. An
          // item of 28 bytes hands on a block of 20.
          return open_block(ByteView(data.data() + at + kItemHeader, item - kItemHeader));
        }
        at += item;
      }
    }
    pos += size;
  }
  return std::nullopt;
}

// The CRX image header of a CMP1 record.
RawResult<CrxHeader> read_cmp1(ByteView b) {
  // Covers the plain indexing of bytes 24 to 26 below, which has no fallback as u32_at has.
  if (b.size() < kCmp1Bytes) return corrupt("CR3 image header");
  CrxHeader h;
  h.version = u16_at(b, 4);
  h.width = u32_at(b, 8);
  h.height = u32_at(b, 12);
  h.tile_width = u32_at(b, 16);
  h.tile_height = u32_at(b, 20);
  h.bits = b[24];
  // Two values share this byte, one in each half: 0x41 gives 4 planes and layout code 1. The next
  // byte holds encoding and levels in the same way.
  h.planes = b[25] >> 4;
  h.cfa_layout = b[25] & 0xF;
  h.encoding = b[26] >> 4;
  h.levels = b[26] & 0xF;
  h.header_size = u32_at(b, 28);
  return h;
}

struct Rect4 {
  uint32_t left, top, right, bottom;  // inclusive
};
// Reads four u16 edges at the given offset. Empty is returned when the record is missing or short,
// when the edges are out of order, or when they leave the image. The edges are inclusive, so right
// must stay below width, and columns 100 to 109 are 10 columns.
std::optional<Rect4> iad1_rect(const std::optional<ByteView>& iad1, uint64_t at, uint32_t width,
                               uint32_t height) {
  if (!iad1 || iad1->size() < at + 8) return std::nullopt;
  const Rect4 r{u16_at(*iad1, at), u16_at(*iad1, at + 2), u16_at(*iad1, at + 4),
                u16_at(*iad1, at + 6)};
  if (r.left > r.right || r.top > r.bottom || r.right >= width || r.bottom >= height) {
    return std::nullopt;
  }
  return r;
}

}  // namespace

// Skips the 4 size bytes of the first box and compares its type and brand in one go. A file too
// short for them is simply not a match.
bool is_cr3_file(ByteView file) {
  auto brand = file.sub(4, 8);
  return brand && brand->starts_with("ftypcrx ");
}

// Fails only for what decoding cannot do without, such as boxes, a raw track and its data range,
// or a usable image size. The names have to be set before the camera facts are queried, and the
// visible area before the colour filter is shifted.
RawResult<RawInfo> parse_cr3(ByteView file, const Cr3Limits& limits) {
  TREVANOKE_ASSIGN_OR_RETURN(const Cr3Boxes boxes, read_boxes(file, limits));
  if (!boxes.movie) return corrupt("CR3 without a movie box");

  // The raw track: the largest CRX image.
  const Track* raw = nullptr;
  std::optional<CrxHeader> header;
  for (const Track& t : boxes.tracks) {
    if (!t.cmp1) continue;
    TREVANOKE_ASSIGN_OR_RETURN(const CrxHeader h, read_cmp1(*t.cmp1));
    // The products are taken in 64 bits because two u32 sides can overflow 32. Of tracks of equal
    // size the first is kept. The pointer stays valid since boxes is const and its track list no
    // longer grows.
    if (!header || uint64_t{h.width} * h.height > uint64_t{header->width} * header->height) {
      raw = &t;
      header = h;
    }
  }
  if (raw == nullptr) return corrupt("CR3 without a raw track");
  if (!raw->chunk_offset || !raw->sample_size) return corrupt("CR3 raw track without its chunk");
  // Stops unacceptable dimensions before they reach the layout and the allocation made from it.
  TREVANOKE_TRY(check_image_size(header->width, header->height));

  RawInfo info;
  if (auto ifd0 = open_block(block_bytes(file, boxes.cmt[0]))) {
    info.make = tiff::tiff_read_ascii(*ifd0, ifd0->ifd0(), tiff::kTagMake, 64).value_or("");
    info.model = tiff::tiff_read_ascii(*ifd0, ifd0->ifd0(), tiff::kTagModel, 64).value_or("");
    info.flip = flip_from_exif_orientation(
        tiff::tiff_read_uint_tag(*ifd0, ifd0->ifd0(), tiff::kTagOrientation).value_or(1));
  }
  normalize_raw_names(info);
  if (auto exif = open_block(block_bytes(file, boxes.cmt[1]))) {
    // The block's first IFD is the EXIF IFD.
    exif->exif = exif->ifd0();
    read_exif_shot_info(*exif, info);
  }

  // The Canon maker note (CMT3): the sensor's borders, and the colour data when the block holds
  // it; later models keep the colour data in the timed metadata track's maker note.
  std::optional<std::vector<uint32_t>> sensor_info;
  std::optional<CanonColorData> color;
  if (auto note = open_block(block_bytes(file, boxes.cmt[2]))) {
    sensor_info = canon_sensor_info(*note, note->ifd0());
    color = canon_color_data(*note, note->ifd0());
    apply_canon_lens(canon_lens(*note, note->ifd0()), info);
    info.look_name = canon_picture_style(*note, note->ifd0());
  }
  for (const Track& t : boxes.tracks) {
    // Timed metadata only fills in what CMT3 did not give: a colour record or look name already
    // found is kept, and the search stops having any effect once both are present.
    if ((color && info.look_name) || !t.ctmd || !t.chunk_offset || !t.sample_size) continue;
    if (auto sample = slice_checked(file, *t.chunk_offset, *t.sample_size)) {
      if (auto note = ctmd_maker_note(*sample)) {
        if (!color) color = canon_color_data(*note, note->ifd0());
        if (!info.look_name) info.look_name = canon_picture_style(*note, note->ifd0());
      }
    }
  }

  info.previews = boxes.previews;
  for (const Track& t : boxes.tracks) {
    if (!t.jpeg || !t.chunk_offset || !t.sample_size) continue;
    // Unlike the previews found in boxes, which lie inside a box already checked, this range comes
    // from the sample tables and may point outside the file. Such a preview is left out.
    if (slice_checked(file, *t.chunk_offset, *t.sample_size)) {
      info.previews.push_back(EmbeddedPreview{*t.chunk_offset, *t.sample_size, t.width});
    }
  }

  Cr3Layout layout;
  layout.offset = *raw->chunk_offset;
  layout.length = *raw->sample_size;
  layout.width = header->width;
  layout.height = header->height;
  layout.tile_width = header->tile_width;
  layout.tile_height = header->tile_height;
  layout.header_size = header->header_size;
  layout.version = header->version;
  layout.bits = header->bits;
  layout.planes = header->planes;
  layout.cfa_layout = header->cfa_layout;
  layout.encoding = header->encoding;
  layout.levels = header->levels;

  // The whole sensor is the starting value for the visible area. A valid crop record replaces it,
  // otherwise the maker note's borders do if they fit, and with neither the full size stays.
  info.sensor_width = header->width;
  info.sensor_height = header->height;
  info.visible_width = header->width;
  info.visible_height = header->height;
  if (auto crop = iad1_rect(raw->iad1, kIad1CropAt, header->width, header->height)) {
    info.visible_left = crop->left;
    info.visible_top = crop->top;
    info.visible_width = crop->right - crop->left + 1;
    info.visible_height = crop->bottom - crop->top + 1;
  } else if (sensor_info) {
    const uint32_t left = (*sensor_info)[5], top = (*sensor_info)[6];
    const uint32_t right = (*sensor_info)[7], bottom = (*sensor_info)[8];
    if (left < right && top < bottom && right < header->width && bottom < header->height) {
      info.visible_left = left;
      info.visible_top = top;
      info.visible_width = right - left + 1;
      info.visible_height = bottom - top + 1;
    }
  }
  info.bits = header->bits;

  // The filter's first cell at the sensor's corner by the header's layout code: red, green /
  // green, blue and its three shifts.
  static constexpr std::array<std::array<uint8_t, 4>, 4> kPatterns{
      {{0, 1, 1, 2}, {1, 0, 2, 1}, {1, 2, 0, 1}, {2, 1, 1, 0}}};
  // The code is four bits wide and can reach 15, while the table has four rows. Codes above 3 take
  // the last row.
  const auto& sensor = kPatterns[std::min<uint8_t>(header->cfa_layout, 3)];
  // The pattern belongs to the sensor's corner, but info.cfa starts at the visible one. With red,
  // green / green, blue and a visible area starting at column 1, row 0, the first visible row
  // reads green, red. An even offset changes nothing.
  info.cfa =
      shift_cfa(label_second_green(sensor, 2, 2), info.visible_top % 2, info.visible_left % 2);
  {
    FactsQuery q(info.make, info.model, header->width, header->height);
    if (const CameraFacts* row = next_facts_row_with_cfa(q)) {
      // A pattern from the camera facts wins over the header's code and gets the same shift.
      info.cfa = shift_cfa(label_second_green(*row->cfa, 2, 2), info.visible_top % 2,
                           info.visible_left % 2);
    }
  }

  // Levels: the maker note's per-channel black, else a black from the camera facts, else the
  // left masked area measured when decoding; the white by the Canon white rule (the recorded
  // white, the facts, the sample range).
  const bool recorded_black =
      color && std::all_of(color->black.begin(), color->black.end(), [&](uint32_t b) {
        // One channel that is zero or not below the sample range rejects the whole set. At 14 bits
        // the values must lie between 1 and 16383. The limit of 16 keeps the shift defined, since
        // bits comes from a full byte of the file.
        return b != 0 && b < (uint32_t{1} << std::min<uint8_t>(header->bits, 16));
      });
  if (color) {
    info.as_shot_wb = color->as_shot;
    info.wb_presets = color->presets;
    // Stored ahead of the call to camera_facts_levels below, which gets its recorded white levels
    // through info.
    info.canon_levels.white = color->white;
    info.canon_levels.normal_white = color->normal_white;
  }
  FactsQuery black_query(info.make, info.model, header->width, header->height);
  if (recorded_black) {
    // With kind 0 the four words are black levels, one per channel. With kind 1 they are a
    // rectangle to be measured, so the kind and the words have to change together.
    layout.black_kind = 0;
    layout.black_words = color->black;
    info.black = color->black;
  } else if (auto black = next_facts_black_any(black_query)) {
    layout.black_kind = 0;
    layout.black_words.fill(*black);
    info.black.fill(*black);
  } else if (auto masked = iad1_rect(raw->iad1, kIad1LeftBlackAt, header->width, header->height);
             masked && raw->iad1->size() >= kIad1LeftBlackAt + 8 && u16_at(*raw->iad1, 10) == 2) {
    layout.black_kind = 1;
    // The inclusive edges become left, top, width and height, the order that cr3_masked_black
    // expects. Columns 72 to 135 give a width of 64. info.black is not set here, as the level is
    // known only after decoding.
    layout.black_words = {masked->left, masked->top, masked->right - masked->left + 1,
                          masked->bottom - masked->top + 1};
  }
  // The largest sample value: 16383 at 14 bits. A bit count of 0 or above 16 falls back to the
  // full u16 range.
  const uint32_t ceiling =
      header->bits >= 1 && header->bits <= 16 ? (uint32_t{1} << header->bits) - 1 : 65535;
  layout.white = camera_facts_levels(info, ceiling, 0);
  info.white = layout.white;
  info.plan = header->levels == 0 ? DecodePlan::kCr3Lossless : DecodePlan::kCr3Craw;
  info.layout.payload = layout;
  return info;
}

// Returns file ranges for CMT1, CMT2 and CMT4, leaving out the maker note in CMT3. A block that is
// not there gives an empty range and no error.
RawResult<Cr3ExifBlocks> cr3_exif_blocks(ByteView file, const Cr3Limits& limits) {
  if (!is_cr3_file(file)) return raw_fail(RawError::not_raw());
  TREVANOKE_ASSIGN_OR_RETURN(const Cr3Boxes boxes, read_boxes(file, limits));
  const auto range = [](const std::optional<Box>& box) -> std::optional<StripRange> {
    if (!box) return std::nullopt;
    return StripRange{box->content, box->end - box->content};
  };
  return Cr3ExifBlocks{range(boxes.cmt[0]), range(boxes.cmt[1]), range(boxes.cmt[3])};
}

// Averages the masked samples per filter colour. rect is left, top, width and height in sensor
// coordinates, while cfa starts at the visible corner, which is why both visible offsets are
// needed.
RawResult<std::array<uint32_t, 4>> cr3_masked_black(base::PlaneView<const uint16_t> samples,
                                                    const std::array<uint32_t, 4>& rect,
                                                    const CfaLayout& cfa, uint32_t visible_left,
                                                    uint32_t visible_top) {
  const uint64_t width = samples.width();
  const uint64_t count = width * samples.height();
  const uint64_t left = rect[0], top = rect[1], w = rect[2], h = rect[3];
  std::array<uint64_t, 4> sum{}, n{};
  for (uint64_t row = top; row < top + h; ++row) {
    // Tests the end of the row's span against the sample count before anything is read, so a
    // rectangle that leaves the image is an error and not a partial average.
    if (row * width + left + w > count) return corrupt("CR3 black area");
    if (left + w <= width) {
      // Within the row: its samples in turn, the two colours of the row alternating.
      const uint16_t* line = samples.row(row);
      std::array<uint8_t, 2> colours{};
      for (uint64_t parity = 0; parity < 2; ++parity) {
        // The masked area usually lies left of or above the visible one, so these differences can
        // wrap around. Their lowest bit is still right: column 3 with a visible left of 10 gives
        // an odd number, as -7 is. The cap at 3 keeps the colour inside the sums.
        colours[parity] = std::min<uint8_t>(
            cfa_color_at(cfa, (row - visible_top) & 1, (left + parity - visible_left) & 1), 3);
      }
      for (uint64_t column = left; column < left + w; ++column) {
        const uint8_t colour = colours[(column - left) & 1];
        sum[colour] += line[column];
        ++n[colour];
      }
      continue;
    }
    // An area wider than the image runs on into the next row.
    for (uint64_t column = left; column < left + w; ++column) {
      // Counts through the image row by row: at width 100, row 2 and column 105 give index 305,
      // which is row 3, column 5.
      const uint64_t index = row * width + column;
      const uint8_t colour = std::min<uint8_t>(
          cfa_color_at(cfa, (row - visible_top) & 1, (column - visible_left) & 1), 3);
      sum[colour] += samples(index % width, index / width);
      ++n[colour];
    }
  }
  std::array<uint32_t, 4> out{};
  for (std::size_t c = 0; c < 4; ++c) {
    // The division rounds down, so 510, 511 and 513 average to 511. A colour without samples gets
    // 0 and no division by zero.
    out[c] = n[c] == 0 ? 0 : static_cast<uint32_t>(sum[c] / n[c]);
  }
  return out;
}

// Undoes the copying of header fields in parse_cr3. A field added to CrxHeader has to be carried
// in both places, or it reaches the decoder with its default value.
CrxHeader crx_header_of(const Cr3Layout& layout) {
  return CrxHeader{.width = layout.width,
                   .height = layout.height,
                   .tile_width = layout.tile_width,
                   .tile_height = layout.tile_height,
                   .header_size = layout.header_size,
                   .version = layout.version,
                   .bits = layout.bits,
                   .planes = layout.planes,
                   .cfa_layout = layout.cfa_layout,
                   .encoding = layout.encoding,
                   .levels = layout.levels};
}

// Works from the layout without walking the boxes again. The data range is checked here for the
// first time, so a file cut off in its media data can be parsed and fails at this point.
RawResult<RawImage> decode_cr3(ByteView file, const RawInfo& info, const Cr3Layout& layout,
                               const CancelFlag* cancel) {
  TREVANOKE_ASSIGN_OR_RETURN(const ByteView data,
                             slice_checked(file, layout.offset, layout.length));
  TREVANOKE_ASSIGN_OR_RETURN(const CrxImage crx, open_crx(data, crx_header_of(layout)));
  RawImage image;
  image.width = layout.width;
  image.height = layout.height;
  // The tiles' planes write every sample: the image's pages are first touched as rows arrive.
  auto samples = allocate_unset_samples(layout.width, layout.height);
  if (!samples) return too_large("CRX buffer");
  image.samples = std::move(*samples);
  // Has to come before the black level, which may be measured from the decoded samples.
  TREVANOKE_TRY(crx_decode(crx, data, image.samples.view(), cancel));

  // Known levels are copied. Kind 1 measures the rectangle, which needs a colour filter to sort
  // the samples, and without one image.black keeps its initial value.
  if (layout.black_kind != 1) {
    image.black = layout.black_words;
  } else if (info.cfa) {
    TREVANOKE_ASSIGN_OR_RETURN(
        image.black, cr3_masked_black(image.samples.const_view(), layout.black_words, *info.cfa,
                                      info.visible_left, info.visible_top));
  }
  image.white = layout.white;
  return image;
}

namespace {

bool probe(const ContainerInput& input) {
  return is_cr3_file(input.file);
}

RawResult<RawInfo> parse(const ContainerInput& input) {
  return parse_cr3(input.file);
}

}  // namespace

// A const object at namespace scope would be local to this source without extern. constinit has it
// initialized at compile time, so code that runs during start-up can already use it.
extern constinit const RawContainer kCr3Container{kFamily, false, probe, parse};

}  // namespace trevanoke::raw

// The EXIF containers, the EXIF walk and the EXIF facts: structural rules on small hand-made
// blocks, and the facts compared with exiftool on real files and on files Debian's encoders made
// with metadata exiftool wrote.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/decode/lens/tests/tiff_fixture.h"
#include "trevanoke/interop/exif_container.h"
#include "trevanoke/interop/exif_facts.h"
#include "trevanoke/interop/isobmff_items.h"
#include "trevanoke/interop/tests/exif_test_support.h"

namespace trevanoke::interop {
namespace {

using decode::lens::testing::Entry;
using decode::lens::testing::TiffWriter;
using namespace testing;

// A TIFF block: IFD0 at 8 with the given entries, then an Exif IFD and a GPS IFD when given
// (their pointers added to IFD0).
std::vector<uint8_t> tiff_block(const TiffWriter& w, std::vector<Entry> ifd0,
                                std::optional<std::vector<Entry>> exif = std::nullopt,
                                std::optional<std::vector<Entry>> gps = std::nullopt) {
  // IFD0's size has to be known before its pointers can hold real offsets, so a probe copy with
  // placeholder pointers is measured first. Both placeholders use the same tag, which does no harm
  // because only their number and size matter here.
  const std::size_t pointers = (exif ? 1 : 0) + (gps ? 1 : 0);
  std::vector<Entry> probe = ifd0;
  for (std::size_t i = 0; i < pointers; ++i) probe.push_back(w.longs(34665, {0}));
  std::size_t next = 8 + TiffWriter::ifd_size(probe);
  // The Exif IFD follows IFD0 directly and the GPS IFD follows whatever came before it, so `next`
  // moves on only when there is an Exif IFD. The appends below must keep this same order, or the
  // pointers would lead into the wrong directory.
  if (exif) {
    ifd0.push_back(w.longs(34665, {uint32_t(next)}));
    next += TiffWriter::ifd_size(*exif);
  }
  if (gps) ifd0.push_back(w.longs(34853, {uint32_t(next)}));
  std::vector<uint8_t> out = w.header();
  w.append_ifd(out, ifd0);
  if (exif) w.append_ifd(out, *exif);
  if (gps) w.append_ifd(out, *gps);
  return out;
}

// `parts` alternates numerator and denominator, so the count is half its length: {48, 1, 51, 1, 0,
// 1} makes three rationals. An odd number of words would lose its last half from the count.
// Passing another `type` relabels the same words, for example as signed rationals.
Entry rational(const TiffWriter& w, uint16_t tag, std::vector<uint32_t> parts,
               uint16_t type = tiff::kTypeRational) {
  return {tag, type, uint32_t(parts.size() / 2), w.words(parts)};
}

// Opens the bytes as a container and walks its EXIF in one step. An empty result has two causes
// that a caller cannot tell apart: no container was recognised, or the walk found nothing that
// counts.
std::optional<ExifEntries> walk_bytes(const std::vector<uint8_t>& file,
                                      Ifd0Filter filter = Ifd0Filter::kDescriptive) {
  auto container = open_metadata_container(view(file));
  if (!container) return std::nullopt;
  return read_exif_walk(*container, filter);
}

// Keeps the list's order, so a comparison with the result checks the order of the entries as well
// as which ones were kept.
std::vector<uint16_t> tags(const std::vector<ExifEntry>& list) {
  std::vector<uint16_t> out;
  for (const auto& e : list) out.push_back(e.tag);
  return out;
}

// Each number has to be swapped by the width of its type: a rational as two separate 32-bit words,
// a SHORT as 16 bits, and text not at all.
TEST(ExifWalk, BigEndianValuesComeBackLittleEndian) {
  TiffWriter be(false);
  const auto file = tiff_block(
      be, {be.ascii(271, "Acme")},
      std::vector<Entry>{rational(be, 33434, {1, 2}), be.shorts(34855, {400}),
                         be.sshorts(37380, {-3}), be.ascii(36867, "2023:07:14 18:03:09")});
  auto lists = walk_bytes(file);
  ASSERT_TRUE(lists);
  // The entries are indexed below by ascending tag, not in the order they were given above: the
  // text of 36867 is at index 2 and the signed 37380 at index 3.
  ASSERT_EQ(lists->exif_entries.size(), 4u);
  EXPECT_EQ(lists->exif_entries[0].value, (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}));
  // 400 is 0x0190, so its low byte 0x90 comes first. In the same way -3 is 0xFFFD as 16 bits and
  // becomes FD FF.
  EXPECT_EQ(lists->exif_entries[1].value, (std::vector<uint8_t>{0x90, 0x01}));
  EXPECT_EQ(lists->exif_entries[3].value, (std::vector<uint8_t>{0xFD, 0xFF}));
  // Text is kept byte for byte.
  EXPECT_EQ(*tiff::read_tiff_ascii_entry(lists->exif_entries[2]), "2023:07:14 18:03:09");
  EXPECT_EQ(*tiff::read_tiff_ascii_entry(lists->ifd0_entries[0]), "Acme");
}

// One block holds both wanted and unwanted tags in each directory, and the expected lists name
// exactly the survivors. Two pairs mark the edges of a range: 0xBFFF stays while 0xC000 goes in
// the Exif IFD, and 31 stays while 32 goes in the GPS IFD.
TEST(ExifWalk, FiltersKeepTheirTagsOnly) {
  TiffWriter w;
  const std::vector<uint8_t> blob(5000, 7);
  const auto file = tiff_block(
      w,
      {w.ascii(270, "desc"), w.ascii(271, "Make"), w.ascii(272, "Model"), w.shorts(274, {6}),
       w.ascii(306, "2020:01:01 00:00:00"), w.ascii(315, "Artist"), w.ascii(33432, "(c)"),
       w.ascii(305, "Software")},
      std::vector<Entry>{w.undefined(37500, {1, 2, 3, 4, 5}), w.shorts(40962, {100}),
                         w.shorts(40963, {100}), w.longs(40965, {0}), w.undefined(37510, blob),
                         w.shorts(274, {8}), w.ascii(42036, "Lens"), w.shorts(0xC000, {1}),
                         w.shorts(0xBFFF, {1})},
      std::vector<Entry>{w.ascii(1, "N"), w.shorts(31, {1}), w.shorts(32, {1})});
  auto descriptive = walk_bytes(file);
  ASSERT_TRUE(descriptive);
  EXPECT_EQ(tags(descriptive->ifd0_entries), (std::vector<uint16_t>{270, 271, 272, 315, 33432}));
  EXPECT_EQ(tags(descriptive->exif_entries), (std::vector<uint16_t>{274, 42036, 0xBFFF}));
  EXPECT_EQ(tags(descriptive->gps_entries), (std::vector<uint16_t>{1, 31}));
  // The filter changes only what is kept of IFD0. Tags 306 and 274 are absent from the descriptive
  // list above and appear only when their own filter asks for them.
  EXPECT_EQ(tags(walk_bytes(file, Ifd0Filter::kMakeAndModel)->ifd0_entries),
            (std::vector<uint16_t>{271, 272}));
  EXPECT_EQ(tags(walk_bytes(file, Ifd0Filter::kDateTime)->ifd0_entries),
            (std::vector<uint16_t>{306}));
  EXPECT_EQ(tags(walk_bytes(file, Ifd0Filter::kOrientation)->ifd0_entries),
            (std::vector<uint16_t>{274}));
  // Orientation comes from IFD0 before the Exif IFD.
  EXPECT_EQ(exif_orientation(*walk_bytes(file, Ifd0Filter::kOrientation)), 6);
  // The descriptive filter has dropped IFD0's value 6, so the lookup reaches the Exif IFD's own
  // tag 274 and gives 8.
  EXPECT_EQ(exif_orientation(*descriptive), 8);
}

TEST(ExifWalk, DirectoryCountsAndRepeatsAndEmptyResults) {
  TiffWriter w;
  // A repeated tag: the later entry in the file wins.
  {
    // The directory is written by hand, field by field: a count of 2, then for each entry the tag,
    // type 2 for ASCII, a count of 4 and the value.
    std::vector<uint8_t> file = w.header();
    std::vector<uint8_t> ifd = w.words(std::vector<uint16_t>{2});
    for (const char* text : {"One", "Two"}) {
      append(ifd, w.words(std::vector<uint16_t>{271, 2}));
      append(ifd, w.words(std::vector<uint32_t>{4}));
      // Four bytes take in the terminating zero. "One" and "Two" therefore fill the entry's value
      // field exactly, and no offset to a separate value is needed.
      append(ifd, std::vector<uint8_t>(text, text + 4));
    }
    append(file, ifd);
    // The offset of the next directory; zero means there is none.
    append(file, std::vector<uint8_t>(4, 0));
    auto lists = walk_bytes(file);
    ASSERT_TRUE(lists);
    EXPECT_EQ(*tiff::read_tiff_ascii_entry(lists->ifd0_entries.at(0)), "Two");
  }
  // IFD0 with 0 or 1001 entries: none; an Exif IFD with 1001 only empties its list.
  for (uint16_t count : {0, 1001}) {
    std::vector<uint8_t> file = w.header();
    append(file, w.words(std::vector<uint16_t>{count}));
    // The file is as long as the count claims, with 12 bytes for each entry and 4 for the
    // next-directory offset, so a table that runs out of bytes is not what gives none.
    append(file, std::vector<uint8_t>(12u * count + 4, 0));
    EXPECT_FALSE(walk_bytes(file)) << count;
  }
  {
    std::vector<uint8_t> file =
        tiff_block(w, {w.ascii(271, "Acme")}, std::vector<Entry>{w.shorts(34855, {100})});
    // Overwrite the Exif IFD's count (it follows IFD0) with 1001.
    const std::size_t exif_at =
        8 + TiffWriter::ifd_size({w.ascii(271, "Acme"), w.longs(34665, {0})});
    // 1001 is 0x03E9, stored low byte first (E9 03) because the writer's default order here is
    // little-endian.
    file[exif_at] = 1001 & 0xFF;
    file[exif_at + 1] = 1001 >> 8;
    // Adds room for 1001 entries of 12 bytes, so the oversized directory still lies within the
    // file and its count is what rules it out.
    file.resize(file.size() + 1001 * 12);
    auto lists = walk_bytes(file);
    ASSERT_TRUE(lists);
    EXPECT_TRUE(lists->exif_entries.empty());
    // IFD0 keeps its Make: a refused Exif IFD must not take the rest of the result with it.
    EXPECT_EQ(lists->ifd0_entries.size(), 1u);
  }
  // GPS entries alone do not count.
  EXPECT_FALSE(walk_bytes(
      tiff_block(w, {w.shorts(256, {16})}, std::nullopt, std::vector<Entry>{w.ascii(1, "N")})));
  // Files of 0 and 1 byte, and a short file that is no TIFF.
  for (const std::vector<uint8_t>& tiny : {std::vector<uint8_t>{}, std::vector<uint8_t>{0xFF},
                                           std::vector<uint8_t>{'I', 'I', 42, 0, 8}}) {
    // The five-byte file starts like a little-endian TIFF, with its byte-order mark and 42, but
    // ends after the first byte of the four-byte IFD0 offset. It has to fail on opening, before
    // any walk.
    EXPECT_FALSE(open_metadata_container(view(tiny)));
  }
}

// A JPEG stream with these segments before its end.
std::vector<uint8_t> jpeg(std::initializer_list<std::vector<uint8_t>> segments) {
  // Only the start and end markers are added here, so each segment has to bring its own marker and
  // length. There is no image data: a reader that passes all the segments meets the end marker at
  // once.
  std::vector<uint8_t> out{0xFF, 0xD8};
  for (const auto& s : segments) append(out, s);
  append(out, std::vector<uint8_t>{0xFF, 0xD9});
  return out;
}

// Offsets inside the TIFF block count from the block's own first byte, after the six bytes of
// "Exif\0\0", so a reader has to step over that prefix before it follows them.
std::vector<uint8_t> exif_app1(const std::vector<uint8_t>& tiff) {
  std::vector<uint8_t> payload{'E', 'x', 'i', 'f', 0, 0};
  append(payload, tiff);
  return jpeg_segment(0xE1, payload);
}

// The shortcut of the container tests: from file bytes to the Make text. It is empty when the
// bytes are no known container or hold no EXIF that counts.
std::optional<std::string> make_of(const std::vector<uint8_t>& file) {
  auto lists = walk_bytes(file);
  if (!lists) return std::nullopt;
  return exif_make_text(*lists).first;
}

TEST(ExifContainers, FindTheExifOfEachContainer) {
  TiffWriter w;
  const auto tiff = tiff_block(w, {w.ascii(271, "Acme")});
  // This segment shares the marker 0xE1 with Exif and differs only in how its payload starts. The
  // search must look at the payload and go on to the next segment, not stop at the first 0xE1.
  std::vector<uint8_t> xmp_app1{'h', 't', 't', 'p', ':', '/', '/', 0};
  const auto with_xmp_first = jpeg({jpeg_segment(0xE1, xmp_app1), exif_app1(tiff)});
  EXPECT_EQ(make_of(with_xmp_first), "Acme");
  // An Exif segment too short to hold its header ends the search, even before a good one.
  EXPECT_FALSE(make_of(concat({{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x06, 'E', 'x', 'i', 'f', 0, 0},
                               exif_app1(tiff),
                               {0xFF, 0xD9}})));
  // An Exif segment after the first 64 KiB is not searched for.
  std::vector<uint8_t> filler(65000, 0);
  // A filler segment takes 65004 bytes with its marker and length. Two of them put the Exif
  // segment at 2 + 2 * 65004 = 130010, past 65536, and one puts it at 65006, where the whole
  // segment still ends below the limit.
  EXPECT_FALSE(
      make_of(jpeg({jpeg_segment(0xE2, filler), jpeg_segment(0xE2, filler), exif_app1(tiff)})));
  EXPECT_EQ(make_of(jpeg({jpeg_segment(0xE2, filler), exif_app1(tiff)})), "Acme");

  // RAF: the JPEG whose offset and length the header holds at 84 and 88.
  std::vector<uint8_t> raf(100, 0);
  std::memcpy(raf.data(), "FUJIFILMCCD-RAW ", 16);
  const auto raf_jpeg = jpeg({exif_app1(tiff)});
  // Both numbers are big-endian. The offset is taken while `raf` is still the bare 100-byte
  // header, so it is 100, which is where the JPEG lands once it is appended below.
  const auto at = be32(uint32_t(raf.size())), length = be32(uint32_t(raf_jpeg.size()));
  std::copy(at.begin(), at.end(), raf.begin() + 84);
  std::copy(length.begin(), length.end(), raf.begin() + 88);
  // 91 bytes end one short of the length field, which occupies bytes 88 to 91. A header cut there
  // gives no EXIF.
  EXPECT_FALSE(make_of(std::vector<uint8_t>(raf.begin(), raf.begin() + 91)));
  append(raf, raf_jpeg);
  EXPECT_EQ(make_of(raf), "Acme");

  // PNG: with or without the "Exif\0\0" prefix; after IEND or past the end of the file: none.
  const auto png_chunk = [](std::string_view type, const std::vector<uint8_t>& data) {
    // The length counts the data alone, not the four bytes of the type or the four of the CRC.
    std::vector<uint8_t> out = be32(uint32_t(data.size()));
    append(out, type);
    append(out, data);
    append(out, std::vector<uint8_t>(4, 0));  // the CRC is not checked
    return out;
  };
  const std::vector<uint8_t> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> prefixed{'E', 'x', 'i', 'f', 0, 0};
  append(prefixed, tiff);
  EXPECT_EQ(make_of(concat({signature, png_chunk("IHDR", std::vector<uint8_t>(13)),
                            png_chunk("eXIf", tiff), png_chunk("IEND", {})})),
            "Acme");
  // There is no IHDR here, so the search does not depend on one coming first.
  EXPECT_EQ(make_of(concat({signature, png_chunk("eXIf", prefixed), png_chunk("IEND", {})})),
            "Acme");
  // The eXIf chunk is whole and identical to the one found above; only the IEND before it keeps it
  // from being read.
  EXPECT_FALSE(make_of(concat({signature, png_chunk("IEND", {}), png_chunk("eXIf", tiff)})));
  auto cut = concat({signature, png_chunk("eXIf", tiff)});
  // Ten bytes remove the 4-byte CRC and the last 6 bytes of the data, so the chunk's stated length
  // reaches past the end of the file.
  cut.resize(cut.size() - 10);
  EXPECT_FALSE(make_of(cut));

  // WebP: an EXIF chunk of 7 bytes is refused.
  const auto webp = [](const std::vector<uint8_t>& exif) {
    std::vector<uint8_t> chunks;
    append(chunks, std::string_view("WEBP"));
    append(chunks, std::string_view("VP8X"));
    append(chunks, le32(10));
    append(chunks, std::vector<uint8_t>(10, 0));
    append(chunks, std::string_view("EXIF"));
    append(chunks, le32(uint32_t(exif.size())));
    append(chunks, exif);
    // RIFF chunks start on even offsets. The padding byte after an odd payload is left out of the
    // chunk's own length but counted in the RIFF size written below.
    if (exif.size() % 2) chunks.push_back(0);
    std::vector<uint8_t> out{'R', 'I', 'F', 'F'};
    append(out, le32(uint32_t(chunks.size())));
    append(out, chunks);
    return out;
  };
  EXPECT_EQ(make_of(webp(tiff)), "Acme");
  EXPECT_EQ(make_of(webp(prefixed)), "Acme");
  // Seven bytes are one short of a TIFF header, which takes eight. The padding byte that follows
  // them must not be taken as the eighth.
  EXPECT_FALSE(make_of(webp(std::vector<uint8_t>(tiff.begin(), tiff.begin() + 7))));

  // ISO base media: an ftyp whose only HEIF brand lies beyond its first 64 bytes is no HEIF
  // file, and falls through to the TIFF test.
  std::vector<uint8_t> brands{'x', 'x', 'x', 'x', 0, 0, 0, 0};
  // The box header, major brand and version take 16 bytes and the thirteen fillers 52, so "mif1"
  // starts at byte 68, outside the first 64.
  for (int i = 0; i < 13; ++i) append(brands, std::string_view("zzzz"));
  append(brands, std::string_view("mif1"));
  const auto late = box("ftyp", brands);
  EXPECT_FALSE(has_heif_brand(view(late)));
  EXPECT_TRUE(
      has_heif_brand(view(box("ftyp", {'x', 'x', 'x', 'x', 0, 0, 0, 0, 'm', 'i', 'f', '1'}))));
  // The major brand is enough on its own: this box lists no compatible brands, while the one above
  // has an unknown major brand and matches through its list.
  EXPECT_TRUE(has_heif_brand(view(box("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0}))));
  EXPECT_FALSE(make_of(late));
}

// A JPEG XL container whose EXIF payload sits Brotli-compressed in a "brob" box.
std::vector<uint8_t> jxl_with_brob_exif(const std::vector<uint8_t>& payload) {
  // The buffer starts at the encoder's upper bound. `packed_size` goes in as that capacity and
  // comes back as the number of bytes written, so the buffer must be cut to it afterwards or
  // unused zeros would follow the stream inside the box.
  std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(payload.size()));
  std::size_t packed_size = packed.size();
  EXPECT_TRUE(BrotliEncoderCompress(1, 16, BROTLI_MODE_GENERIC, payload.size(), payload.data(),
                                    &packed_size, packed.data()));
  packed.resize(packed_size);
  const std::vector<uint8_t> signature{0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  // A "brob" box starts with the type of the box it replaces, uncompressed, and the Brotli stream
  // follows. A reader can therefore see that it holds EXIF without inflating it.
  std::vector<uint8_t> brob{'E', 'x', 'i', 'f'};
  append(brob, packed);
  // The last box is a stub codestream of two bytes, which makes it 10 bytes long. The
  // damaged-stream test below counts back from the end of the file and relies on this length.
  return concat({signature, box("ftyp", {'j', 'x', 'l', ' ', 0, 0, 0, 0, 'j', 'x', 'l', ' '}),
                 box("brob", brob), box("jxlc", {0xFF, 0x0A})});
}

TEST(ExifContainers, BrotliBoxesAreInflatedUpTo16MiB) {
  TiffWriter w;
  // The payload opens with a four-byte offset to the TIFF header, counted from the end of that
  // field; 0 means the header follows at once.
  std::vector<uint8_t> payload = be32(0);
  append(payload, tiff_block(w, {w.ascii(271, "Brotli")}));
  EXPECT_EQ(make_of(jxl_with_brob_exif(payload)), "Brotli");
  // Padded past 16 MiB once decompressed: refused, though its compressed form is tiny.
  payload.resize(16 * 1024 * 1024 + 1);
  // The payload is now one byte longer than 16 MiB, counting its four-byte offset. Its first bytes
  // are still the block that was read above, so its size alone makes the difference.
  const auto bomb = jxl_with_brob_exif(payload);
  // Shows that the box itself is small, so a bound on compressed size could not explain the
  // refusal; the limit has to apply to the inflated bytes.
  EXPECT_LT(bomb.size(), 100'000u);
  EXPECT_FALSE(make_of(bomb));
  // A damaged stream gives none.
  auto damaged = jxl_with_brob_exif(std::vector<uint8_t>(payload.begin(), payload.begin() + 64));
  // The 64 bytes still hold the offset and the whole TIFF block, so an intact stream would give
  // the Make. The stub box after the stream takes the last 10 bytes, which makes this the
  // second-last byte of the Brotli stream.
  damaged[damaged.size() - 12] ^= 0x5A;
  EXPECT_FALSE(make_of(damaged));
}

// An Exif item starts with a four-byte big-endian offset, and the opener has to work out from it
// where the TIFF header lies. Everything it reports afterwards is relative to that header.
TEST(ExifContainers, ExifItemPayloads) {
  TiffWriter w;
  const auto tiff = tiff_block(w, {w.ascii(271, "Acme")});
  // A 4-byte offset to the TIFF header, with or without "Exif\0\0" before it.
  for (const bool with_id : {false, true}) {
    // Without the id, the offset of 2 skips two stray bytes. With it, the offset is 0 although the
    // six bytes of "Exif\0\0" still stand before the header, so the opener has to step over them
    // itself.
    std::vector<uint8_t> payload = be32(with_id ? 0 : 2);
    if (with_id) {
      // The explicit length of 6 is needed because the text contains zero bytes; built from the
      // literal alone, the view would end after "Exif".
      append(payload, std::string_view("Exif\0\0", 6));
    } else {
      append(payload, std::vector<uint8_t>{0xAA, 0xBB});
    }
    append(payload, tiff);
    auto container = open_exif_item_tiff(payload);
    ASSERT_TRUE(container) << with_id;
    EXPECT_EQ(container->form, MetadataContainer::Form::kBuffer);
    // The base counts from the start of the payload: 4 + 6 = 10 with the id, 4 + 2 = 6 without it.
    EXPECT_EQ(container->base_offset(), 4u + (with_id ? 6 : 2));
    // The limit counts from the TIFF header to the end of the payload, so neither the offset field
    // nor what precedes the header is part of it.
    EXPECT_EQ(*container->limit(), tiff.size());
    EXPECT_EQ(exif_make_text(*read_exif_walk(*container, Ifd0Filter::kMakeAndModel)).first, "Acme");
  }
  // Three bytes cannot hold the offset field, and an offset of 100 leads past the end of this
  // small payload. Both are refused on opening.
  EXPECT_FALSE(open_exif_item_tiff({0, 0, 0}));
  EXPECT_FALSE(open_exif_item_tiff(concat({be32(100), tiff})));
}

TEST(ExifDecodeBlocks, MainBlockAndSeparateExifAndGpsBlocks) {
  TiffWriter w;
  const auto main = tiff_block(w, {w.ascii(271, "Canon"), w.ascii(272, "EOS")},
                               std::vector<Entry>{w.shorts(34855, {100})});
  // In a separate block the Exif tags sit in the block's first directory, with no pointer to an
  // Exif IFD. The GPS block below is laid out the same way, so each block's role comes from the
  // argument it is passed as.
  const auto exif = tiff_block(w, {w.shorts(34855, {800}), w.undefined(37500, {1, 2, 3, 4, 5})});
  const auto gps = tiff_block(w, {w.ascii(1, "N"), rational(w, 2, {10, 1, 0, 1, 0, 1}),
                                  w.ascii(3, "E"), rational(w, 4, {20, 1, 30, 1, 0, 1})});
  auto lists = read_photo_exif_for_decode(view(main), view(exif), view(gps));
  ASSERT_TRUE(lists);
  EXPECT_EQ(exif_make_text(*lists).first, "Canon");
  // The separate block wins over the Exif IFD inside the main block: 800 is kept, not 100, and the
  // tag appears once. Tag 37500 is filtered out here just as in a walk over a file.
  EXPECT_EQ(tags(lists->exif_entries), (std::vector<uint16_t>{34855}));
  EXPECT_EQ(exif_entry_number(lists->exif_entries[0]), 800);
  // 20 degrees and 30 minutes make 20.5. There is no altitude entry, so that field stays empty.
  EXPECT_EQ(read_exif_gps_position(*lists), (GpsPosition{10, 20.5, std::nullopt}));
  // Only a GPS block: nothing to show.
  EXPECT_FALSE(read_photo_exif_for_decode(std::nullopt, std::nullopt, view(gps)));
  // A main block that is no TIFF is ignored; the Exif block still counts.
  const std::vector<uint8_t> junk(32, 0x55);
  // Bytes of 0x55 hold no byte-order mark, so the main block cannot be read as TIFF at all.
  auto only_exif = read_photo_exif_for_decode(view(junk), view(exif), std::nullopt);
  ASSERT_TRUE(only_exif);
  EXPECT_TRUE(only_exif->ifd0_entries.empty());
  // A value outside its block drops that entry only.
  const auto far = tiff_block(w, {w.shorts(34855, {200}), w.ascii(36867, "2023:01:01 00:00:00")});
  auto cut = far;
  // The date's 20 bytes do not fit into an entry's four value bytes, so they lie at the end of the
  // block and the cut runs through them. The SHORT 200 is stored inside its entry and survives.
  cut.resize(cut.size() - 3);
  auto partial = read_photo_exif_for_decode(std::nullopt, view(cut), std::nullopt);
  ASSERT_TRUE(partial);
  EXPECT_EQ(tags(partial->exif_entries), (std::vector<uint16_t>{34855}));
}

// ---------------------------------------------------------------------------------------------
// Facts on entry lists.

ExifEntry ascii_entry(uint16_t tag, std::string_view text) {
  return tiff::tiff_ascii_entry(tag, text);
}
// Builds the entry as a walk would deliver it, with the value already in little-endian bytes. The
// facts tests can therefore use short lists without a file, a container or a filter.
ExifEntry short_entry(uint16_t tag, uint16_t v) {
  return ExifEntry{{uint8_t(v), uint8_t(v >> 8)}, 1, tag, tiff::kTypeShort};
}
ExifEntry long_entry(uint16_t tag, uint32_t v) {
  return ExifEntry{le32(v), 1, tag, tiff::kTypeLong};
}
ExifEntry rational_entry(uint16_t tag, std::vector<uint32_t> parts,
                         uint16_t type = tiff::kTypeRational) {
  std::vector<uint8_t> bytes;
  for (uint32_t p : parts) append(bytes, le32(p));
  return ExifEntry{bytes, uint32_t(parts.size() / 2), tag, type};
}

TEST(ExifFacts, CameraNameFromMakeAndModel) {
  // An empty `make` or `model` means that the tag is left out of the list, not that it is present
  // with empty text.
  struct Case {
    std::string make, model;
    std::optional<std::string> camera;
  };
  // The make is dropped when the model starts with the same first word: "Acme Optical" and "Acme
  // X100" give "Acme X100". The match is case-sensitive, so "acme" is put in front of "Acme X100".
  // A model of spaces counts as none.
  const Case cases[] = {
      {"Acme Optical", "Acme X100", "Acme X100"},
      {"Acme", "X100", "Acme X100"},
      {"acme", "Acme X100", "acme Acme X100"},
      {"Acme", "   ", "Acme"},
      {"", "X100", "X100"},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    ExifEntries e;
    if (!c.make.empty()) e.ifd0_entries.push_back(ascii_entry(271, c.make));
    if (!c.model.empty()) e.ifd0_entries.push_back(ascii_entry(272, c.model));
    auto facts = raster_exposure_facts(e);
    // With neither tag there are no facts at all, which is compared as an empty camera name.
    EXPECT_EQ(facts ? facts->camera : std::nullopt, c.camera) << c.make << "|" << c.model;
  }
}

TEST(ExifFacts, ExposureSettingsAndTheirFallbacks) {
  ExifEntries e;
  // A zero exposure time or f-number counts as missing, so the logarithmic (APEX) values take
  // over: 7 gives 2^-7 = 1/128 s and 4 gives 2^(4/2) = f/4. The focal length has no such fallback
  // here and stays empty.
  e.exif_entries = {rational_entry(33434, {0, 1}), rational_entry(33437, {0, 10}),
                    rational_entry(37377, {7, 1}, tiff::kTypeSRational),
                    rational_entry(37378, {4, 1}), rational_entry(37386, {0, 1})};
  auto facts = raster_exposure_facts(e);
  ASSERT_TRUE(facts);
  // Exact comparison works for these two because both results are powers of two, which a double
  // holds without rounding.
  EXPECT_EQ(facts->f_number, 4.0);
  EXPECT_EQ(facts->exposure_time, 1.0 / 128);
  EXPECT_FALSE(facts->focal_length);
  // The lookup rule: IFD0 first, and the first entry decides even when it has the wrong type.
  ExifEntries wrong;
  wrong.ifd0_entries = {ascii_entry(37386, "50")};
  wrong.exif_entries = {rational_entry(37386, {50, 1})};
  // The text entry in IFD0 hides the usable 50/1 in the Exif list. Nothing else is present, so the
  // whole result is empty, not just the focal length.
  EXPECT_FALSE(raster_exposure_facts(wrong));

  struct IsoCase {
    std::vector<ExifEntry> entries;
    std::optional<double> iso;
  };
  // 65535 is the largest SHORT, so it sends the lookup to the wider tags. With 34864 at 2 it needs
  // 34866; if only 34867 is there, 65535 stands. The value 9 selects no tag of its own, and 34867
  // is then taken before 34865. A lone 34866 is used as it is, and zero counts as no ISO.
  const IsoCase iso_cases[] = {
      {{short_entry(34855, 400)}, 400},
      {{short_entry(34855, 65535), short_entry(34864, 2), long_entry(34866, 102400)}, 102400},
      {{short_entry(34855, 65535)}, 65535},
      {{short_entry(34855, 65535), short_entry(34864, 2), long_entry(34867, 51200)}, 65535},
      {{short_entry(34864, 9), long_entry(34867, 3200), long_entry(34865, 1600)}, 3200},
      {{short_entry(34864, 1), long_entry(34865, 1600)}, 1600},
      {{long_entry(34866, 640)}, 640},
      {{short_entry(34855, 0)}, std::nullopt},
  };
  for (const IsoCase& c : iso_cases) {
    ExifEntries lists;
    lists.exif_entries = c.entries;
    auto f = raster_exposure_facts(lists);
    EXPECT_EQ(f ? f->iso : std::nullopt, c.iso) << c.entries.size();
  }
}

TEST(ExifFacts, DateTimes) {
  struct Case {
    std::string date;
    std::optional<std::string> sub;
    std::optional<std::string> out;
  };
  // Sub-seconds are a decimal fraction: "5" is padded to .500, "123456" is cut to .123 and
  // non-digits give .000. Outer spaces go, dashes and a T are accepted, and a zone is dropped
  // without shifting the time. Fields are not range-checked, so month 13 passes, but an all-zero
  // date, missing seconds or slashes give none.
  const Case cases[] = {
      {"2023:07:14 18:03:09", "5", "2023-07-14T18:03:09.500"},
      {"2023:07:14 18:03:09", "123456", "2023-07-14T18:03:09.123"},
      {"2023:07:14 18:03:09", "abc", "2023-07-14T18:03:09.000"},
      {"2023:07:14 18:03:09", std::nullopt, "2023-07-14T18:03:09.000"},
      {"  2023-07-14T18:03:09+02:00 ", " 42 ", "2023-07-14T18:03:09.420"},
      {"2023:13:00 25:61:61", "", "2023-13-00T25:61:61.000"},
      {"0000:00:00 00:00:00", "", std::nullopt},
      {"2023:07:14 18:03", "", std::nullopt},
      {"2023/07/14 18:03:09", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_exif_datetime(c.date, c.sub), c.out) << c.date;
  }
  // DateTimeOriginal that does not parse falls back to DateTimeDigitized, then DateTime.
  ExifEntries e;
  e.ifd0_entries = {ascii_entry(306, "2021:01:01 10:00:00")};
  e.exif_entries = {ascii_entry(36867, "    :  :     :  :  "), ascii_entry(36868, "bad"),
                    ascii_entry(37520, "7")};
  // Only IFD0's date parses here, and the "7" of tag 37520 belongs to it: .700.
  EXPECT_EQ(exif_capture_time(e), "2021-01-01T10:00:00.700");
  e.exif_entries.push_back(
      ascii_entry(36868, "2022:02:02 11:00:00"));  // a later repeat is not seen
  e.exif_entries[1] = ascii_entry(36868, "2022:02:02 11:00:00");
  // Each date has its own sub-second tag. The time now comes from 36868, so 37522 applies and
  // gives .250; taking 37520, which is still in the list, would give .700.
  e.exif_entries.push_back(ascii_entry(37522, "25"));
  EXPECT_EQ(exif_capture_time(e), "2022-02-02T11:00:00.250");
}

TEST(ExifFacts, GpsPositions) {
  const auto lat = [](std::vector<uint32_t> dms, uint16_t type = tiff::kTypeRational) {
    return rational_entry(2, dms, type);
  };
  // Fractions may sit in the seconds: 4020/1000 is 4.02 seconds, the same value that `paris_lon`
  // uses below.
  const auto lon = rational_entry(4, {2, 1, 17, 1, 4020, 1000});
  struct Case {
    const char* name;
    std::vector<ExifEntry> gps;
    std::optional<GpsPosition> out;
  };
  const double paris_lon = 2 + 17.0 / 60 + 4.02 / 3600;
  // A reference must be a single letter in either case, and S and W negate. A coordinate needs
  // exactly three unsigned rationals with non-zero denominators. The limit of 90 applies to the
  // sum: 90° 0' 1" is refused while 89° 59' 59.9" passes. Zero latitude with zero longitude counts
  // as no position, even when there is an altitude.
  const Case cases[] = {
      {"north",
       {ascii_entry(1, "N"), lat({48, 1, 51, 1, 0, 1}), ascii_entry(3, "E"), lon},
       GpsPosition{48 + 51.0 / 60, paris_lon, std::nullopt}},
      {"lower-case ref",
       {ascii_entry(1, "s"), lat({48, 1, 0, 1, 0, 1}), ascii_entry(3, "w"), lon},
       GpsPosition{-48, -paris_lon, std::nullopt}},
      {"word ref",
       {ascii_entry(1, "North"), lat({48, 1, 0, 1, 0, 1}), ascii_entry(3, "E"), lon},
       std::nullopt},
      {"91 degrees",
       {ascii_entry(1, "N"), lat({91, 1, 0, 1, 0, 1}), ascii_entry(3, "E"), lon},
       std::nullopt},
      {"90 0 1",
       {ascii_entry(1, "N"), lat({90, 1, 0, 1, 1, 1}), ascii_entry(3, "E"), lon},
       std::nullopt},
      {"89 59 59.9",
       {ascii_entry(1, "N"), lat({89, 1, 59, 1, 599, 10}), ascii_entry(3, "E"), lon},
       GpsPosition{89 + 59.0 / 60 + 59.9 / 3600, paris_lon, std::nullopt}},
      {"srational",
       {ascii_entry(1, "N"), lat({48, 1, 0, 1, 0, 1}, tiff::kTypeSRational), ascii_entry(3, "E"),
        lon},
       std::nullopt},
      {"two values",
       {ascii_entry(1, "N"), lat({48, 1, 0, 1}), ascii_entry(3, "E"), lon},
       std::nullopt},
      {"zero denominator",
       {ascii_entry(1, "N"), lat({48, 0, 0, 1, 0, 1}), ascii_entry(3, "E"), lon},
       std::nullopt},
      {"zero zero",
       {ascii_entry(1, "N"), lat({0, 1, 0, 1, 0, 1}), ascii_entry(3, "E"),
        rational_entry(4, {0, 1, 0, 1, 0, 1}), rational_entry(6, {12, 1})},
       std::nullopt},
      {"below sea",
       {ascii_entry(1, "N"), lat({1, 1, 0, 1, 0, 1}), ascii_entry(3, "E"), lon,
        ExifEntry{{1}, 1, 5, tiff::kTypeByte}, rational_entry(6, {12, 1})},
       GpsPosition{1, paris_lon, -12.0}},
      {"altitude ref 2",
       {ascii_entry(1, "N"), lat({1, 1, 0, 1, 0, 1}), ascii_entry(3, "E"), lon,
        ExifEntry{{2}, 1, 5, tiff::kTypeByte}, rational_entry(6, {12, 1})},
       GpsPosition{1, paris_lon, std::nullopt}},
      {"altitude no ref",
       {ascii_entry(1, "N"), lat({1, 1, 0, 1, 0, 1}), ascii_entry(3, "E"), lon,
        rational_entry(6, {25, 2})},
       GpsPosition{1, paris_lon, 12.5}},
  };
  for (const Case& c : cases) {
    ExifEntries e;
    e.gps_entries = c.gps;
    auto got = read_exif_gps_position(e);
    // Stops at a mismatch in presence, so the lines below never read an empty optional.
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.name;
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->latitude, c.out->latitude) << c.name;
    EXPECT_DOUBLE_EQ(got->longitude, c.out->longitude) << c.name;
    // Altitude is compared exactly, as 12/1 and 25/2 have exact binary values. Reference 1 makes
    // it negative and a missing reference leaves it positive, while 2 drops the altitude but keeps
    // the position.
    EXPECT_EQ(got->altitude, c.out->altitude) << c.name;
  }
}

TEST(ExifFacts, PreviewColourHints) {
  TiffWriter be(false);
  // IFD0 (Software, Exif pointer), Exif IFD (ColorSpace, Interoperability pointer), interop IFD.
  std::vector<Entry> ifd0{be.ascii(305, "Camera 1.0")};
  std::vector<Entry> exif{be.shorts(40961, {1})};
  // Each offset comes from directories measured with zero pointers, since a pointer's value does
  // not change its entry's size. The real pointers can be added only after both offsets are known,
  // and the directories must then be appended in the same order.
  const std::size_t exif_at =
      8 + TiffWriter::ifd_size({be.ascii(305, "Camera 1.0"), be.longs(34665, {0})});
  const std::size_t interop_at =
      exif_at + TiffWriter::ifd_size({be.shorts(40961, {1}), be.longs(40965, {0})});
  ifd0.push_back(be.longs(34665, {uint32_t(exif_at)}));
  exif.push_back(be.longs(40965, {uint32_t(interop_at)}));
  std::vector<uint8_t> tiff = be.header();
  be.append_ifd(tiff, ifd0);
  be.append_ifd(tiff, exif);
  be.append_ifd(tiff, {be.ascii(1, "R98")});
  // All three hints come from one chain: IFD0 gives the software and leads to the Exif IFD, which
  // gives the colour space and leads to the interoperability IFD. A wrong offset at one step would
  // lose what lies behind it.
  auto info = read_preview_color_space_jpeg(view(jpeg({exif_app1(tiff)})));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->software, "Camera 1.0");
  EXPECT_EQ(info->color_space, 1);
  EXPECT_EQ(info->interop_index, "R98");
  // An Exif segment after the first 64 KiB gives none; a LONG ColorSpace gives no colour space.
  std::vector<uint8_t> filler(65000, 0);
  EXPECT_FALSE(read_preview_color_space_jpeg(
      view(jpeg({jpeg_segment(0xE2, filler), jpeg_segment(0xE2, filler), exif_app1(tiff)}))));
  TiffWriter le;
  auto long_space = tiff_block(le, {le.ascii(305, "S")}, std::vector<Entry>{le.longs(40961, {1})});
  auto hints = read_preview_color_space_jpeg(view(jpeg({exif_app1(long_space)})));
  // The result still exists because Software was read: a value of the wrong type empties its own
  // hint only.
  ASSERT_TRUE(hints);
  EXPECT_FALSE(hints->color_space);
  EXPECT_EQ(hints->software, "S");
}

// ---------------------------------------------------------------------------------------------
// Against exiftool.

// Our facts of a file compared with exiftool's reading of the same tags (of `reference`, when
// the file holds a copy of another file's EXIF that exiftool cannot read).
void expect_facts_match_exiftool(ToolFixtures& t, const fs::path& file, bool expect_exif = true,
                                 fs::path reference = {}) {
  SCOPED_TRACE(file.string());
  auto entries = read_exif_entries(file.string());
  // A failed ASSERT leaves only this helper, and the calling test goes on with its next file; the
  // trace above tells which file failed.
  ASSERT_EQ(entries.has_value(), expect_exif);
  if (!entries) return;
  // A tag that exiftool does not report reads as an empty string below, and the comparisons treat
  // that as "this reader must have none either".
  auto x = t.exiftool_values(
      reference.empty() ? file : reference,
      {"Make", "Model", "EXIF:Orientation", "ExifIFD:DateTimeOriginal",
       "ExifIFD:SubSecTimeOriginal", "Composite:GPSLatitude", "Composite:GPSLongitude",
       "Composite:GPSAltitude", "ExifIFD:FNumber", "ExifIFD:ExposureTime", "ExifIFD:FocalLength",
       "ExifIFD:ISO", "IFD0:Software", "ExifIFD:ColorSpace", "InteropIFD:InteropIndex"});
  auto [make, model] = *read_raster_exif_make(file.string());
  EXPECT_EQ(make, x["Make"]);
  EXPECT_EQ(model, x["Model"]);
  auto orientation = read_exif_orientation(file.string());
  EXPECT_EQ(orientation ? std::to_string(*orientation) : "", x["EXIF:Orientation"]);

  // The capture time: exiftool's DateTimeOriginal with its sub-seconds to milliseconds.
  auto info = read_exif_capture_info(file.string());
  const std::string original = x["ExifIFD:DateTimeOriginal"];
  // An all-zero or shortened date is not compared, because this reader gives no time for it or
  // falls back to another tag.
  if (original.size() >= 19 && original.substr(0, 4) != "0000") {
    // Three digits are kept and short ones padded on the right: "5" becomes "500", and a missing
    // tag becomes "000".
    std::string sub = x["ExifIFD:SubSecTimeOriginal"].substr(0, 3);
    sub.resize(3, '0');
    std::string expected = original.substr(0, 19);
    // Only the date's separators and the space change, so "2023:07:14 18:03:09" becomes
    // "2023-07-14T18:03:09". Keeping 19 characters has already removed whatever followed the
    // seconds.
    expected[4] = expected[7] = '-';
    expected[10] = 'T';
    ASSERT_TRUE(info);
    EXPECT_EQ(info->capture_time, expected + "." + sub);
  }
  const std::string latitude = x["Composite:GPSLatitude"];
  if (!info || latitude.empty()) {
    EXPECT_TRUE(!info || !info->gps);
  } else {
    ASSERT_TRUE(info->gps);
    EXPECT_NEAR(info->gps->latitude, std::stod(latitude), 1e-9);
    EXPECT_NEAR(info->gps->longitude, std::stod(x["Composite:GPSLongitude"]), 1e-9);
    if (!x["Composite:GPSAltitude"].empty()) {
      // The far-off default turns a missing altitude into an ordinary failure instead of a read of
      // an empty optional.
      EXPECT_NEAR(info->gps->altitude.value_or(-1e9), std::stod(x["Composite:GPSAltitude"]), 1e-6);
    }
  }

  // An RW2 keeps its ISO in IFD0 (Panasonic's tag 23) and no Software or ColorSpace of its own:
  // exiftool's values for those come from the embedded JPEG's EXIF, which this walk does not read.
  const bool rw2 = file.extension() == ".rw2";

  // The colour hints of the camera-look pairing.
  auto hints = read_preview_color_space(file.string());
  ASSERT_TRUE(hints);
  if (!rw2) {
    EXPECT_EQ(hints->software.value_or(""), x["IFD0:Software"]);
    EXPECT_EQ(hints->color_space ? std::to_string(*hints->color_space) : "",
              x["ExifIFD:ColorSpace"]);
    EXPECT_EQ(hints->interop_index.value_or(""), x["InteropIFD:InteropIndex"]);
  }

  auto facts = read_raster_camera_facts(file.string());
  // Zero and negative readings count as absent, to match the facts, where a zero rational is no
  // value.
  const auto number = [&](const std::string& tag) -> std::optional<double> {
    if (x[tag].empty()) return std::nullopt;
    const double d = std::stod(x[tag]);
    return d > 0 ? std::optional<double>(d) : std::nullopt;
  };
  // Takes a pointer to a member, so one lambda serves all the settings; missing facts look the
  // same as a missing field.
  const auto fact = [&](auto member) { return facts ? (*facts).*member : std::optional<double>(); };
  const auto expect_near = [&](std::optional<double> ours, const std::string& tag) {
    const std::optional<double> theirs = number(tag);
    // Presence has to agree on both sides before the values are compared. The tolerance is
    // relative, because an exposure time of 0.004 and an ISO of 400 would not fit one absolute
    // bound.
    EXPECT_EQ(ours.has_value(), theirs.has_value()) << tag;
    if (ours && theirs) {
      EXPECT_NEAR(*ours, *theirs, 1e-6 * *theirs) << tag;
    }
  };
  expect_near(fact(&ExposureFacts::f_number), "ExifIFD:FNumber");
  expect_near(fact(&ExposureFacts::exposure_time), "ExifIFD:ExposureTime");
  expect_near(fact(&ExposureFacts::focal_length), "ExifIFD:FocalLength");
  // At 65535 this reader may take the value from a wider tag, while exiftool's ISO is the plain
  // tag, so the two may rightly differ.
  if (auto iso = number("ExifIFD:ISO"); iso && *iso < 65535 && !rw2) {
    expect_near(fact(&ExposureFacts::iso), "ExifIFD:ISO");
  }
}

class ExifAgainstExiftool : public ToolFixtures {};

TEST_F(ExifAgainstExiftool, EveryContainerCarriesWhatExiftoolWrote) {
  // The "#" after Orientation makes exiftool take the raw number 6 instead of a description. The
  // altitude reference 1 means below sea level, so 35.5 has to be read back as -35.5.
  const std::vector<std::string> tags{
      "-Make=Acme Optical",      "-Model=Acme X100",  "-DateTimeOriginal=2023:07:14 18:03:09",
      "-SubSecTimeOriginal=5",   "-Orientation#=6",   "-FNumber=2.8",
      "-ExposureTime=0.004",     "-ISO=400",          "-FocalLength=35",
      "-GPSLatitude=48.858222",  "-GPSLatitudeRef=N", "-GPSLongitude=2.2945",
      "-GPSLongitudeRef=W",      "-GPSAltitude=35.5", "-GPSAltitudeRef=1",
      "-LensModel=Acme 35mm f/2"};
  int made = 0;
  for (const std::string kind : {"jpg", "png", "tif", "webp", "heic", "avif", "jxl"}) {
    const fs::path file = make_image(kind);
    // An empty path means that this kind of image could not be made here, so the kind is skipped.
    if (file.empty()) continue;
    ASSERT_TRUE(exiftool_write(file, tags)) << kind;
    expect_facts_match_exiftool(*this, file);
    auto facts = read_raster_camera_facts(file.string());
    // These fixed values add to the comparison: agreement alone would also hold if both sides read
    // nothing. The lens is checked only here, as the helper does not ask exiftool for it.
    ASSERT_TRUE(facts) << kind;
    EXPECT_EQ(facts->camera, "Acme X100") << kind;
    EXPECT_EQ(facts->lens, "Acme 35mm f/2") << kind;
    EXPECT_EQ(read_exif_capture_info(file.string())->capture_time, "2023-07-14T18:03:09.500");
    EXPECT_EQ(orientation_quarter_turns(read_exif_orientation(file.string()).value_or(0)), 1);
    ++made;
  }
  // With too few encoders at hand the loop could pass after testing next to nothing, so at least
  // three of the seven kinds are required.
  EXPECT_GE(made, 3);
}

TEST_F(ExifAgainstExiftool, JpegXlWithBrotliCompressedExif) {
  if (!tool_exists("cjxl")) GTEST_SKIP() << "no cjxl";
  // cjxl keeps a JPEG's EXIF in a Brotli-compressed "brob" box when it recompresses the JPEG.
  const fs::path jpg = make_image("jpg");
  ASSERT_TRUE(
      exiftool_write(jpg, {"-Make=Acme", "-Model=Brob", "-DateTimeOriginal=2001:02:03 04:05:06",
                           "-SubSecTimeOriginal=789"}));
  const fs::path jxl = dir_ / "recompressed.jxl";
  ASSERT_EQ(run_tool({"cjxl", jpg.string(), jxl.string()}), 0);
  const auto bytes = read_file(jxl);
  ASSERT_NE(
      std::search(bytes.begin(), bytes.end(), std::begin("brobExif"), std::end("brobExif") - 1),
      bytes.end());
  // exiftool here reads no "brob" box (it lacks Perl's Brotli module): the box holds the JPEG's
  // EXIF as it was, so the JPEG is the reference.
  expect_facts_match_exiftool(*this, jxl, true, jpg);
  // Checked against the text written into the JPEG above. Three sub-second digits pass through
  // unchanged.
  EXPECT_EQ(read_exif_capture_info(jxl.string())->capture_time, "2001-02-03T04:05:06.789");
}

TEST_F(ExifAgainstExiftool, RealFiles) {
  // Camera files and real PNG and JPEG XL files of Debian packages. Where a file keeps its EXIF
  // where this reader does not look it gives none: CRW, MRW and X3F have no TIFF structure,
  // flower.png keeps it in a zTXt "Raw profile" text, and the Blackmagic DNG has neither Make
  // nor an Exif IFD.
  struct Real {
    // `has_exif` works both ways: false requires that the reader finds no entries, so a file that
    // starts to give EXIF fails the test too.
    std::string path;
    bool has_exif;
  };
  // Relative to the directory the test runs in; from elsewhere these samples count as absent.
  const std::string raw = "../shared/rawsamples/";
  const std::string meta = raw + "metadata-only/";
  const std::string jxl = "/usr/share/libjxl-testdata/";
  const Real files[] = {
      {"/usr/share/doc/rawtran/IMG_5952.CR2", true},
      {raw + "Blackmagic_PocketCinema4K_12bit.dng", false},
      {raw + "GoPro_HERO7-Black_GOPR8513.GPR", true},
      {raw + "Kodak_DC120_P003908_uncompressed.KDC", true},
      {raw + "Canon_EOS-D30.CRW", false},
      {meta + "imagemeta_Sony-SLT-A55_ARW.exif.arw", true},
      {meta + "imagemeta_Nikon-D7100_NEF.exif.nef", true},
      {meta + "exiftool_FujiFilm.raf", true},
      {meta + "exiftool_Panasonic.rw2", true},
      {meta + "exiv2_iPhone_IMG_1361.dng", true},
      {meta + "exiftool_DNG.dng", true},
      {meta + "filetype_fixture-Leica-M10.dng", true},
      {meta + "exiftool_Minolta.mrw", false},
      {meta + "exiftool_Sigma.x3f", false},
      {jxl + "jxl/flower/flower.png", false},
      {jxl + "external/wesaturate/500px/tmshre_riaphotographs_srgb8.png", true},
      {jxl + "external/wesaturate/64px/vgqcws_vin_srgb8.png", true},
      {jxl + "jxl/jpeg_reconstruction/1x1_exif_xmp.jxl", true},
      {jxl + "jxl/jpeg_reconstruction/1x1_exif_xmp.jpg", true},
  };
  int seen = 0;
  for (const Real& r : files) {
    if (!fs::exists(r.path)) continue;
    expect_facts_match_exiftool(*this, r.path, r.has_exif);
    ++seen;
  }
  // Absent samples are passed over one by one, but a run that finds none is reported as skipped,
  // not as passed.
  if (seen == 0) GTEST_SKIP() << "no real files";
}

TEST_F(ExifAgainstExiftool, Cr3BlocksThroughTheDecodeEntry) {
  // A CR3 keeps IFD0, the Exif IFD and the GPS IFD as separate TIFF blocks (CMT1, CMT2, CMT4)
  // in Canon's uuid box inside moov: the raw container code hands them over as blocks.
  const fs::path cr3 = "../shared/rawsamples/metadata-only/exiftool_CanonRaw.cr3";
  if (!fs::exists(cr3)) GTEST_SKIP() << "no CR3 sample";
  const auto bytes = read_file(cr3);
  // The blocks collected below are views into `bytes`, so it must stay alive and unchanged until
  // the lists have been read.
  tiff::BufferSource source(view(bytes));
  std::optional<ByteView> blocks[5];
  for (const FileBox& top : list_file_boxes(source, bytes.size())) {
    if (top.box_type != fourcc("moov")) continue;
    const ByteView moov(bytes.data() + top.payload_offset, top.payload_length);
    for (const IsoBox& b : list_isobmff_boxes(moov)) {
      // A uuid box starts with a 16-byte identifier and its child boxes come after it. The size
      // check has to come first, since the unsigned `size() - 16` below would wrap for a shorter
      // payload. The identifier is not compared; the children's types decide.
      if (b.box_type != fourcc("uuid") || b.payload.size() < 16) continue;
      for (const IsoBox& c :
           list_isobmff_boxes(ByteView(b.payload.data() + 16, b.payload.size() - 16))) {
        for (uint32_t k = 1; k <= 4; ++k) {
          // The last character of a box type is its lowest byte, so adding k turns "CMT0" into
          // "CMT1" to "CMT4". Each block is stored under its own number and index 0 stays empty.
          if (c.box_type == fourcc("CMT0") + k) blocks[k] = c.payload;
        }
      }
    }
  }
  ASSERT_TRUE(blocks[1] && blocks[2]);
  // The GPS block may be missing and is then passed on as empty; only the first two are required
  // above.
  auto lists = read_photo_exif_for_decode(blocks[1], blocks[2], blocks[4]);
  ASSERT_TRUE(lists);
  EXPECT_EQ(exif_make_text(*lists).first, exiftool_read(cr3, "Make"));
  EXPECT_EQ(exif_make_text(*lists).second, exiftool_read(cr3, "Model"));
  std::string original = exiftool_read(cr3, "EXIF:DateTimeOriginal");
  std::string sub = exiftool_read(cr3, "EXIF:SubSecTimeOriginal").substr(0, 3);
  sub.resize(3, '0');
  original[4] = original[7] = '-';
  original[10] = 'T';
  EXPECT_EQ(exif_capture_time(*lists), original + "." + sub);
  auto facts = raster_exposure_facts(*lists);
  ASSERT_TRUE(facts);
  EXPECT_NEAR(*facts->f_number, std::stod(exiftool_read(cr3, "EXIF:FNumber")), 1e-9);
  EXPECT_NEAR(*facts->exposure_time, std::stod(exiftool_read(cr3, "EXIF:ExposureTime")), 1e-12);
  EXPECT_EQ(*facts->iso, std::stod(exiftool_read(cr3, "EXIF:ISO")));
}

// A PNG of nothing but empty chunks ends its walk after kMaxPngChunks steps; an eXIf chunk
// after many IDAT chunks is still found.
TEST(PngChunks, TheWalkIsCappedAndReachesPastManyChunks) {
  // Adds 12 bytes: a zero length, the type and a zero CRC. With no data at all, such chunks give
  // the walk the most steps for the fewest bytes.
  const auto chunk = [](std::vector<uint8_t>& out, const char* type) {
    out.insert(out.end(), {0, 0, 0, 0});
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), {0, 0, 0, 0});  // the CRC, not checked by the walk
  };
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // These 20000 chunks take 240,000 bytes, so the search must neither stop at the 64 KiB that
  // bounds it in a JPEG nor have a cap on chunks that low.
  for (int i = 0; i < 20000; ++i) chunk(png, "IDAT");
  // An eXIf chunk of a TIFF header's 8 bytes.
  png.insert(png.end(), {0, 0, 0, 8, 'e', 'X', 'I', 'f', 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0});
  tiff::BufferSource found_source(ByteView(png.data(), png.size()));
  const auto found = find_png_exif(found_source, png.size());
  ASSERT_TRUE(found);
  // The offset is that of the data, not of the chunk: the file ends with the 8 data bytes and the
  // 4-byte CRC, 12 in all. No IEND follows, and the chunk is found without it.
  EXPECT_EQ(found->offset, png.size() - 12);
  EXPECT_EQ(found->length, 8u);

  std::vector<uint8_t> endless = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Ten chunks more than the cap, so the walk has to stop while there are still whole chunks left
  // to read.
  for (std::size_t i = 0; i < ExifLimits::kMaxPngChunks + 10; ++i) chunk(endless, "tEXt");
  tiff::BufferSource source(ByteView(endless.data(), endless.size()));
  std::size_t visited = 0;
  // Returning true asks for the next chunk each time, so the callback never ends the walk and the
  // count shows where the cap does.
  walk_png_chunks(source, [&](uint32_t, uint64_t, uint64_t) { return ++visited, true; });
  EXPECT_EQ(visited, ExifLimits::kMaxPngChunks);
}

}  // namespace
}  // namespace trevanoke::interop

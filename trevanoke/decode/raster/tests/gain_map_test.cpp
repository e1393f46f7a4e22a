// Gain-map metadata, finding a gain map in a JPEG, and applying it.
#include <gtest/gtest.h>

#include <cstring>

#include "trevanoke/decode/raster/gain_map.h"
#include "trevanoke/decode/raster/raster_image.h"
#include "trevanoke/decode/raster/rendered_photo.h"
#include "trevanoke/decode/raster/tests/gain_map_jpeg.h"
#include "trevanoke/decode/raster/tests/raster_test_support.h"
#include "trevanoke/decode/tests/crafted_raw_files.h"

namespace trevanoke::decode {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::app_segment;
using test::kMapXmp;
using test::kVersionOnly;
using test::put_be;
using test::splice_gain_map_jpeg;
using test::xmp;

// ISO 21496-1 metadata with one or three channels of (min, max, gamma, base, alt) fractions.
Bytes iso_metadata(std::uint8_t flags, std::uint32_t base_headroom, std::uint32_t alt_headroom,
                   std::vector<std::array<std::int32_t, 5>> channels,
                   std::uint32_t denominator = 1) {
  Bytes b;
  // Two big-endian 16-bit fields, both zero, take bytes 0 to 3 and the flags byte 4. A test that
  // sets byte 1 therefore changes the low byte of the first field.
  put_be(b, 0, 2);
  put_be(b, 0, 2);
  b.push_back(flags);
  // Flag 0x08 means one denominator shared by all the fractions. It is written once, ahead of
  // them, and each fraction is then a bare numerator. With one channel there are 2 + 5 = 7
  // fractions, so the block takes 5 + 4 + 7 × 4 = 37 bytes instead of 5 + 7 × 8 = 61.
  const bool common = flags & 0x08;
  if (common) put_be(b, denominator, 4);
  // The 64-bit parameter takes both the unsigned headrooms and the signed channel values
  // unchanged. The cast then keeps the two's complement bits, so -1 is written as FF FF FF FF.
  const auto fraction = [&](std::int64_t n) {
    put_be(b, static_cast<std::uint32_t>(n), 4);
    if (!common) put_be(b, denominator, 4);
  };
  fraction(base_headroom);
  fraction(alt_headroom);
  for (const auto& c : channels)
    for (std::int32_t v : c) fraction(v);
  return b;
}

TEST(GainMapMetadata, IsoReader) {
  // The view points into a temporary vector, which lives until the end of this full expression, so
  // the reader must be done with it when it returns.
  auto one = gain_map_metadata_from_iso(ByteView(iso_metadata(0x40, 0, 2, {{0, 2, 1, 0, 0}})));
  ASSERT_TRUE(one) << one.error();
  // A single channel in the metadata is spread over all three, so code that applies the map can
  // index by colour without asking how many were stored.
  EXPECT_EQ(one->channels[0], one->channels[2]);
  EXPECT_EQ(one->channels[1].gain_map_max, 2.0f);
  EXPECT_TRUE(one->use_base_colour_space);
  struct Case {
    Bytes bytes;
    std::string label;
  };
  // Well-formed but for its version: the array is valid at version 0, so the refusal can come only
  // from the byte changed below.
  Bytes version1 = iso_metadata(0, 0, 2, {{0, 2, 1, 0, 0}});
  version1[1] = 1;
  // Headrooms of 17 and 20 are in rising order, so that refusal is for their size and not for
  // their order. The case with flag 0x08 has a shared denominator of 0. The last two arrays stop
  // before the flags byte, at 1 and 4 bytes.
  const Case cases[] = {
      {iso_metadata(0x04, 0, 2, {}), "HDR-base gain-map"},              // before any fraction
      {iso_metadata(0, 2, 2, {{0, 2, 1, 0, 0}}), "HDR-base gain-map"},  // equal headrooms
      {iso_metadata(0, 17, 20, {{0, 2, 1, 0, 0}}), "damaged gain-map"},
      {iso_metadata(0x08, 0, 2, {{0, 2, 1, 0, 0}}, 0), "damaged gain-map"},
      {iso_metadata(0, 0, 2, {{3, 2, 1, 0, 0}}), "damaged gain-map"},  // min above max
      {iso_metadata(0, 0, 2, {{0, 2, 1, 2, 0}}), "damaged gain-map"},  // base offset above 1
      {version1, "version 1 gain-map"},
      {Bytes{0}, "damaged gain-map"},
      {Bytes{0, 0, 0, 0}, "damaged gain-map"},
  };
  for (const Case& c : cases) {
    auto r = gain_map_metadata_from_iso(ByteView(c.bytes));
    // This has to stop the test if a value came back, because error() may be called only on a
    // result that holds no value.
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error(), c.label);
  }
}

// Runs the two steps of the XMP route: the text is parsed into hdrgm properties, then the
// properties are checked and turned into metadata.
GainMapResult<GainMapMetadata> from_xmp(const std::string& text) {
  auto props = read_hdrgm_properties(ByteView::of(text));
  // No case expects this label, so text that fails to parse cannot pass for a refusal by the
  // metadata step.
  if (!props) return std::unexpected(std::string("unparsed"));
  return gain_map_metadata_from_xmp(*props);
}

TEST(GainMapMetadata, XmpReader) {
  // Leaves out GainMapMax, which each case adds for itself. The trailing space keeps the appended
  // attribute apart from the last one.
  const std::string base = "hdrgm:Version='1.0' hdrgm:HDRCapacityMax='2' ";
  auto ok = from_xmp(xmp(base + "hdrgm:GainMapMax='2' hdrgm:OffsetSDR='0.5'"));
  ASSERT_TRUE(ok) << ok.error();
  // Gamma and the HDR offset are absent from the text, so these are the reader's defaults, 1 and
  // 1/64 = 0.015625. The SDR offset shows that a value in the text replaces its default.
  EXPECT_EQ(ok->channels[0].gamma, 1.0f);
  EXPECT_EQ(ok->channels[0].offset_sdr, 0.5f);
  EXPECT_EQ(ok->channels[0].offset_hdr, 0.015625f);
  // A property may also be an element holding an ordered list, one value per channel: 0.1, 0.2 and
  // 0.3 go to channels 0, 1 and 2. GainMapMax stays a single attribute, so the two forms can be
  // mixed.
  auto seq = from_xmp(xmp(base + "hdrgm:GainMapMax='2'",
                          "<hdrgm:GainMapMin><rdf:Seq><rdf:li>0.1</rdf:li><rdf:li>0.2</rdf:li>"
                          "<rdf:li>0.3</rdf:li></rdf:Seq></hdrgm:GainMapMin>"));
  ASSERT_TRUE(seq) << seq.error();
  EXPECT_EQ(seq->channels[2].gain_map_min, 0.3f);
  struct Case {
    std::string text;
    std::string label;
  };
  // An rdf:Bag is refused where an rdf:Seq is read, as its items have no order to match to
  // channels. The flag BaseRenditionIsHDR is read without regard to case, so 'tRUe' counts as
  // true, while 'yes' is damage and not false. Equal minimum and maximum capacities are refused
  // too.
  const Case cases[] = {
      {xmp(base), "damaged gain-map"},  // GainMapMax missing
      {xmp(base + "hdrgm:GainMapMax='2'",
           "<hdrgm:GainMapMin><rdf:Bag><rdf:li>0</rdf:li></rdf:Bag></hdrgm:GainMapMin>"),
       "damaged gain-map"},
      {xmp(base + "hdrgm:GainMapMax='2' hdrgm:BaseRenditionIsHDR='tRUe'"), "HDR-base gain-map"},
      {xmp(base + "hdrgm:GainMapMax='2' hdrgm:BaseRenditionIsHDR='yes'"), "damaged gain-map"},
      {xmp("hdrgm:Version='1.0' hdrgm:HDRCapacityMin='2' hdrgm:HDRCapacityMax='2' "
           "hdrgm:GainMapMax='2'"),
       "damaged gain-map"},
      {xmp("hdrgm:Version='1.1' hdrgm:HDRCapacityMax='2' hdrgm:GainMapMax='2'"),
       "version 1.1 gain-map"},
      {xmp(base + "hdrgm:GainMapMax='nan'"), "damaged gain-map"},
  };
  for (const Case& c : cases) {
    auto r = from_xmp(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.label) << c.text;
  }
  // Bytes that are no XML are a failure, whereas sound XML without hdrgm properties gives an empty
  // set. Callers can thus tell a broken packet from one that says nothing of a gain map.
  EXPECT_FALSE(read_hdrgm_properties(ByteView::of(std::string("\xff\xfe"))));
  auto empty = read_hdrgm_properties(ByteView::of(std::string("<a/>")));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

Bytes extended_chunk(const std::string& guid, std::uint32_t full, std::uint32_t offset,
                     const std::string& data) {
  // The chunk starts at its GUID, with no segment signature before it: 32 characters, the full
  // length and the offset as 32-bit big-endian numbers, then the data from byte 40.
  Bytes b(guid.begin(), guid.end());
  put_be(b, full, 4);
  put_be(b, offset, 4);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST(GainMapMetadata, ExtendedXmpChunks) {
  const std::string guid(32, 'A'), other(32, 'B');
  // The chunks are named variables because the views made from them below do not own their bytes.
  const Bytes a = extended_chunk(guid, 10, 5, "fghij"), b = extended_chunk(guid, 10, 0, "abcde");
  const Bytes foreign = extended_chunk(other, 3, 0, "xyz");
  // Chunks are placed by their offsets and not by the order they come in: the one for offset 5 is
  // handed over first. The chunk with the other GUID is passed over without spoiling the result.
  auto joined =
      assemble_extended_xmp({ByteView(a), ByteView(foreign), ByteView(b)}, ByteView::of(guid));
  ASSERT_TRUE(joined);
  EXPECT_EQ(std::string(joined->begin(), joined->end()), "abcdefghij");
  // Covers bytes 3 to 9 while the first chunk covers 0 to 4. The shared bytes "de" agree in both,
  // yet the overlap alone is enough for a refusal.
  const Bytes overlap = extended_chunk(guid, 10, 3, "defghij");
  EXPECT_FALSE(assemble_extended_xmp({ByteView(b), ByteView(overlap)}, ByteView::of(guid)));
  EXPECT_FALSE(assemble_extended_xmp({ByteView(a)}, ByteView::of(guid)));  // a gap at 0
  // With no chunk of the wanted GUID the result is a failure and not an empty text.
  EXPECT_FALSE(assemble_extended_xmp({ByteView(foreign)}, ByteView::of(guid)));
}

TEST(GainMapFinding, JpegWithMultiPictureGainMap) {
  const Bytes photo = test::read_bytes(test::fixture("photo.jpg"));
  const Bytes grey = test::read_bytes(test::fixture("grey.jpg"));
  const Bytes file = splice_gain_map_jpeg(photo, grey, kVersionOnly, kMapXmp);
  auto found = read_gain_map(ByteView(file), 256, 176);
  ASSERT_TRUE(found) << found.error();
  // The result has two levels: the outer one fails when a map is named but cannot be used, the
  // inner one is empty when the file names no map. Both must be checked before the fields are
  // read.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->width, 256u);
  EXPECT_EQ((*found)->height, 176u);
  EXPECT_EQ((*found)->metadata.channels[0].gain_map_max, 2.0f);
  EXPECT_EQ((*found)->codec, GainMapCodec::kJpeg);
  // The size test: for a 4000 × 3000 base, 1000 × 750 passes and 1000 × 760 does not.
  auto small_base = read_gain_map(ByteView(file), 257, 176);
  // A base 257 wide and 176 high scales to about 175.3 rows at the map's width of 256, so the
  // map's 176 rows are less than one row off and pass.
  EXPECT_TRUE(small_base);
  EXPECT_FALSE(read_gain_map(ByteView(file), 255, 176));  // the map is wider than the base
  // The widths agree here, but 176 rows against 400 is another shape altogether.
  EXPECT_FALSE(read_gain_map(ByteView(file), 256, 400));

  // Folds the three outcomes into one string: a map, no map, or the text of the refusal.
  const auto label = [&](const Bytes& f) {
    auto r = read_gain_map(ByteView(f), 256, 176);
    return r ? std::string(*r ? "found" : "none") : r.error();
  };
  EXPECT_EQ(label(photo), "none");
  // The last argument leaves out the Multi-Picture index. The primary image still names a map, so
  // the answer is damage and not "none".
  EXPECT_EQ(label(splice_gain_map_jpeg(photo, grey, kVersionOnly, kMapXmp, false)),
            "damaged gain-map");
  EXPECT_EQ(label(splice_gain_map_jpeg(photo, grey, xmp("hdrgm:Version='1.1'"), kMapXmp)),
            "version 1.1 gain-map");
  // The primary image's XMP decides whether a map is looked for at all: without a version there,
  // the complete XMP of the spliced map counts for nothing.
  EXPECT_EQ(label(splice_gain_map_jpeg(photo, grey, xmp(""), kMapXmp)), "none");
  // Here the map's own XMP has a version but no GainMapMax, a value that has no default.
  EXPECT_EQ(label(splice_gain_map_jpeg(photo, grey, kVersionOnly, xmp("hdrgm:Version='1.0'"))),
            "damaged gain-map");
}

TEST(GainMapFinding, RasterKeepsUsesOrRefusesTheMap) {
  const Bytes photo = test::read_bytes(test::fixture("photo.jpg"));
  const Bytes grey = test::read_bytes(test::fixture("grey.jpg"));
  test::TempDir dir;
  const auto write = [&](const std::string& name, const Bytes& b) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is returned and the file opened again.
    std::ofstream(dir.file(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), b.size());
    return dir.file(name);
  };
  const std::string hdr =
      write("hdr.jpg", splice_gain_map_jpeg(photo, grey, kVersionOnly, kMapXmp));
  auto raster = decode_raster(hdr, false, 0);
  ASSERT_TRUE(raster) << raster.error().message;
  EXPECT_TRUE(raster->gain_map);
  EXPECT_FALSE(raster->unsupported_feature);
  // A reduced preview shows the base alone: the map is neither kept nor reported as an unsupported
  // feature.
  auto preview = decode_raster(hdr, true, 64);
  ASSERT_TRUE(preview);
  EXPECT_FALSE(preview->gain_map);
  EXPECT_FALSE(preview->unsupported_feature);
  // A grey base cannot take the map.
  const std::string grey_base =
      write("grey.jpg", splice_gain_map_jpeg(grey, grey, kVersionOnly, kMapXmp));
  // Opening succeeds and only carries a note. It is the development below that turns the note into
  // an error.
  auto refused = decode_raster(grey_base, false, 0);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->unsupported_feature, "grey gain-map");
  EXPECT_FALSE(refused->gain_map);
  auto develop = decode_rendered_photo(grey_base, nullptr);
  ASSERT_FALSE(develop);
  EXPECT_EQ(develop.error().message,
            "Cannot develop the image: its gain map cannot be applied (\"grey gain-map\")");

  // Developing applies the map: the light is the base times 2^(2 × map) in the base's primaries.
  auto photo_hdr = decode_rendered_photo(hdr, nullptr);
  ASSERT_TRUE(photo_hdr) << photo_hdr.error().message;
  ASSERT_TRUE(photo_hdr->light);
  EXPECT_TRUE(photo_hdr->light->from_gain_map);
  // The gain is at most 2^2 = 4 on a base of up to 1, so the upper bound of 4.5 leaves a little
  // room above the expected peak.
  EXPECT_GT(photo_hdr->light->peak, 1.5f);
  EXPECT_LE(photo_hdr->light->peak, 4.5f);
  double ratio_sum = 0;
  int counted = 0;
  for (std::size_t y = 0; y < 176; y += 11) {
    for (std::size_t x = 0; x < 256; x += 13) {
      const float sdr = photo_hdr->pixels.row(1, y)[x];
      // Dark samples are left out, since dividing by a value near zero would let a few pixels rule
      // the mean.
      if (sdr > 0.05f) {
        ratio_sum += photo_hdr->light->pixels.row(1, y)[x] / sdr;
        ++counted;
      }
    }
  }
  // Also keeps the division below from having a zero count.
  ASSERT_GT(counted, 10);
  EXPECT_GT(ratio_sum / counted, 1.2);
}

// The header read of a JPEG holds the whole file wherever the primary image names a gain map
// (the map lies past the scan, where its Multi-Picture index points), and only the first part
// of any other: both read as decode_raster reads the whole file. The base is a megabyte of
// cjpeg's noise, the map grey.jpg.
TEST(GainMapFinding, AHeaderReadKeepsWholeTheFilesThatNameAGainMap) {
  test::TempDir dir;
  const std::string base_path = dir.file("base.jpg");
  // The base has to be large: the test for a partial read below asks for less than half of the
  // file, which a small JPEG could not show.
  if (!test::write_noise_jpeg(base_path, 1024, 704)) GTEST_SKIP() << "cjpeg missing";
  const Bytes base = test::read_bytes(base_path);
  const Bytes grey = test::read_bytes(test::fixture("grey.jpg"));
  const auto write = [&](const std::string& name, const Bytes& b) {
    std::ofstream(dir.file(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return dir.file(name);
  };
  struct Case {
    std::string name;
    Bytes file;
    bool names_map;
  };
  // What counts is whether the primary image names a map, not whether the map can be used. Version
  // 1.1 and the missing index are both refused later, yet they need the whole file so that the
  // refusal is the same from either reading.
  const std::vector<Case> cases = {
      {"plain", base, false},
      {"gain map", splice_gain_map_jpeg(base, grey, kVersionOnly, kMapXmp), true},
      {"version 1.1", splice_gain_map_jpeg(base, grey, xmp("hdrgm:Version='1.1'"), kMapXmp), true},
      {"map without its index", splice_gain_map_jpeg(base, grey, kVersionOnly, kMapXmp, false),
       true},
      {"xmp without a version", splice_gain_map_jpeg(base, grey, xmp(""), kMapXmp), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jpeg_names_gain_map(ByteView(c.file)), c.names_map);
    const std::string path = write(c.name + ".jpg", c.file);
    auto head = read_raster_header(path);
    ASSERT_TRUE(head);
    if (c.names_map)
      EXPECT_EQ((*head)->size(), c.file.size());
    else
      EXPECT_LT((*head)->size(), c.file.size() / 2);
    // The partial bytes must give the same map, note and size as the file itself, so a caller may
    // decide from the header read alone.
    auto from_head = decode_raster_bytes(*head, path, false, 0);
    auto whole = decode_raster(path, false, 0);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(from_head);
    EXPECT_EQ(from_head->gain_map.has_value(), whole->gain_map.has_value());
    EXPECT_EQ(from_head->unsupported_feature, whole->unsupported_feature);
    EXPECT_EQ(from_head->decoder->dimensions(), whole->decoder->dimensions());
  }
}

// The MPF entry of a spliced file's map (the second of its index), at which its size and
// offset lie.
std::size_t map_entry_at(const Bytes& file) {
  // The explicit length of 6 is needed because of the NUL inside the literal, at which the string
  // would otherwise end. "MM" marks a big-endian index, the only kind this search finds.
  const std::string mpf("MPF\0MM", 6);
  const auto at = std::search(file.begin(), file.end(), mpf.begin(), mpf.end());
  // The 4 steps over "MPF" and its NUL, and the final 16 over the first entry, as each entry of
  // the index takes 16 bytes. The file must have an index: without one the search ends at the end
  // of the file and the position returned lies beyond it.
  return static_cast<std::size_t>(at - file.begin()) + 4 + 26 + 16;
}

// Gain-map JPEGs of a few megabytes (a base of cjpeg's noise, the map grey.jpg, spliced with
// hdrgm XMP or ISO 21496-1 segments, well-formed and damaged) are described from the primary
// image's header and the map's markers up to its scan, each read where it lies: the description
// (the gain map's location, metadata or refusal, the size and orientation) is what the whole
// file's reading gives, and the reads stay far below the file.
TEST(GainMapFinding, AGainMapJpegIsDescribedFromTheHeadersOfItsImages) {
  test::TempDir dir;
  const std::string base_path = dir.file("base.jpg");
  if (!test::write_noise_jpeg(base_path, 2048, 1408)) GTEST_SKIP() << "cjpeg missing";
  const Bytes base = test::read_bytes(base_path);
  const Bytes grey = test::read_bytes(test::fixture("grey.jpg"));
  const Bytes made = splice_gain_map_jpeg(base, grey, kVersionOnly, kMapXmp);
  const std::string iso_signature("urn:iso:std:iso:ts:21496:-1\0", 28);
  // The primary image carries just the four version bytes, while the map's segment holds the full
  // metadata, the same split as between kVersionOnly and kMapXmp.
  const Bytes iso_version = app_segment(0xE2, iso_signature, Bytes{0, 0, 0, 0});
  const Bytes iso_map =
      app_segment(0xE2, iso_signature, iso_metadata(0x40, 0, 2, {{0, 2, 1, 0, 0}}));
  // Comments enough to take the map's header past a few of the search's reads.
  Bytes comments;
  // A JPEG segment's length is a 16-bit number, so the bulk is split: 40 comments of 65,000 bytes
  // make 2.6 MB. The fill values 0 to 39 never look like the 0xFF that begins a marker.
  for (int i = 0; i < 40; ++i) {
    const Bytes c = app_segment(0xFE, "", Bytes(65000, static_cast<std::uint8_t>(i)));
    comments.insert(comments.end(), c.begin(), c.end());
  }
  // Overwrites one big-endian 32-bit field of the map's entry in a copy of the good file. Within
  // the entry the size lies at byte 4 and the offset at byte 8, so patched(8, 4096) writes 00 00
  // 10 00 over the offset.
  const auto patched = [&](std::size_t field, std::uint32_t value) {
    Bytes b = made;
    const std::size_t at = map_entry_at(b) + field;
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    return b;
  };
  // Counts back from the end of the file, where the map lies: the bytes of grey.jpg and the XMP
  // segment added to them. It must follow any change in what the splice adds.
  const std::size_t map_start = made.size() - grey.size() - 2 - 4 - kMapXmp.size() - 29 + 2;
  // Turns the start-of-scan markers from the map onwards into APP15 markers, which a reader passes
  // over by their length. The primary image's scan lies earlier and stays as it was.
  Bytes no_scan = made;
  for (std::size_t i = map_start; i + 1 < no_scan.size(); ++i) {
    if (no_scan[i] == 0xFF && no_scan[i + 1] == 0xDA) no_scan[i + 1] = 0xEF;
  }
  // Copies the size and offset, 8 bytes from byte 4 of the map's entry, over those of the entry 16
  // bytes before it, hence the 4 and the -12. The map must still be found when both entries point
  // at it.
  Bytes same_twice = made;
  std::copy_n(made.begin() + static_cast<std::ptrdiff_t>(map_entry_at(made)) + 4, 8,
              same_twice.begin() + static_cast<std::ptrdiff_t>(map_entry_at(made)) - 12);
  struct Case {
    std::string name;
    Bytes file;
    std::string found;  // "found" or the refusal
  };
  const std::vector<Case> cases = {
      {"hdrgm", made, "found"},
      {"ISO 21496-1",
       splice_gain_map_jpeg(base, grey, xmp(""), xmp(""), true, iso_version, iso_map), "found"},
      {"map header of megabytes",
       splice_gain_map_jpeg(base, grey, kVersionOnly, kMapXmp, true, {}, comments), "found"},
      {"version 1.1", splice_gain_map_jpeg(base, grey, xmp("hdrgm:Version='1.1'"), kMapXmp),
       "version 1.1 gain-map"},
      {"no index", splice_gain_map_jpeg(base, grey, kVersionOnly, kMapXmp, false),
       "damaged gain-map"},
      {"map offset past the end", patched(8, 0xFFFF'FF00u), "damaged gain-map"},
      {"map offset into the scan", patched(8, 4096), "damaged gain-map"},
      {"map size past the end", patched(4, 0x0FFF'FFF0u), "damaged gain-map"},
      {"map without its scan", no_scan, "damaged gain-map"},
      {"both entries the map", same_twice, "found"},
      {"map cut in its header",
       Bytes(made.begin(), made.begin() + static_cast<std::ptrdiff_t>(map_start + 40)),
       "damaged gain-map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("map.jpg");
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(c.file.data()),
               static_cast<std::streamsize>(c.file.size()));
    // The whole file is read before the counter is sampled, so its bytes are not charged to the
    // description.
    auto whole = decode_raster(path, false, 0);
    ASSERT_TRUE(whole) << whole.error().message;
    // The counter only runs up, so the cost of one call is the difference of two samples.
    const std::uint64_t before = testing::bytes_read_so_far();
    auto described = describe_raster(path);
    const std::uint64_t read = testing::bytes_read_so_far() - before;
    ASSERT_TRUE(described) << described.error().message;
    EXPECT_EQ(described->gain_map ? "found" : described->unsupported_feature.value_or("none"),
              c.found);
    EXPECT_EQ(described->unsupported_feature, whole->unsupported_feature);
    // Stops the test on a mismatch, as both optionals are dereferenced below.
    ASSERT_EQ(described->gain_map.has_value(), whole->gain_map.has_value());
    if (whole->gain_map) {
      const GainMapLocation &d = *described->gain_map, &w = *whole->gain_map;
      EXPECT_EQ(std::tie(d.start, d.length, d.width, d.height, d.codec),
                std::tie(w.start, w.length, w.width, w.height, w.codec));
      EXPECT_EQ(d.metadata, w.metadata);
    }
    EXPECT_EQ(described->decoder->dimensions(), whole->decoder->dimensions());
    EXPECT_EQ(described->orientation, whole->orientation);
    EXPECT_EQ(described->peak, whole->peak);
    // The comments alone are 2.6 MB, so that case is allowed 4 MiB. The others must stay under 320
    // KiB.
    const std::uint64_t most = c.name == "map header of megabytes" ? 4u << 20 : 320u << 10;
    EXPECT_LT(read, most) << "of a file of " << c.file.size() << " bytes";
  }
}

DecodedGainMap constant_map(std::uint32_t w, std::uint32_t h, std::uint32_t channels, float v) {
  DecodedGainMap m;
  m.width = w;
  m.height = h;
  m.channels = channels;
  // Samples are interleaved along the row, so the plane is w × channels wide: a 2 × 1 map of three
  // channels is a row of 6, with the red of its second pixel at x = 3.
  m.samples = base::Plane<float>::filled(w * channels, h, v).value();
  return m;
}

TEST(GainMapApplying, FormulaSamplingAndCancel) {
  auto base = base::Image3F::create(4, 2).value();
  for (std::size_t c = 0; c < 3; ++c) base.plane(c).fill(0.25f);
  GainMapMetadata meta;
  // The order is minimum, maximum, gamma and the two offsets. With these numbers the gain is
  // simply 2^(2 × map value).
  for (auto& ch : meta.channels) ch = {0, 2, 1, 0, 0};
  // A map value of 0.5 gives 2^(2 × 0.5) = 2, and 2 × 0.25 = 0.5. The one channel serves all three
  // colours, so red and blue are both checked, at opposite corners.
  auto out = apply_gain_map(base, constant_map(4, 2, 1, 0.5f), meta, nullptr);
  ASSERT_TRUE(out);
  EXPECT_FLOAT_EQ(out->row(0, 0)[0], 0.5f);
  EXPECT_FLOAT_EQ(out->row(2, 1)[3], 0.5f);
  // A half-size three-channel map: base pixel (0, 0) reads the map at (-0.25, -0.25) -> (0, 0);
  // values outside 0..1 are clamped.
  DecodedGainMap half = constant_map(2, 1, 3, 0);
  // Without the clamp to 1 this would give 2^3 × 0.25 = 2 instead of the 1 expected below.
  half.samples(0, 0) = 1.5f;  // red of map pixel (0, 0)
  auto sampled = apply_gain_map(base, half, meta, nullptr);
  ASSERT_TRUE(sampled);
  EXPECT_FLOAT_EQ(sampled->row(0, 0)[0], 1.0f);   // 2^2 × 0.25
  EXPECT_FLOAT_EQ(sampled->row(1, 0)[0], 0.25f);  // green gain 0
  base::CancelFlag cancel;
  // Set before the call, so the outcome does not depend on timing.
  cancel.cancel();
  auto cancelled = apply_gain_map(base, constant_map(4, 2, 1, 0.5f), meta, &cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "Opening cancelled");
  // An empty base is a success with nothing to do, even though the map has pixels.
  EXPECT_TRUE(apply_gain_map(base::Image3F{}, constant_map(4, 2, 1, 0.5f), meta, nullptr));
}

}  // namespace
}  // namespace trevanoke::decode

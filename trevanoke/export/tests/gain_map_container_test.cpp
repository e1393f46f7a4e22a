// Gain-map metadata and containers: the numbers in their decimal and fixed-point forms, the
// primary packet's edits, and the joined Multi-Picture JPEG as exiftool and our own gain-map
// reader see it.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "trevanoke/decode/raster/gain_map.h"
#include "trevanoke/export/gain_map_container.h"
#include "trevanoke/export/jpeg_writer.h"
#include "trevanoke/export/tests/export_test_support.h"
#include "trevanoke/interop/xmp_document.h"
#include "trevanoke/interop/xmp_text.h"

namespace trevanoke::exports {
namespace {

using testing::quoted;
using testing::run_tool;

// Both forms must carry the same rounded number. The fixed form is value * 65536 rounded to
// nearest, and the decimal form is printed from that integer, not from the float: -0.3 gives
// -19660.8, so -19661, and -19661 / 65536 prints as -0.3000030517578125. Out-of-range input
// saturates at the int32 maximum and NaN becomes 0.
TEST(GainMapContainer, NumbersHaveOneValueInBothForms) {
  const struct {
    float value;
    const char* decimal;
    int32_t fixed;
  } cases[] = {
      {2.5f, "2.5", 163840},
      {2.0f, "2", 131072},
      {0.0f, "0", 0},
      {-0.3f, "-0.3000030517578125", -19661},
      {1.0f / 65536, "0.0000152587890625", 1},
      {1e12f, "32767.99998474121", 2147483647},
      {std::nanf(""), "0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gain_map_fixed(c.value), c.fixed) << c.value;
    EXPECT_EQ(gain_map_decimal(gain_map_fixed(c.value)), c.decimal) << c.value;
  }
}

// Checks the binary block at fixed offsets, then lets the reader parse both the block and the XMP
// made from the same parameters. Numerators are big-endian 16.16 integers: capacity max at bytes
// 13 to 16, gain map min at bytes 21 to 24.
TEST(GainMapContainer, Iso21496BlockParsesAsItsLayoutSays) {
  const auto low = iso21496_metadata_block({-0.3f, 2.5f, 0.0f, -1.0f});
  EXPECT_EQ((std::vector<uint8_t>(low.begin() + 13, low.begin() + 17)),
            (std::vector<uint8_t>{0, 0, 0, 0}));  // capacity max raised to 0
  // The XMP form has to apply the same floor of 0 to a negative capacity, or the two descriptions
  // of one map would disagree.
  EXPECT_NE(hdrgm_description({-0.3f, 2.5f, 0.0f, -1.0f}).find("hdrgm:HDRCapacityMax=\"0\""),
            std::string::npos);
  const GainMapParams p{-0.3f, 2.5f, 0.0f, 1.5f};
  const auto b = iso21496_metadata_block(p);
  // Of the flag bits only 0x40 is set; the reader reports it below as use_base_colour_space.
  EXPECT_EQ(b[4], 0x40);
  // 0xFFFFB333 is -19661 in two's complement, the fixed form of -0.3.
  EXPECT_EQ((std::vector<uint8_t>(b.begin() + 21, b.begin() + 25)),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xB3, 0x33}));
  // 1.5 * 65536 = 98304 = 0x00018000.
  EXPECT_EQ((std::vector<uint8_t>(b.begin() + 13, b.begin() + 17)),
            (std::vector<uint8_t>{0, 1, 0x80, 0}));
  auto meta = decode::gain_map_metadata_from_iso(base::ByteView(b.data(), b.size()));
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_TRUE(meta->use_base_colour_space);
  // The expected minimum is the rounded -19661 / 65536 and not -0.3f, since the rounded value is
  // what the block stores. The offsets of 0.015625 are 1/64, the same constant the gain
  // computation adds to both renditions.
  for (const auto& ch : meta->channels) {
    EXPECT_FLOAT_EQ(ch.gain_map_min, -19661.0f / 65536);
    EXPECT_FLOAT_EQ(ch.gain_map_max, 2.5f);
    EXPECT_FLOAT_EQ(ch.gamma, 1.0f);
    EXPECT_FLOAT_EQ(ch.offset_sdr, 0.015625f);
    EXPECT_FLOAT_EQ(ch.offset_hdr, 0.015625f);
  }
  const std::string xmp = hdrgm_description(p);
  EXPECT_NE(xmp.find("hdrgm:GainMapMin=\"-0.3000030517578125\""), std::string::npos);
  EXPECT_NE(xmp.find("hdrgm:HDRCapacityMax=\"1.5\""), std::string::npos);
  auto props = decode::read_hdrgm_properties(
      base::ByteView(reinterpret_cast<const uint8_t*>(xmp.data()), xmp.size()));
  ASSERT_TRUE(props);
  auto from_xmp = decode::gain_map_metadata_from_xmp(*props);
  ASSERT_TRUE(from_xmp) << from_xmp.error();
  // Exact equality is possible because the decimal text spells out the fixed-point value in full,
  // so parsing it loses nothing.
  EXPECT_EQ(from_xmp->channels, meta->channels);
}

// Wraps rdf:Description text in a whole packet, so the cases below differ only in their
// descriptions.
std::string description_packet(std::string_view description) {
  return interop::wrap_xmp_packet(std::string(description));
}

// Runs the edit on no packet at all, on a self-closing description and on one with a nested
// description. In each result the first rdf:Description must hold the version, and the container
// directory must state the map's length.
TEST(GainMapContainer, PrimaryPacketGainsTheVersionAndTheDirectory) {
  constexpr std::string_view kXmpNs = " xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"";
  // A self-closing element has no room for a child, so the edit has to turn its "/>" into an
  // opening tag plus a closing one.
  const std::string self_closing = description_packet(
      "  <rdf:Description rdf:about=\"\"" + std::string(kXmpNs) + " xmp:Rating=\"3\"/>\n");
  // The rdf:Description inside crs:Look is a nested structure. It must not be counted as a second
  // description, which would have the packet refused.
  const std::string with_look = description_packet(
      "  <rdf:Description rdf:about=\"\"" + std::string(kXmpNs) +
      " xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\">\n"
      "   <crs:Look><rdf:Description crs:Name=\"x\"/></crs:Look>\n  </rdf:Description>\n");
  for (const std::optional<std::string>& packet :
       {std::optional<std::string>(), std::optional(self_closing), std::optional(with_look)}) {
    auto r = primary_gain_map_xmp(packet, 1234);
    ASSERT_TRUE(r) << r.error().message;
    auto parsed = interop::parse_xml(*r);
    ASSERT_TRUE(parsed) << *r;
    // Elements are looked up by namespace, not by prefix, so this also proves that the inserted
    // prefixes are bound to the right namespaces.
    const auto* item = interop::find_first_element(parsed->root, kContainerNamespace, "Item");
    ASSERT_TRUE(item);
    const auto* d = interop::find_first_element(parsed->root, interop::kNsRdf, "Description");
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->attribute(kHdrgmNamespace, "Version"));
    EXPECT_EQ(d->attribute(kHdrgmNamespace, "Version")->value, "1.0");
    EXPECT_NE(r->find("Item:Semantic=\"GainMap\" Item:Mime=\"image/jpeg\" Item:Length=\"1234\""),
              std::string::npos);
    if (packet) {
      // The rest of the packet is kept byte for byte.
      EXPECT_TRUE(r->starts_with(packet->substr(0, packet->find("<rdf:Description") + 16)));
      // The compared tail starts one character before the indented closing tag, at the line break
      // that ends the description.
      EXPECT_TRUE(r->ends_with(packet->substr(packet->rfind(" </rdf:RDF>") - 1)));
    }
  }
  // The existing attribute stays in place and the directory follows as a child on its own line.
  EXPECT_NE(primary_gain_map_xmp(self_closing, 1)->find("xmp:Rating=\"3\">\n   <Container"),
            std::string::npos);
}

// Each packet is refused with its own reason instead of being edited on a guess. In the fourth
// case the description is found by namespace although its prefix is r, but the packet is refused
// because RDF is not bound to the expected prefix. In the last, hdrgm is already declared, and
// declaring it again on the same element would not be well-formed XML.
TEST(GainMapContainer, PrimaryPacketRefusals) {
  const struct {
    std::string packet;
    std::string message;
  } cases[] = {
      {"<x:xmpmeta", "XMP packet is not valid XML"},
      {"<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>", "XMP packet has no description"},
      {description_packet("  <rdf:Description rdf:about=\"\"/>\n  <rdf:Description "
                          "rdf:about=\"\"/>\n"),
       "XMP packet has more than one description"},
      {"<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><r:RDF "
       "xmlns:r=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><r:Description/></r:RDF>"
       "</x:xmpmeta>",
       "XMP packet's prefixes clash with the gain map's"},
      {description_packet("  <rdf:Description rdf:about=\"\" "
                          "xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\"/>\n"),
       "XMP packet's prefixes clash with the gain map's"},
  };
  for (const auto& c : cases) {
    auto r = primary_gain_map_xmp(c.packet, 1);
    ASSERT_FALSE(r) << c.packet;
    EXPECT_EQ(r.error().message, c.message);
  }
}

// Makes a flat 16 x 16 JPEG: a grey one serves as the gain map, a colour one as the primary. The
// primary already carries the edited XMP packet, with 0 as the map's length.
std::vector<uint8_t> tiny_jpeg(uint8_t value, bool grey) {
  if (grey) return *encode_grey_jpeg(std::vector<uint8_t>(16 * 16, value), 16, 16, 90);
  JpegParts p;
  p.width = p.height = 16;
  p.pixels.assign(16 * 16 * 3, value);
  p.xmp = *primary_gain_map_xmp(std::nullopt, 0);
  return *jpeg_with_xmp(p, 90);
}

// Follows the index by hand first, then through the reader, then through exiftool and djpeg, so an
// offset error shared by our writer and reader would still be caught.
TEST(GainMapContainer, JoinedFileIsReadBackByExiftoolAndOurReader) {
  const GainMapParams p{0.0f, 2.0f, 0.0f, 2.0f};
  auto map = gain_map_jpeg_segments(tiny_jpeg(200, true), p);
  ASSERT_TRUE(map) << map.error().message;
  auto file = join_gain_map_jpeg(tiny_jpeg(100, false), *map);
  ASSERT_TRUE(file) << file.error().message;
  // The MP entry of the gain map, added to the index's byte-order mark, lands on its SOI.
  const std::string bytes(file->begin(), file->end());
  // The length is given explicitly because the string holds a NUL, which would otherwise end it
  // after "MPF".
  const std::size_t mpf = bytes.find(std::string("MPF\0MM", 6));
  ASSERT_NE(mpf, std::string::npos);
  // "MM" marks the index as big-endian, so its numbers are read with the high byte first.
  const auto be32 = [&](std::size_t at) {
    return (uint32_t{(*file)[at]} << 24) | (uint32_t{(*file)[at + 1]} << 16) |
           (uint32_t{(*file)[at + 2]} << 8) | (*file)[at + 3];
  };
  // The index starts at mpf + 4, the place its offsets count from. The first image's size is at
  // mpf + 58, the second's size at mpf + 74 and its offset at mpf + 78.
  const uint32_t primary_size = be32(mpf + 58);
  // The two images adjoin with no padding, so their sizes add up to the file's.
  EXPECT_EQ(primary_size + map->size(), file->size());
  EXPECT_EQ(mpf + 4 + be32(mpf + 78), primary_size);
  EXPECT_EQ(be32(mpf + 74), map->size());
  EXPECT_EQ(std::vector<uint8_t>(file->begin() + primary_size, file->end()), *map);

  auto located = decode::read_gain_map(base::ByteView(file->data(), file->size()), 16, 16);
  ASSERT_TRUE(located) << located.error();
  // The outer result says that reading did not fail, the inner one that a gain map was found.
  ASSERT_TRUE(*located);
  EXPECT_EQ((*located)->start, primary_size);
  EXPECT_EQ((*located)->length, map->size());
  EXPECT_FLOAT_EQ((*located)->metadata.channels[0].gain_map_max, 2.0f);

  // Skipping leaves the test here, so the djpeg check at the end runs only where exiftool is
  // installed.
  if (!testing::have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  testing::ScratchDir dir("gain-map-container");
  std::ofstream(dir / "joined.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(file->data()),
             static_cast<std::streamsize>(file->size()));
  const auto tags = run_tool(
      "exiftool -q -s -n -G1 -MPF:NumberOfImages -MPF:MPImageLength "
      "-MPF:MPImageStart -XMP-hdrgm:Version -XMP-GContainer:all -a " +
      quoted(dir / "joined.jpg"));
  ASSERT_EQ(tags.status, 0) << tags.output;
  EXPECT_NE(tags.output.find("NumberOfImages                  : 2"), std::string::npos)
      << tags.output;
  EXPECT_NE(tags.output.find("MPImageLength                   : " + std::to_string(map->size())),
            std::string::npos)
      << tags.output;
  // exiftool reports the start as an absolute file position, so it equals primary_size and not the
  // stored relative offset.
  EXPECT_NE(tags.output.find("MPImageStart                    : " + std::to_string(primary_size)),
            std::string::npos)
      << tags.output;
  EXPECT_NE(tags.output.find("Version                         : 1.0"), std::string::npos);
  // The gain map's own XMP, as exiftool reads the embedded image.
  std::ofstream(dir / "map.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(map->data()), static_cast<std::streamsize>(map->size()));
  // The map must also stand as a JPEG of its own, with its parameters in its own XMP.
  const auto hdrgm = run_tool("exiftool -q -s -n -XMP-hdrgm:all " + quoted(dir / "map.jpg"));
  EXPECT_NE(hdrgm.output.find("GainMapMax                      : 2"), std::string::npos)
      << hdrgm.output;
  EXPECT_NE(hdrgm.output.find("BaseRenditionIsHDR              : False"), std::string::npos)
      << hdrgm.output;
  // A plain decoder must accept the joined file and ignore the second image after the first one's
  // end.
  EXPECT_EQ(run_tool("djpeg " + quoted(dir / "joined.jpg") + " > /dev/null").status, 0);
}

TEST(GainMapContainer, BundleAndJoinRefusals) {
  EXPECT_EQ(join_gain_map_jpeg(std::vector<uint8_t>{0xFF}, tiny_jpeg(1, true)).error().message,
            "Not a JPEG");
  EXPECT_EQ(gain_map_jpeg_segments(std::vector<uint8_t>{0, 0, 0}, {}).error().message,
            "Not a JPEG");
  // The block's length field has 16 bits, so 65536 bytes is the first size that does not fit.
  EXPECT_EQ(jxl_gain_map_bundle(std::vector<uint8_t>(65536), {}).error().message,
            "number too large to fit in target type");
  const std::vector<uint8_t> cs = {0xFF, 0x0A, 1, 2};
  const auto block = iso21496_metadata_block({});
  auto bundle = jxl_gain_map_bundle(block, cs);
  ASSERT_TRUE(bundle);
  // Eight fixed bytes, the 61-byte block and the 4-byte codestream make 73.
  ASSERT_EQ(bundle->size(), 8 + 61 + cs.size());
  EXPECT_EQ((*bundle)[0], 0);
  // The block's length is stored big-endian right after the version byte; the codestream comes
  // last and runs to the end.
  EXPECT_EQ(((*bundle)[1] << 8) | (*bundle)[2], 61);
  EXPECT_EQ(std::vector<uint8_t>(bundle->end() - 4, bundle->end()), cs);
}

}  // namespace
}  // namespace trevanoke::exports

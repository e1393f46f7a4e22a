// JPEG XMP embedding: packets that fit one APP1 segment travel whole, larger ones are split into
// a main packet and Extended XMP chunks that exiftool joins back to the same properties.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "trevanoke/base/digest.h"
#include "trevanoke/export/jpeg_writer.h"
#include "trevanoke/export/tests/export_test_support.h"
#include "trevanoke/interop/xmp_text.h"

namespace trevanoke::exports {
namespace {

using testing::quoted;
using testing::run_tool;

// Builds synthetic XMP packets whose size is set by filler letters, then checks how they are
// carried at three levels. The payload tests take the output of extended_xmp_payloads apart by
// byte offset, the file tests read the JPEG bytes that jpeg_with_xmp returns, and the round trip
// lets exiftool compare a split file with the packet it came from. The last test drives
// insert_app_segments directly. Fixed offsets recur throughout: packet text starts at byte 29 of
// the main payload and at byte 75 of an extended chunk.
constexpr std::string_view kNamespaces =
    "\n    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\""
    "\n    xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
    "\n    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\""
    "\n    xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\"";

// A packet with a camera-raw attribute and element, a pinned gain-map attribute, a label with an
// entity, and a description of `description_bytes` letters.
std::string packet_with(std::size_t description_bytes, std::size_t crs_bytes = 40) {
  // The tag stays open here so that the namespaces and the three attributes can be appended; the
  // ">" after hdrgm:Version closes it.
  std::string body = "  <rdf:Description rdf:about=\"\"";
  body += kNamespaces;
  body += "\n   xmp:Label=\"Red &amp; Blue\"";
  body += "\n   crs:Exposure2012=\"+0.50\"";
  body += "\n   hdrgm:Version=\"1.0\">\n";
  body += "   <dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">" +
          std::string(description_bytes, 'd') + "</rdf:li></rdf:Alt></dc:description>\n";
  body += "   <crs:Look><rdf:Description crs:Name=\"" + std::string(crs_bytes, 'c') +
          "\"/></crs:Look>\n";
  body +=
      "   <dc:subject><rdf:Bag><rdf:li>one</rdf:li><rdf:li>two</rdf:li></rdf:Bag>"
      "</dc:subject>\n";
  body += "  </rdf:Description>\n";
  return interop::wrap_xmp_packet(body);
}

// A packet of exactly `size` bytes: the description's text padded to fit.
std::string packet_of_size(std::size_t size) {
  // Each filler letter is one byte, so the packet grows one for one with the count. The size must
  // be at least that of the packet with no letters, or the unsigned subtraction wraps round.
  const std::size_t base = packet_with(0).size();
  return packet_with(size - base);
}

// An absent packet and an empty one are different inputs: std::nullopt leaves the optional unset,
// while an empty string sets it and still yields an APP1 segment.
JpegParts small_image(std::optional<std::string> xmp) {
  JpegParts p;
  p.width = 8;
  p.height = 8;
  p.pixels.assign(8 * 8 * 3, 128);
  p.xmp = std::move(xmp);
  return p;
}

// Reads a big-endian number, for example 00 01 00 02 as 65538. Each byte is widened before its
// shift, since a high byte of 0x80 or more would overflow a signed int. The caller must make sure
// four bytes exist from the offset on.
uint32_t be32(const std::vector<uint8_t>& b, std::size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

// The range is half open and unchecked: from must not exceed to, and to must not exceed the size.
std::string text_of(const std::vector<uint8_t>& b, std::size_t from, std::size_t to) {
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(from),
                     b.begin() + static_cast<std::ptrdiff_t>(to));
}

TEST(JpegXmp, PacketsBelowTheLimitTravelWholeAndLargerOnesAreSplit) {
  // A segment's 16-bit length counts its own two bytes, leaving 65533 for the payload. The 29-byte
  // header takes its share, so 65504 bytes of packet just fit and 65505 do not.
  for (const std::size_t size : {std::size_t{65504}, std::size_t{65505}}) {
    const std::string packet = packet_of_size(size);
    ASSERT_EQ(packet.size(), size);
    auto payloads = extended_xmp_payloads(packet);
    ASSERT_TRUE(payloads) << payloads.error().message;
    if (size == 65504) {
      ASSERT_EQ(payloads->size(), 1u);
      EXPECT_EQ(text_of((*payloads)[0], 29, (*payloads)[0].size()), packet);
      continue;
    }
    // The split: the camera-raw properties always move, even though the rest would have fitted.
    ASSERT_EQ(payloads->size(), 2u);
    const auto& main = (*payloads)[0];
    const auto& chunk = (*payloads)[1];
    const std::string main_text = text_of(main, 29, main.size());
    EXPECT_LT(main_text.size(), kMainPacketLimit);
    EXPECT_EQ(main_text.find("crs:Exposure2012"), std::string::npos);
    EXPECT_EQ(main_text.find("<crs:Look>"), std::string::npos);
    EXPECT_NE(main_text.find("hdrgm:Version=\"1.0\""), std::string::npos);
    EXPECT_NE(main_text.find("xmp:Label=\"Red &amp; Blue\""), std::string::npos);
    // Chunk layout: 35 bytes of header with its NUL, 32 of GUID up to 67, the full extended length
    // up to 71, this chunk's offset up to 75, then the data.
    EXPECT_EQ(text_of(chunk, 0, 35), std::string(kExtendedXmpHeader) + '\0');
    const std::string guid = text_of(chunk, 35, 67);
    const std::string extended = text_of(chunk, 75, chunk.size());
    EXPECT_EQ(be32(chunk, 67), extended.size());
    EXPECT_EQ(be32(chunk, 71), 0u);
    // The GUID is the MD5 of the extended text in upper-case hex, so the digest is raised to upper
    // case before comparing.
    std::string md5 = base::to_hex(base::md5(extended));
    for (char& c : md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(guid, md5);
    // The main packet must name the same GUID, as this is what ties the chunks to it.
    EXPECT_NE(main_text.find("xmpNote:HasExtendedXMP=\"" + guid + "\""), std::string::npos);
    EXPECT_NE(extended.find("crs:Exposure2012=\"+0.50\""), std::string::npos);
    EXPECT_NE(extended.find("<crs:Look>"), std::string::npos);
    EXPECT_EQ(extended.find("<?xpacket"), std::string::npos);
    // The same packet always gives the same GUID.
    EXPECT_EQ(*extended_xmp_payloads(packet), *payloads);
  }
}

TEST(JpegXmp, LongestPropertiesMoveFirstUntilTheMainPacketFits) {
  // The description alone is too large for the main packet: it moves, the subject stays.
  auto payloads = extended_xmp_payloads(packet_with(70000));
  ASSERT_TRUE(payloads) << payloads.error().message;
  ASSERT_EQ(payloads->size(), 3u);  // main and two chunks
  const std::string main = text_of((*payloads)[0], 29, (*payloads)[0].size());
  EXPECT_EQ(main.find("<dc:description>"), std::string::npos);
  EXPECT_NE(main.find("<dc:subject>"), std::string::npos);
  std::string joined;
  for (std::size_t i = 1; i < payloads->size(); ++i) {
    const auto& c = (*payloads)[i];
    // Checked before appending, so the expected offset is the number of bytes in the chunks
    // already read. This also proves that the chunks come in order without gaps.
    EXPECT_EQ(be32(c, 71), joined.size());
    joined += text_of(c, 75, c.size());
    EXPECT_LE(c.size(), kExtendedChunkSize + kExtendedChunkOverhead);
  }
  // The length field holds the total over both chunks, not the size of the first one.
  EXPECT_EQ(be32((*payloads)[1], 67), joined.size());
  EXPECT_EQ((*payloads)[1].size(), kExtendedChunkSize + kExtendedChunkOverhead);
  EXPECT_NE(joined.find("<dc:description>"), std::string::npos);
}

TEST(JpegXmp, SplitFailuresAreClearErrors) {
  // All three packets exceed 65504 bytes, so they cannot travel whole and must reach the splitting
  // code. They fail in turn on an unclosed element, on well-formed XML without a description, and
  // on a main packet that cannot shrink.
  const struct {
    std::string packet;
    std::string message;
  } cases[] = {
      {"<x:xmpmeta>" + std::string(70000, 'a'), "XMP packet is not valid XML"},
      {"<a>" + std::string(70000, 'a') + "</a>", "XMP packet has no description"},
      // A pinned gain-map property never moves.
      {interop::wrap_xmp_packet("  <rdf:Description rdf:about=\"\" "
                                "xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\" "
                                "hdrgm:Version=\"" +
                                std::string(70000, '1') + "\"/>\n"),
       "XMP is too large for a JPEG even when split"},
  };
  for (const auto& c : cases) {
    auto r = extended_xmp_payloads(c.packet);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(JpegXmp, EmptyPacketGivesAHeaderOnlySegmentRightAfterApp0) {
  auto jpeg = jpeg_with_xmp(small_image(std::string()), 90);
  ASSERT_TRUE(jpeg);
  const auto& b = *jpeg;
  ASSERT_EQ(b[2], 0xFF);
  ASSERT_EQ(b[3], 0xE0);
  // The APP0 length counts its own two bytes, which start at offset 4, so the next marker is at 4
  // plus that length: a length of 16 puts it at 20.
  const std::size_t app1 = 4 + ((std::size_t{b[4]} << 8) | b[5]);
  EXPECT_EQ(b[app1], 0xFF);
  EXPECT_EQ(b[app1 + 1], 0xE1);
  // Two length bytes plus the 29-byte header, with no packet text after them.
  EXPECT_EQ((std::size_t{b[app1 + 2]} << 8) | b[app1 + 3], 31u);
  EXPECT_EQ(text_of(b, app1 + 4, app1 + 4 + 29), std::string(kXmpHeader) + '\0');
}

// exiftool joins the extended packet back: every property it reads from the JPEG equals what it
// reads from the packet we meant to write, HasExtendedXMP aside.
TEST(JpegXmp, ExiftoolJoinsTheExtendedPacketBack) {
  if (!testing::have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  testing::ScratchDir dir("jpeg-xmp");
  // The description alone needs at least three chunks, as one segment holds no more than 65533
  // bytes.
  const std::string packet = packet_with(140000);
  auto jpeg = jpeg_with_xmp(small_image(packet), 90);
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before exiftool opens it.
  std::ofstream(dir / "split.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg->data()),
             static_cast<std::streamsize>(jpeg->size()));
  std::ofstream(dir / "whole.xmp", std::ios::binary) << packet;
  const std::string args = " -q -q -s -xmp:all -n -x XMP:HasExtendedXMP -x XMP:XMPToolkit ";
  const auto from_jpeg = run_tool("exiftool" + args + quoted(dir / "split.jpg"));
  const auto from_packet = run_tool("exiftool" + args + quoted(dir / "whole.xmp"));
  ASSERT_EQ(from_jpeg.status, 0) << from_jpeg.output;
  // Guards the comparison below, which two empty outputs would also pass.
  EXPECT_NE(from_packet.output.find("Exposure2012"), std::string::npos);
  EXPECT_NE(from_packet.output.find("Description"), std::string::npos);
  // exiftool lists the properties in reading order, which the split changes.
  const auto sorted_lines = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // Lines are cut to 80 characters, which keeps the huge description out of failure messages.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, 80));
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sorted_lines(from_jpeg.output), sorted_lines(from_packet.output));
  // Makes up for the cut lines: a description missing its tail would match in the first 80
  // characters but change the total size.
  EXPECT_EQ(from_jpeg.output.size(), from_packet.output.size());
  const auto note = run_tool("exiftool -q -s3 -XMP:HasExtendedXMP " + quoted(dir / "split.jpg"));
  // The 32 digits of the GUID and a newline.
  EXPECT_EQ(note.output.size(), 33u) << note.output;
  // The decoder still opens the file.
  EXPECT_EQ(run_tool("djpeg " + quoted(dir / "split.jpg") + " > /dev/null").status, 0);
}

TEST(JpegXmp, InsertAppSegmentsRefusesBrokenInput) {
  auto plain = jpeg_with_xmp(small_image(std::nullopt), 90);
  ASSERT_TRUE(plain);
  auto ok = insert_app_segments(*plain, 0xE2, {{1, 2, 3}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->positions.size(), 1u);
  // A position points at the first payload byte. The two length bytes come just before it, and the
  // marker's second byte before those.
  EXPECT_EQ(ok->jpeg[ok->positions[0] - 3], 0xE2);
  EXPECT_EQ(ok->jpeg[ok->positions[0]], 1);
  // The APP1 segment claims 0x4000 bytes, 16384, but only two follow its length field.
  const std::vector<uint8_t> past = {0xFF, 0xD8, 0xFF, 0xE1, 0x40, 0x00, 0, 0};
  auto r = insert_app_segments(past, 0xE2, {{1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "A JPEG segment runs past its end");
  // One byte over the limit: 65534 plus the two length bytes is 65536, which 16 bits cannot hold.
  auto big = insert_app_segments(*plain, 0xE2, {std::vector<uint8_t>(65534)});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "A JPEG segment is too large");
}

}  // namespace
}  // namespace trevanoke::exports

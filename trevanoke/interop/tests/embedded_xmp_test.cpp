// The embedded XMP packet finder: the packet text rules, the exact tag 700 range a DNG writer
// patches, and the packet of every container compared with exiftool's own copy of it, on files
// exiftool wrote and on real camera files.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "trevanoke/decode/lens/tests/tiff_fixture.h"
#include "trevanoke/interop/embedded_xmp.h"
#include "trevanoke/interop/tests/exif_test_support.h"
#include "trevanoke/interop/xmp_descriptive.h"
#include "trevanoke/interop/xmp_document.h"

namespace trevanoke::interop {
namespace {

using decode::lens::testing::TiffWriter;
using namespace testing;

constexpr std::string_view kPacket =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
    "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"3\"/></rdf:RDF></x:xmpmeta>";

std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(ExtractXmpText, PacketTextRules) {
  const std::string wrapped =
      "<?xpacket begin=\"\"?>" + std::string(kPacket) + "<?xpacket end=\"w\"?>";
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"wrapped", wrapped, std::string(kPacket)},
      {"trailing NULs", std::string(kPacket) + std::string(3, '\0'), std::string(kPacket)},
      {"binary before", std::string("\xFF\xD8\x00\x10junk", 8) + std::string(kPacket),
       std::string(kPacket)},
      {"no closing tag, whole text", "<x:xmpmeta><rdf:RDF/>", "<x:xmpmeta><rdf:RDF/>"},
      {"bare RDF", "<rdf:RDF></rdf:RDF>", "<rdf:RDF></rdf:RDF>"},
      {"bad UTF-8 inside", "<x:xmpmeta>\xC3</x:xmpmeta>", std::nullopt},
      {"no markup", "xmpmeta rdf:RDF", std::nullopt},
      {"only NULs", std::string(4, '\0'), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_xmp_text(base::ByteView::of(c.bytes)), c.text) << c.name;
  }
}

// A little-endian TIFF whose IFD0 holds tag 700 with the packet (and a width), the packet after
// the directory.
std::vector<uint8_t> tiff_with_xmp(std::string_view packet, uint16_t type = tiff::kTypeByte) {
  TiffWriter w;
  std::vector<uint8_t> out = w.header();
  w.append_ifd(out, {w.shorts(256, {16}), {700, type, uint32_t(packet.size()), bytes_of(packet)}});
  return out;
}

TEST(EmbeddedXmp, TiffTagRangeIsExact) {
  const auto file = tiff_with_xmp(kPacket);
  auto xmp = find_embedded_xmp(view(file), true);
  ASSERT_TRUE(xmp);
  EXPECT_EQ(xmp->place, XmpPlace::kTiffTag);
  EXPECT_EQ(xmp->text, kPacket);
  ASSERT_TRUE(xmp->range && xmp->tiff_entry_offset);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(file.data()) + xmp->range->offset,
                             xmp->range->length),
            kPacket);
  // The directory entry: tag 700, its count and its value offset as the range says.
  const uint8_t* entry = file.data() + *xmp->tiff_entry_offset;
  EXPECT_EQ(base::load_le<uint16_t>(entry), 700);
  EXPECT_EQ(base::load_le<uint32_t>(entry + 4), xmp->range->length);
  EXPECT_EQ(base::load_le<uint32_t>(entry + 8), xmp->range->offset);

  // A tag 700 of type SHORT is refused: a raw photo then has no packet, another photo falls to
  // the scan (which finds the text and says so).
  const auto shorts = tiff_with_xmp(kPacket, tiff::kTypeShort);
  EXPECT_FALSE(find_embedded_xmp(view(shorts), true));
  auto scanned = find_embedded_xmp(view(shorts), false);
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->place, XmpPlace::kScan);
  // A packet running past the end of the file is refused.
  auto cut = file;
  cut.resize(cut.size() - 20);
  EXPECT_FALSE(find_tiff_xmp(*std::make_unique<tiff::BufferSource>(view(cut)), cut.size()));
}

TEST(EmbeddedXmp, CompressedPngTextAndJpegSegmentsPastTheFirstWindow) {
  // A compressed iTXt "XML:com.adobe.xmp" chunk is inflated; it has no stored range.
  std::vector<uint8_t> deflated(compressBound(kPacket.size()));
  uLongf size = deflated.size();
  ASSERT_EQ(compress2(deflated.data(), &size, reinterpret_cast<const Bytef*>(kPacket.data()),
                      kPacket.size(), 9),
            Z_OK);
  deflated.resize(size);
  std::vector<uint8_t> itxt = bytes_of(std::string_view("XML:com.adobe.xmp\0\1\0\0\0", 22));
  append(itxt, deflated);
  std::vector<uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  append(png, be32(uint32_t(itxt.size())));
  append(png, std::string_view("iTXt"));
  append(png, itxt);
  append(png, be32(0));
  append(png, concat({be32(0), bytes_of("IEND"), be32(0)}));
  auto from_png = find_embedded_xmp(view(png), false);
  ASSERT_TRUE(from_png);
  EXPECT_EQ(from_png->place, XmpPlace::kPngItxt);
  EXPECT_EQ(from_png->text, kPacket);
  EXPECT_FALSE(from_png->range);
  // Damaged compressed text gives none, and no packet is made up from the scan.
  png[8 + 8 + 22 + 2] ^= 0xFF;
  auto damaged = find_embedded_xmp(view(png), false);
  EXPECT_TRUE(!damaged || damaged->place != XmpPlace::kPngItxt);

  // A JPEG whose XMP segment follows two large ICC segments, beyond the first 64 KiB.
  std::vector<uint8_t> payload = bytes_of(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29));
  append(payload, kPacket);
  const std::vector<uint8_t> filler(65000, 0x20);
  const auto jpeg = concat({{0xFF, 0xD8},
                            jpeg_segment(0xE2, filler),
                            jpeg_segment(0xE2, filler),
                            jpeg_segment(0xE1, payload),
                            {0xFF, 0xDA, 0, 2, 0xFF, 0xD9}});
  auto from_jpeg = find_embedded_xmp(view(jpeg), false);
  ASSERT_TRUE(from_jpeg);
  EXPECT_EQ(from_jpeg->place, XmpPlace::kJpegApp1);
  EXPECT_EQ(from_jpeg->range->offset, 2 + 2 * (65000 + 4) + 4 + 29u);
}

// The text of a stored packet whose first x:xmpmeta tags are not its root's (a closing tag in a
// comment) is the stored text whole: a write must not begin from a piece of it.
TEST(EmbeddedXmp, APacketWhoseFirstClosingTagIsInACommentIsTakenWhole) {
  const std::string packet =
      "<?xpacket begin=\"\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><!-- </x:xmpmeta> --><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
      "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"3\"/></rdf:RDF></x:xmpmeta>"
      "<?xpacket end=\"w\"?>";
  std::vector<uint8_t> payload = bytes_of(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29));
  append(payload, packet);
  const auto jpeg =
      concat({{0xFF, 0xD8}, jpeg_segment(0xE1, payload), {0xFF, 0xDA, 0, 2, 0xFF, 0xD9}});
  auto xmp = find_embedded_xmp(view(jpeg), false);
  ASSERT_TRUE(xmp);
  EXPECT_EQ(xmp->refused, "");
  EXPECT_EQ(xmp->text, packet);
  EXPECT_EQ(read_descriptive_metadata(xmp->text)->rating, 3);
}

class EmbeddedXmpAgainstExiftool : public ToolFixtures {
 protected:
  // Our packet of a file compared with exiftool's copy of the XMP block: the same text, and
  // where the finder gives a range, exactly the bytes exiftool reads there.
  void expect_packet_matches(const fs::path& file, bool is_raw, XmpPlace place) {
    SCOPED_TRACE(file.string());
    auto xmp = find_embedded_xmp(file.string(), is_raw);
    ASSERT_TRUE(xmp);
    EXPECT_EQ(xmp->place, place);
    const std::vector<uint8_t> block = exiftool_block(file, "XMP");
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(extract_xmp_text(view(block)), xmp->text);
    EXPECT_EQ(xmp->refused, "");
    if (xmp->range) {
      const std::vector<uint8_t> all = read_file(file);
      ASSERT_LE(xmp->range->offset + xmp->range->length, all.size());
      const std::vector<uint8_t> stored(all.begin() + xmp->range->offset,
                                        all.begin() + xmp->range->offset + xmp->range->length);
      EXPECT_EQ(extract_xmp_text(view(stored)), xmp->text);
      // The range holds the stored packet exactly as exiftool reads it, padding included.
      EXPECT_EQ(stored, block);
    }
  }
};

TEST_F(EmbeddedXmpAgainstExiftool, EveryContainerExiftoolWritesTo) {
  const std::pair<const char*, XmpPlace> kinds[] = {
      {"jpg", XmpPlace::kJpegApp1},     {"png", XmpPlace::kPngItxt},
      {"tif", XmpPlace::kTiffTag},      {"webp", XmpPlace::kWebpChunk},
      {"heic", XmpPlace::kIsobmffItem}, {"avif", XmpPlace::kIsobmffItem},
      {"jxl", XmpPlace::kJxlBox}};
  int made = 0;
  for (const auto& [kind, place] : kinds) {
    const fs::path file = make_image(kind);
    if (file.empty()) continue;
    ASSERT_TRUE(exiftool_write(file, {"-XMP-xmp:Rating=4", "-XMP-xmp:Label=Red"})) << kind;
    expect_packet_matches(file, false, place);
    auto xmp = find_embedded_xmp(file.string(), false);
    auto metadata = read_descriptive_metadata(xmp->text);
    ASSERT_TRUE(metadata) << kind;
    EXPECT_EQ(metadata->rating, 4) << kind;
    EXPECT_EQ(metadata->label, "Red") << kind;
    ++made;
  }
  EXPECT_GE(made, 3);
}

// One rule for the packet of every container: the bytes it is stored in are judged whole by the
// packet check, as a sidecar's text is, so a document type declaration before the x:xmpmeta
// element, or the rdf prefix bound to another namespace, makes any container's packet refused.
TEST_F(EmbeddedXmpAgainstExiftool, EveryContainersStoredPacketIsJudgedWhole) {
  const std::string body =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"RDF\"><rdf:Description "
      "rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
      "xmp:Rating=\"4\"/></rdf:RDF></x:xmpmeta>";
  auto block = [&](std::string_view before, std::string_view rdf) {
    std::string text = body;
    text.replace(text.find("RDF\"><"), 3, rdf);
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n" +
           std::string(before) + text + "\n<?xpacket end=\"w\"?>";
  };
  const std::string rdf_ns(kNsRdf);
  const struct {
    const char* name;
    std::string block;
    std::string refused;
  } packets[] = {
      {"a packet Lightroom would write", block("", rdf_ns), ""},
      {"a document type declaration before the x:xmpmeta element",
       block("<!DOCTYPE x:xmpmeta>\n", rdf_ns), "The XML text has a document type declaration"},
      {"the rdf prefix bound to another namespace", block("", "http://example.com/rdf#"),
       "The XMP packet binds the prefix rdf to another namespace than RDF's"},
  };
  std::vector<std::pair<fs::path, bool>> files;
  for (const char* kind : {"jpg", "png", "tif", "webp", "heic", "avif", "jxl"}) {
    if (const fs::path file = make_image(kind); !file.empty()) files.emplace_back(file, false);
  }
  const fs::path cr3 = "../shared/rawsamples/metadata-only/exiftool_CanonRaw.cr3";
  if (fs::exists(cr3)) {
    fs::copy_file(cr3, dir_ / "canon.cr3");
    files.emplace_back(dir_ / "canon.cr3", true);
  }
  ASSERT_GE(files.size(), 3u);
  const fs::path written = dir_ / "packet.xmp";
  for (const auto& [file, is_raw] : files) {
    for (const auto& p : packets) {
      SCOPED_TRACE(file.filename().string() + ": " + p.name);
      {
        std::ofstream out(written, std::ios::binary | std::ios::trunc);
        out << p.block;
      }
      ASSERT_TRUE(exiftool_write(file, {"-xmp<=" + written.string()}));
      // exiftool stores the block as it is (a PNG's trailer says "r", read-only).
      const std::vector<uint8_t> stored = exiftool_block(file, "XMP");
      ASSERT_EQ(extract_xmp_text(view(stored)), extract_xmp_text(base::ByteView::of(p.block)));
      auto xmp = find_embedded_xmp(file.string(), is_raw);
      ASSERT_TRUE(xmp);
      EXPECT_EQ(xmp->refused, p.refused);
    }
  }
}

TEST_F(EmbeddedXmpAgainstExiftool, BrotliCompressedJpegXlBox) {
  if (!tool_exists("cjxl")) GTEST_SKIP() << "no cjxl";
  const fs::path jpg = make_image("jpg");
  ASSERT_TRUE(exiftool_write(jpg, {"-XMP-xmp:Rating=2"}));
  const fs::path jxl = dir_ / "recompressed.jxl";
  ASSERT_EQ(run_tool({"cjxl", jpg.string(), jxl.string()}), 0);
  auto xmp = find_embedded_xmp(jxl.string(), false);
  ASSERT_TRUE(xmp);
  EXPECT_EQ(xmp->place, XmpPlace::kJxlBox);
  EXPECT_FALSE(xmp->range);
  EXPECT_EQ(read_descriptive_metadata(xmp->text)->rating, 2);
  // exiftool here reads no "brob" box; the box holds the JPEG's packet as it was.
  EXPECT_EQ(extract_xmp_text(view(exiftool_block(jpg, "XMP"))), xmp->text);
}

TEST_F(EmbeddedXmpAgainstExiftool, RealCameraFiles) {
  const std::string meta = "../shared/rawsamples/metadata-only/";
  const std::pair<std::string, XmpPlace> files[] = {
      {meta + "exiftool_CanonRaw.cr3", XmpPlace::kCr3Uuid},
      {meta + "exiftool_DNG.dng", XmpPlace::kTiffTag},
      // The camera's own packet, an empty rdf:RDF.
      {meta + "imagemeta_Nikon-D7100_NEF.exif.nef", XmpPlace::kTiffTag},
      {meta + "filetype_fixture-Leica-M10.dng", XmpPlace::kTiffTag},
      {"../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng", XmpPlace::kTiffTag},
      {"/usr/share/libjxl-testdata/jxl/jpeg_reconstruction/1x1_exif_xmp.jpg", XmpPlace::kJpegApp1},
      {"/usr/share/libjxl-testdata/jxl/jpeg_reconstruction/1x1_exif_xmp.jxl", XmpPlace::kJxlBox},
      {"/usr/share/libjxl-testdata/external/wide-gamut-tests/P3-sRGB-red.png", XmpPlace::kPngItxt},
  };
  // The iPhone DNG's only packet belongs to an auxiliary matte image in a SubIFD: the photo has
  // none of its own.
  if (fs::exists(meta + "exiv2_iPhone_IMG_1361.dng")) {
    EXPECT_FALSE(find_embedded_xmp(meta + "exiv2_iPhone_IMG_1361.dng", true));
  }
  int seen = 0;
  for (const auto& [path, place] : files) {
    if (!fs::exists(path)) continue;
    if (exiftool_block(path, "XMP").empty()) {
      // Nothing embedded: the finder must not make one up from the file's bytes.
      EXPECT_FALSE(find_embedded_xmp(path, true)) << path;
      continue;
    }
    expect_packet_matches(
        path,
        place != XmpPlace::kJpegApp1 && place != XmpPlace::kJxlBox && place != XmpPlace::kPngItxt,
        place);
    ++seen;
  }
  if (seen == 0) GTEST_SKIP() << "no real files with XMP";
}

}  // namespace
}  // namespace trevanoke::interop

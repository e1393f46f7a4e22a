// The written files as independent tools read them: every file type opens in its reference
// decoder and passes exiftool's validation, exiftool reads back the EXIF, ICC description and XMP
// we wrote, the decoders give back the samples exactly where the format is lossless, a JPEG byte
// budget lands at or just under its limit on a real photograph, HDR files decode to their
// transfer functions' values, and failed exports leave no file behind.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "trevanoke/export/export_exif.h"
#include "trevanoke/export/export_writer.h"
#include "trevanoke/export/jxl_writer.h"
#include "trevanoke/export/png_writer.h"
#include "trevanoke/export/tests/export_test_support.h"
#include "trevanoke/export/tiff_writer.h"

namespace trevanoke::exports {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The photo comes with a system package and may be absent. real_photo() then gives nothing and the
// budget test is skipped.
constexpr const char* kMatePhoto = "/usr/share/backgrounds/mate/nature/Dune.jpg";

// Builds the metadata whose values the file type test looks for by text: Make, Artist,
// DateTimeOriginal, the XMP Rating of 4 and the CreatorTool. A changed value here has to be
// changed in those expectations too. The TIFF layout test takes only the EXIF part and adds
// entries of its own.
ExportMetadata sample_metadata() {
  ExportMetadata m;
  ExportExif e;
  e.ifd0.push_back(tiff::tiff_ascii_entry(exif_tags::kMake, "Canon"));
  e.ifd0.push_back(tiff::tiff_ascii_entry(exif_tags::kModel, "Canon EOS 30D"));
  e.ifd0.push_back(tiff::tiff_ascii_entry(exif_tags::kArtist, "A. Photographer"));
  e.exif.push_back(tiff::tiff_ascii_entry(exif_tags::kDateTimeOriginal, "2024:05:01 10:20:30"));
  // 1/125 s is 0.008 s, the exposure that sample_camera() gives as a float, so the two sources of
  // camera facts agree.
  e.exif.push_back(tiff::tiff_rational_entry(exif_tags::kExposureTime, 1, 125));
  m.exif = std::move(e);
  m.xmp = R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/"
   xmp:CreatorTool=")" +
          std::string(kExportSoftware) + R"(" xmp:Rating="4" xmp:Label="Red"/>
 </rdf:RDF>
</x:xmpmeta>
<?xpacket end="w"?>)";
  m.resolution = 300;
  m.camera = true;
  return m;
}

CameraFacts sample_camera() {
  return CameraFacts{"Canon", "Canon EOS 30D", "EF-S 17-85mm", 400, 0.008f, 5.6f, 35};
}

// Lists the tags one a line, with -s printing the tag name padded to a fixed column and -a keeping
// duplicates. The callers search for the name, its padding and the value as one string, so other
// exiftool options here would break their comparisons.
std::string exif_tags_of(const fs::path& file) {
  return run_tool("exiftool -a -G1 -s " + quoted(file)).output;
}

// Takes exiftool's own findings as the verdict. The exit status alone is not enough, as a file
// with mere warnings can still be read with status 0, so the text is searched as well. The search
// is case-sensitive, and -a keeps a second warning from being hidden behind the first.
void expect_valid(const fs::path& file) {
  const ToolRun v = run_tool("exiftool -validate -warning -a " + quoted(file));
  EXPECT_EQ(v.status, 0) << v.output;
  EXPECT_EQ(v.output.find("Error"), std::string::npos) << v.output;
  EXPECT_EQ(v.output.find("offset"), std::string::npos) << v.output;
  EXPECT_EQ(v.output.find("Warning"), std::string::npos) << v.output;
}

// One exported file and how to check it. The extension in the name selects the format to write,
// and an empty icc_description turns the profile check off.
struct FileCase {
  const char* name;
  engine::OutputSpace space;
  const char* icc_description;
  const char* decoder;               // {} is the file
  // The default size has sides that are not multiples of 8 (97 = 12 * 8 + 1, 61 = 7 * 8 + 5), so
  // block-based encoders meet partial blocks at the right and bottom edges.
  uint32_t width = 97, height = 61;  // a JPEG of a million pixels or more is encoded in bands
};

class EveryFileType : public ::testing::TestWithParam<FileCase> {};

// Exports one gradient with full metadata, then checks the file three ways: its decoder runs
// without complaint, exiftool validates it, and the tags read back hold what was put in.
TEST_P(EveryFileType, OpensInItsDecoderAndCarriesItsMetadata) {
  const FileCase& c = GetParam();
  // One missing tool skips the case even when its own decoder is there, because exiftool is needed
  // by each case and the others are not told apart.
  for (const char* tool : {"exiftool", "djpeg", "pngcheck", "tiffinfo", "tifftopnm", "djxl"})
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  ScratchDir dir(std::string("types-") + c.name);
  const fs::path out = dir / c.name;
  const engine::Rendered image = gradient_image(c.width, c.height, c.space);
  ExportLimits limits;
  // Only the JPEG XL case is affected.
  limits.jpeg_xl_lossy = false;
  auto r = export_photo(out, dir / "source.cr2", image, sample_camera(), limits, sample_metadata(),
                        true);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->over_size_limit);
  std::string decode = c.decoder;
  // The command must contain {}. Without it find() gives npos and replace() throws. The file is
  // put in quoted because the command goes through a shell.
  decode.replace(decode.find("{}"), 2, quoted(out));
  // Only the djxl command holds OUT, since djxl is given a file to write to. The other tools print
  // their result, which run_tool() collects.
  if (const auto at = decode.find("OUT"); at != std::string::npos) {
    decode.replace(at, 3, quoted(dir / "decoded.ppm"));
  }
  // The output mixes standard output and standard error, so for a decoder such as djpeg it holds
  // the decoded image along with the messages. The status is the raw value from pclose(), where 0
  // means a normal exit with code 0.
  const ToolRun d = run_tool(decode);
  EXPECT_EQ(d.status, 0) << decode << "\n" << d.output;
  // libtiff has no name for the Interoperability pointer of the Exif IFD; nothing else warns.
  std::string warnings;
  // Drops the one accepted libtiff message line by line and keeps the rest, so a second warning in
  // the same run still fails the test.
  std::istringstream lines(d.output);
  for (std::string line; std::getline(lines, line);)
    if (line.find("Unknown field with tag 40965") == std::string::npos) warnings += line + "\n";
  EXPECT_EQ(warnings.find("Warning"), std::string::npos) << d.output;
  expect_valid(out);
  const std::string tags = exif_tags_of(out);
  EXPECT_NE(tags.find("Make                            : Canon"), std::string::npos) << tags;
  EXPECT_NE(tags.find("Artist                          : A. Photographer"), std::string::npos);
  EXPECT_NE(tags.find("Software                        : " + std::string(kExportSoftware)),
            std::string::npos);
  EXPECT_NE(tags.find("DateTimeOriginal                : 2024:05:01 10:20:30"), std::string::npos);
  // A TIFF gives its size in IFD0 only; EXIF forbids the Exif pixel dimensions there.
  const bool tiff = out.extension() == ".tif" || out.extension() == ".tiff";
  // The width stands under a different tag name by format: 97 is looked for as ImageWidth in a
  // TIFF and as ExifImageWidth elsewhere.
  EXPECT_NE(tags.find(std::string(tiff ? "ImageWidth                      : "
                                       : "ExifImageWidth                  : ") +
                      std::to_string(c.width)),
            std::string::npos)
      << tags;
  if (tiff) {
    EXPECT_EQ(tags.find("ExifImageWidth"), std::string::npos) << tags;
  }
  EXPECT_NE(tags.find("CreatorTool                     : " + std::string(kExportSoftware)),
            std::string::npos);
  EXPECT_NE(tags.find("Rating                          : 4"), std::string::npos);
  // The JPEG XL case has an empty description, so no ProfileDescription is expected there.
  if (*c.icc_description) {
    EXPECT_NE(tags.find(std::string("ProfileDescription              : ") + c.icc_description),
              std::string::npos)
        << tags;
  }
  // The export writes under a temporary name first. A successful one must leave no file under such
  // a name beside the result.
  EXPECT_TRUE(dir.partial_files().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Writers, EveryFileType,
    ::testing::Values(
        FileCase{"srgb.jpg", engine::OutputSpace::kSrgb, "sRGB built-in", "djpeg -ppm {}"},
        FileCase{"adobe.jpg", engine::OutputSpace::kAdobeRgb, "A98C", "djpeg -ppm {}"},
        FileCase{"banded.jpg", engine::OutputSpace::kSrgb, "sRGB built-in", "djpeg -ppm {}", 1300,
                 800},
        FileCase{"srgb.png", engine::OutputSpace::kSrgb, "sRGB built-in", "pngcheck -v {}"},
        FileCase{"adobe.png", engine::OutputSpace::kAdobeRgb, "A98C", "pngtopnm {}"},
        FileCase{"srgb.tif", engine::OutputSpace::kSrgb, "sRGB built-in", "tiffinfo -D {}"},
        FileCase{"adobe.tif", engine::OutputSpace::kAdobeRgb, "A98C", "tiffinfo {}"},
        FileCase{"prophoto.tiff", engine::OutputSpace::kProPhoto, "ROMM", "tifftopnm {}"},
        FileCase{"srgb.jxl", engine::OutputSpace::kSrgb, "", "djxl {} OUT"}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in a parameter name, so srgb.jpg
      // becomes srgb_jpg. A file name with another character, such as a hyphen, would need
      // replacing here too.
      std::string n = info.param.name;
      for (char& ch : n)
        if (ch == '.') ch = '_';
      return n;
    });

// The lossless formats decode to the very samples written; the JPEG at quality 100 to within
// JPEG error.
TEST(Writers, LosslessFormatsGiveBackTheirSamples) {
  for (const char* tool : {"pngtopnm", "tifftopnm", "djxl", "djpeg"})
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  ScratchDir dir("lossless");
  const engine::Rendered image = gradient_image(130, 77);
  // The reference for the PNG, JPEG XL and JPEG files. The TIFF is compared with the 16-bit form
  // of the same image instead.
  const std::vector<uint8_t> rgb8 = image.rgb8();
  ExportLimits limits;
  limits.jpeg_xl_lossy = false;
  limits.quality = 100;
  for (const char* name : {"a.png", "a.tif", "a.jxl", "a.jpg"}) {
    const fs::path out = dir / name;
    ASSERT_TRUE(export_photo(out, dir / "s.dng", image, {}, limits, {}, true)) << name;
    std::optional<Ppm> ppm;
    const std::string ext = out.extension().string();
    if (ext == ".png") ppm = decode_to_ppm("pngtopnm " + quoted(out));
    if (ext == ".tif") ppm = decode_to_ppm("tifftopnm -byrow " + quoted(out) + " 2>/dev/null");
    if (ext == ".jpg") ppm = decode_to_ppm("djpeg -ppm " + quoted(out));
    if (ext == ".jxl") {
      // djxl writes its PPM to a file, so its exit status is checked here and the file parsed
      // afterwards, while the other decoders go through decode_to_ppm(), which does both.
      ASSERT_EQ(run_tool("djxl " + quoted(out) + " " + quoted(dir / "jxl.ppm")).status, 0);
      ppm = parse_ppm(read_file(dir / "jxl.ppm"));
    }
    ASSERT_TRUE(ppm) << name;
    ASSERT_EQ(ppm->width, 130u);
    ASSERT_EQ(ppm->height, 77u);
    if (ext == ".tif") {
      // The TIFF is expected to hold 16 bits a sample even though the source image has 8. The
      // maxval check comes first, so a file written in 8 bits is reported as such and not as a
      // mass of differing samples.
      ASSERT_EQ(ppm->maxval, 65535u);
      EXPECT_EQ(ppm->samples, image.rgb16()) << name;
    } else if (ext == ".jpg") {
      double se = 0;
      // The subtraction is done in int, so a decoded sample below its original gives a negative
      // difference and not a wrapped one.
      for (std::size_t i = 0; i < rgb8.size(); ++i) se += std::pow(ppm->samples[i] - rgb8[i], 2.0);
      // A PSNR of 40 dB means a mean squared error of 65025 / 10000, about 6.5, or a typical error
      // of 2.5 steps out of 255. With no error at all the quotient is infinite and still passes.
      const double psnr = 10 * std::log10(255.0 * 255.0 / (se / rgb8.size()));
      EXPECT_GT(psnr, 40.0);
    } else {
      // parse_ppm() widens 8-bit samples without scaling them, so 200 stays 200 and the expected
      // bytes are widened the same way. Comparing the vectors also compares their lengths.
      EXPECT_EQ(ppm->samples, std::vector<uint16_t>(rgb8.begin(), rgb8.end())) << name;
    }
  }
}

// A real photograph as 8-bit samples, decoded by djpeg.
std::optional<engine::Rendered> real_photo() {
  // An empty result means the photo or djpeg is missing, or decoding failed. The caller skips its
  // test in each of these cases.
  if (!fs::exists(kMatePhoto) || !have_tool("djpeg")) return std::nullopt;
  auto ppm = decode_to_ppm(std::string("djpeg -ppm ") + kMatePhoto);
  if (!ppm) return std::nullopt;
  engine::Rendered r;
  // Narrows the samples back to bytes, which loses nothing because djpeg writes this photo's PPM
  // with a maxval of 255.
  r.samples = std::vector<uint8_t>(ppm->samples.begin(), ppm->samples.end());
  r.width = ppm->width;
  r.height = ppm->height;
  return r;
}

// Checks both sides of the budget: the file must not exceed it, and must not waste more than a
// twentieth of it.
TEST(JpegBudget, LandsAtOrJustUnderTheLimitOnARealPhoto) {
  const auto photo = real_photo();
  if (!photo) GTEST_SKIP() << "mate-backgrounds or djpeg is not installed";
  ScratchDir dir("budget");
  // Budgets where the photo's sizes step finely enough between qualities (near quality 100 one
  // step grows the file by more than 5 %).
  for (uint32_t k : {100u, 250u, 400u}) {
    ExportLimits limits;
    limits.size_limit_enabled = true;
    // The limit counts decimal kilobytes: 250 gives 250000 bytes.
    limits.size_limit_bytes = uint64_t{k} * 1000;
    const fs::path out = dir / ("b" + std::to_string(k) + ".jpg");
    auto r = export_photo(out, dir / "s.cr2", *photo, {}, limits, sample_metadata(), true);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->over_size_limit);
    const auto size = fs::file_size(out);
    EXPECT_LE(size, limits.size_limit_bytes) << k;
    // Without a lower bound, an encoder that always fell back to a low quality would pass. For
    // 250000 bytes the file must have at least 237500.
    EXPECT_GE(size, limits.size_limit_bytes * 95 / 100) << k;
    // Decodes the whole file and discards the image, to show that the budgeted file is complete
    // and not cut off at the limit.
    EXPECT_EQ(run_tool("djpeg " + quoted(out) + " > /dev/null").status, 0);
  }
}

TEST(JpegBudget, SearchesQualitiesInHalvesAndKeepsTheLowestWhenNothingFits) {
  const engine::Rendered image = gradient_image(64, 64);
  const JpegParts parts = prepare_jpeg_parts(image, {}, {}, std::nullopt);
  // Gives the size of the file at a fixed quality from the same parts, which makes it a reference
  // for what the search should have found. It uses subsampled chroma, as the comparison at quality
  // 100 below does.
  auto sized = [&](int q) {
    return jpeg_with_xmp(parts, static_cast<uint8_t>(q), JpegChroma::kSubsampled)->size();
  };
  // Nothing fits: the quality-1 file, marked over the limit.
  auto tiny = jpeg_within_budget(parts, 100);
  ASSERT_TRUE(tiny);
  EXPECT_TRUE(tiny->over_size_limit);
  EXPECT_EQ(tiny->bytes.size(), sized(1));
  // Everything fits: the quality-100 file.
  auto roomy = jpeg_within_budget(parts, 1 << 24);
  ASSERT_TRUE(roomy);
  EXPECT_FALSE(roomy->over_size_limit);
  EXPECT_EQ(roomy->bytes, *jpeg_with_xmp(parts, 100, JpegChroma::kSubsampled));
  // A budget between two qualities keeps the higher one that fits.
  const std::size_t limit = sized(73);
  // The limit is exactly the size at quality 73, so that quality still fits. The bounds compare
  // sizes and not qualities, because neighbouring qualities may give files of equal length.
  auto between = jpeg_within_budget(parts, limit);
  ASSERT_TRUE(between);
  EXPECT_LE(between->bytes.size(), limit);
  EXPECT_GE(between->bytes.size(), sized(72));
}

// Shows that an EXIF block too large for a JPEG segment is reduced by dropping entries, and that
// Make and ColorSpace outlive the cut.
TEST(JpegParts, TrimsAnOversizedExifLargestExifEntriesFirstAndKeepsTheProtectedOnes) {
  ExportExif exif = finish_export_exif(std::nullopt, sample_camera(), 10, 10, 1, {}, 240, true);
  TiffField note;
  note.tag = 0x927C;
  note.field_type = 7;
  // A JPEG segment states its length in 16 bits, so it holds less than 65536 bytes. This single
  // value of 70000 bytes cannot fit whatever else is removed.
  note.value.assign(70000, 0x41);
  note.count = static_cast<uint32_t>(note.value.size());
  exif.exif.push_back(note);
  const JpegParts parts = prepare_jpeg_parts(gradient_image(10, 10), {}, exif, std::nullopt);
  ASSERT_FALSE(parts.exif.empty());
  EXPECT_LE(parts.exif.size(), kMaxJpegExifBlock);
  // Reads the trimmed block back as a TIFF structure, which proves that its offsets were rebuilt
  // after the removal and do not point into dropped data.
  auto container = interop::open_borrowed_tiff(base::ByteView(parts.exif.data(), parts.exif.size()),
                                               0, parts.exif.size());
  ASSERT_TRUE(container);
  auto lists = interop::read_exif_walk(*container, interop::Ifd0Filter::kMakeAndModel);
  ASSERT_TRUE(lists);
  EXPECT_TRUE(interop::find_exif_entry(*lists, exif_tags::kMake));
  // A block this small shows that the 70000-byte entry went as a whole and was not shortened to
  // just fit the maximum.
  EXPECT_LT(parts.exif.size(), 1000u);
  EXPECT_TRUE(interop::find_exif_entry(*lists, exif_tags::kColorSpace));
}

// Feeds the writer values of odd length, then walks the finished bytes and checks that directories
// and separately stored values still begin at even offsets.
TEST(TiffWriter, PlacesEveryValueAndDirectoryOnAWordBoundary) {
  ExportSink sink;
  ExportExif exif = sample_metadata().exif.value();
  exif.ifd0.push_back(tiff::tiff_ascii_entry(exif_tags::kImageDescription, "odd"));  // 4 bytes
  exif.ifd0.push_back(tiff::tiff_ascii_entry(0x8298, "Odd length!"));                // 12 bytes
  exif.gps.push_back(tiff::tiff_ascii_entry(1, "N"));
  exif.interop.push_back(tiff::tiff_ascii_entry(1, "R03"));
  const std::vector<uint16_t> samples(5 * 3 * 3, 1000);
  const std::optional<std::string> xmp = std::string("<x:xmpmeta/>x");  // 13 bytes: odd
  // Both the 7-byte profile and the 13-byte XMP end on an odd count, so whatever follows either
  // one lands on an odd offset unless the writer pads.
  ASSERT_TRUE(write_tiff(sink, 5, 3, std::span<const uint16_t>(samples), std::vector<uint8_t>(7, 1),
                         exif, xmp, 0));
  const std::vector<uint8_t>& f = sink.memory();
  // The readers assume little-endian order, least significant byte first, as the writer produces
  // it.
  auto u16 = [&](std::size_t at) { return static_cast<uint32_t>(f[at] | f[at + 1] << 8); };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  // Bytes per element, indexed by TIFF field type. Type 3 (SHORT) takes 2 and type 5 (RATIONAL)
  // takes 8. Index 0 is no valid type, and a type above 12 would read past the table.
  const uint32_t sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  // Bytes 4 to 7 of a TIFF header hold the offset of the first directory. The walk starts there
  // and appends the directories it discovers.
  std::vector<uint32_t> ifds = {u32(4)};
  // The list grows while it is walked, so the loop uses an index and tests size() afresh each
  // time. An iterator could be left dangling by push_back().
  for (std::size_t k = 0; k < ifds.size(); ++k) {
    const uint32_t at = ifds[k];
    EXPECT_EQ(at % 2, 0u);
    const uint32_t n = u16(at);
    for (uint32_t e = 0; e < n; ++e) {
      // A directory is a 2-byte count followed by entries of 12 bytes: tag at 0, type at 2,
      // element count at 4, and the value or its offset at 8.
      const std::size_t p = at + 2 + 12 * e;
      const uint32_t tag = u16(p), type = u16(p + 2), count = u32(p + 4);
      // These tags point to the Exif, GPS and Interoperability directories. The last one sits
      // inside the Exif directory, so it is found only because that directory is queued as well.
      if (tag == 34665 || tag == 34853 || tag == 40965) ifds.push_back(u32(p + 8));
      // A value of up to 4 bytes lies in the entry itself, so its last field is no offset and has
      // no alignment to check. "odd" with its NUL is 4 bytes and stays inline, while "Odd length!"
      // with its NUL is 12 and is stored elsewhere.
      if (sizes[type] * count > 4) {
        EXPECT_EQ(u32(p + 8) % 2, 0u) << "tag " << tag;
      }
      if (tag == 282) {
        EXPECT_EQ(u32(u32(p + 8)), 1u);  // resolution 0 gives 1/1
      }
    }
  }
  EXPECT_EQ(ifds.size(), 4u);  // IFD0, Exif, GPS, Interoperability
  // The strips come out at just over a million bytes: 6000 * 6 * 28 = 1008000, 30000 * 6 * 6 =
  // 1080000 and 6000 * 12 * 14 = 1008000.
  EXPECT_EQ(tiff_rows_per_strip(6000, 6), 28u);
  EXPECT_EQ(tiff_rows_per_strip(30000, 6), 6u);
  EXPECT_EQ(tiff_rows_per_strip(6000, 12), 14u);
}

TEST(PngWriter, WritesItsChunksInOrderWithTheResolution) {
  ExportSink sink;
  ASSERT_TRUE(write_png(sink, 3, 2, std::vector<uint8_t>(18, 9), std::vector<uint8_t>(40, 2), {},
                        std::string("<x/>"), 0));
  const std::vector<uint8_t>& f = sink.memory();
  std::vector<std::string> order;
  // Skips the 8-byte PNG signature. The first chunk follows it directly.
  std::size_t at = 8;
  while (at + 8 <= f.size()) {
    const uint32_t n = f[at] << 24 | f[at + 1] << 16 | f[at + 2] << 8 | f[at + 3];
    order.emplace_back(reinterpret_cast<const char*>(&f[at + 4]), 4);
    if (order.back() == "pHYs") {
      // The data of a chunk starts at offset 8, and the horizontal density is its first 4 bytes,
      // high byte first, so offset 11 is the low byte. A resolution of 0 is taken as 1 pixel an
      // inch, and 1 / 0.0254 = 39.37 rounds to 39.
      EXPECT_EQ(f[at + 11], 39);  // 1 ppi: 39 pixels a metre
    }
    // The length counts only the data. The length field, type and CRC add 4 bytes each, hence 12.
    at += 12 + n;
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"IHDR", "pHYs", "iCCP", "eXIf", "iTXt", "IDAT", "IEND"}));
  // Inches become metres by dividing by 0.0254 and rounding to nearest: 240 gives 9448.8, so 9449.
  // The 20000 case gives the value for 10000 (393700.8), which shows that the resolution is capped
  // there.
  EXPECT_EQ(png_pixels_per_metre(240), 9449u);
  EXPECT_EQ(png_pixels_per_metre(20000), 393701u);
  EXPECT_EQ(png_pixels_per_metre(72), 2835u);
}

TEST(JxlWriter, BoxesLevelAndHeaderFields) {
  if (!have_tool("djxl")) GTEST_SKIP() << "djxl is not installed";
  // From quality 30 up the distance is linear, 0.1 + 0.09 * (100 - q), so 30 gives 6.4 and 90
  // gives 1.0. Below 30 a steeper curve takes over: 29 gives 6.5077 and not 6.49.
  EXPECT_FLOAT_EQ(jxl_distance_from_quality(30), 6.4f);
  EXPECT_NEAR(jxl_distance_from_quality(29), 6.5077f, 1e-3);
  EXPECT_FLOAT_EQ(jxl_distance_from_quality(90), 1.0f);
  EXPECT_FLOAT_EQ(jxl_distance_from_quality(100), 0.1f);
  EXPECT_NEAR(jxl_distance_from_quality(1), 23.8677f, 1e-3);
  // 1000 is 512 * (1 + 976 / 1024), so the half float has a mantissa of 976 (0x3D0) and represents
  // it exactly, without rounding.
  EXPECT_EQ(jxl_half_bits_up(1000.0f), 0x63D0);
  // 512 fits selector 0 (9 bits), 513 needs selector 1: bits 17-18 of the header.
  auto selector = [](uint32_t height) {
    // Sizes are stored minus one: 512 becomes 511, the largest 9-bit number, and 513 becomes 512,
    // which needs the next wider field.
    const auto h = write_jxl_header(8, height, 8, 0, 1);
    // Header bits are packed from the lowest bit of each byte up. Bit 16 is the lowest of byte 2,
    // so bits 17 and 18 are reached with a shift of one.
    return (h[2] >> 1) & 3;
  };
  EXPECT_EQ(selector(512), 0);
  EXPECT_EQ(selector(513), 1);

  ScratchDir dir("jxl");
  const std::vector<uint16_t> samples(16 * 8 * 3, 30000);
  auto cs = encode_jxl_codestream(16, 8, std::span<const uint16_t>(samples), 0, false, 0);
  ASSERT_TRUE(cs) << cs.error().message;
  // The 16-bit lossless codestream requires level 10, and the container must announce that in the
  // jxll box expected below.
  EXPECT_EQ(cs->level, 10);
  auto file = write_jxl_container(*cs, std::vector<uint8_t>(14, 0), std::nullopt, std::nullopt);
  ASSERT_TRUE(file);
  std::vector<std::string> boxes;
  for (std::size_t at = 0; at + 8 <= file->size();) {
    const auto& f = *file;
    const uint32_t n = f[at] << 24 | f[at + 1] << 16 | f[at + 2] << 8 | f[at + 3];
    boxes.emplace_back(reinterpret_cast<const char*>(&f[at + 4]), 4);
    // A box length includes its own 8-byte header, unlike a PNG chunk length, so nothing is added
    // to it.
    at += n;
  }
  EXPECT_EQ(boxes, (std::vector<std::string>{"JXL ", "ftyp", "jxll", "Exif", "jxlc"}));
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before djxl opens it.
  std::ofstream(dir / "a.jxl", std::ios::binary)
      .write(reinterpret_cast<const char*>(file->data()),
             static_cast<std::streamsize>(file->size()));
  EXPECT_EQ(run_tool("djxl " + quoted(dir / "a.jxl") + " " + quoted(dir / "a.ppm")).status, 0);
  EXPECT_FALSE(encode_jxl_codestream(16, 8, std::span<const uint16_t>(samples), 0, true, 1));
  // The two byte sequences differ in their second byte, so the replacement has to fail and not
  // overwrite bytes that do not match.
  EXPECT_FALSE(replace_jxl_header(std::vector<uint8_t>{1, 2}, std::vector<uint8_t>{1, 3}, {}));
}

// Makes a ramp over the whole image, with red rising from 0 to 1. An image of one pixel divides 0
// by 0 and gives NaN, so a caller that asks for 1 by 1 must set the samples itself, as the peak
// test does.
HdrExportImage hdr_ramp(HdrTransfer transfer, HdrGamut gamut, uint32_t w, uint32_t h) {
  HdrExportImage im;
  im.width = w;
  im.height = h;
  im.pixel_count = uint64_t{w} * h;
  im.encoding = {HdrMode::kHdrPixels, gamut, transfer};
  for (uint32_t i = 0; i < w * h; ++i) {
    const float v = static_cast<float>(i) / static_cast<float>(w * h - 1);
    // The channels differ so that swapped ones would show. In linear images blue climbs to 4,
    // beyond the 0 to 1 range of the encoded signals.
    im.samples.push_back({v, v * 0.5f, transfer == HdrTransfer::kLinear ? v * 4 : 1 - v});
  }
  return im;
}

TEST(HdrWriter, PqTiffAndLosslessJxlDecodeToTheSignalTheyHold) {
  for (const char* tool : {"tifftopnm", "djxl", "exiftool"})
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  ScratchDir dir("hdr");
  const HdrExportImage pq = hdr_ramp(HdrTransfer::kPq, HdrGamut::kRec2020, 40, 20);
  std::vector<uint16_t> expected;
  // Repeats the rounding to 16 bits that the writers must use, since the comparisons below are
  // exact. A signal of 0.5 gives 32767.5 + 0.5 = 32768, and a signal of 1 gives 65535.5, which the
  // minimum brings back to 65535.
  for (const auto& px : pq.samples)
    for (float v : px)
      expected.push_back(
          static_cast<uint16_t>(std::min(65535.0f, std::max(v, 0.0f) * 65535 + 0.5f)));
  ExportLimits limits;
  limits.jpeg_xl_lossy = false;
  ASSERT_TRUE(export_photo(dir / "pq.tif", dir / "s.cr2", pq, {}, limits, {}, true));
  auto tif = decode_to_ppm("tifftopnm -byrow " + quoted(dir / "pq.tif") + " 2>/dev/null");
  ASSERT_TRUE(tif);
  EXPECT_EQ(tif->samples, expected);
  EXPECT_NE(exif_tags_of(dir / "pq.tif").find("Rec. 2020 PQ"), std::string::npos);
  expect_valid(dir / "pq.tif");

  ASSERT_TRUE(export_photo(dir / "pq.jxl", dir / "s.cr2", pq, {}, limits, {}, true));
  const ToolRun d = run_tool("djxl " + quoted(dir / "pq.jxl") + " " + quoted(dir / "pq.ppm"));
  ASSERT_EQ(d.status, 0) << d.output;
  auto jxl = parse_ppm(read_file(dir / "pq.ppm"));
  ASSERT_TRUE(jxl);
  EXPECT_EQ(jxl->samples, expected);
  // Runs even without jxlinfo. The text then holds only the shell's message and is ignored by the
  // check that follows.
  const std::string info = run_tool("jxlinfo " + quoted(dir / "pq.jxl")).output;
  if (have_tool("jxlinfo")) {
    EXPECT_NE(info.find("PQ"), std::string::npos) << info;
    EXPECT_NE(info.find("10000"), std::string::npos) << info;  // the ramp reaches signal 1
  }
  expect_valid(dir / "pq.jxl");

  // Linear light is expected as 32-bit floating point samples in a TIFF, which keeps the blue
  // values above 1. The same image is refused as JPEG XL, leaving neither a result nor a temporary
  // file.
  const HdrExportImage lin = hdr_ramp(HdrTransfer::kLinear, HdrGamut::kRec709, 8, 4);
  ASSERT_TRUE(export_photo(dir / "lin.tif", dir / "s.cr2", lin, {}, limits, {}, true));
  const std::string tags = run_tool("tiffinfo " + quoted(dir / "lin.tif")).output;
  EXPECT_NE(tags.find("Bits/Sample: 32"), std::string::npos) << tags;
  EXPECT_NE(tags.find("IEEE floating point"), std::string::npos) << tags;
  auto refused = export_photo(dir / "lin.jxl", dir / "s.cr2", lin, {}, limits, {}, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Linear HDR is written as TIFF only");
  EXPECT_FALSE(fs::exists(dir / "lin.jxl"));
  EXPECT_TRUE(dir.partial_files().empty());
}

// The codestream of a JPEG XL container written by the export.
std::vector<uint8_t> jxl_codestream_of(const std::string& file) {
  // Steps from box to box until it meets jxlc, and returns that box without its 8-byte header.
  for (std::size_t at = 0; at + 8 <= file.size();) {
    const auto* b = reinterpret_cast<const unsigned char*>(file.data() + at);
    // The first byte is widened to unsigned before the shift, so a value of 128 or more does not
    // go into the sign bit of an int.
    const uint32_t n = uint32_t{b[0]} << 24 | b[1] << 16 | b[2] << 8 | b[3];
    // Lengths below 8 include the special values 0 and 1 of the box format, which this reader does
    // not handle. Stopping there also prevents an endless loop, and the second test keeps the
    // returned range inside the file.
    if (n < 8 || n > file.size() - at) break;
    if (std::string_view(file.data() + at + 4, 4) == "jxlc")
      return std::vector<uint8_t>(b + 8, b + n);
    at += n;
  }
  // An empty result makes jxl_colour_all_default() return none, so its comparison with true fails.
  return {};
}

// Lossy HDR JPEG XL files declare the transfer asked for, with its intensity target, and decode
// (djxl, in the declared encoding) to the signal they were made from: HLG stays HLG.
TEST(HdrWriter, LossyJxlDeclaresTheTransferAskedForAndDecodesToItsSignal) {
  for (const char* tool : {"djxl", "jxlinfo"})
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  ScratchDir dir("hdr-lossy");
  struct Case {
    const char* name;
    HdrTransfer transfer;
    HdrGamut gamut;
    const char* declared;
    const char* absent;
  };
  for (const Case& c :
       {Case{"hlg", HdrTransfer::kHlg, HdrGamut::kDisplayP3, "HLG transfer function", "PQ"},
        Case{"hlg2020", HdrTransfer::kHlg, HdrGamut::kRec2020, "HLG transfer function", "PQ"},
        Case{"pq", HdrTransfer::kPq, HdrGamut::kRec2020, "PQ transfer function", "HLG"}}) {
    SCOPED_TRACE(c.name);
    HdrExportImage image = hdr_ramp(c.transfer, c.gamut, 64, 32);
    // Keeps the signal away from the ends of the range, where clipping could hide or add error:
    // red runs from 0.1 to 0.9, green from 0.1 to 0.5, and blue is constant.
    for (auto& px : image.samples) px = {px[0] * 0.8f + 0.1f, px[1] * 0.8f + 0.1f, 0.5f};
    ExportLimits limits;
    limits.quality = 95;
    const fs::path out = dir / (std::string(c.name) + ".jxl");
    ASSERT_TRUE(export_photo(out, dir / "s.cr2", image, {}, limits, {}, true));
    const std::string info = run_tool("jxlinfo " + quoted(out)).output;
    EXPECT_NE(info.find(c.declared), std::string::npos) << info;
    // The other transfer's name must be absent, so a file converted to it fails even if both names
    // are printed.
    EXPECT_EQ(info.find(c.absent), std::string::npos) << info;
    if (c.transfer == HdrTransfer::kHlg) {
      EXPECT_NE(info.find("intensity_target: 1000.000000"), std::string::npos) << info;
    }
    const ToolRun d =
        run_tool("djxl --bits_per_sample=16 " + quoted(out) + " " + quoted(dir / "d.ppm"));
    ASSERT_EQ(d.status, 0) << d.output;
    auto decoded = parse_ppm(read_file(dir / "d.ppm"));
    ASSERT_TRUE(decoded);
    // Must hold before the loop, which indexes the decoded samples by the size of the source
    // image.
    ASSERT_EQ(decoded->samples.size(), image.samples.size() * 3);
    double error = 0;
    for (std::size_t i = 0; i < image.samples.size(); ++i)
      for (int k = 0; k < 3; ++k)
        error += std::fabs(decoded->samples[3 * i + k] / 65535.0 - image.samples[i][k]);
    // This is the mean absolute error over 64 * 32 * 3 = 6144 values, allowed to reach 2 % of the
    // signal range.
    EXPECT_LT(error / (image.samples.size() * 3), 0.02);
  }
}

// The `all_default` bit of the colour encoding in a codestream's image header, for the headers
// of 8-bit RGB images without extra fields or channels; none for another header.
std::optional<bool> jxl_colour_all_default(const std::vector<uint8_t>& codestream) {
  // Starts after the two signature bytes, which are checked below before a bit is read.
  std::size_t at = 16;
  // Reads n bits, lowest first, and moves the shared position on. The calls must therefore follow
  // the order of the header fields. At the end of the data it stops, and the bits not read count
  // as 0.
  auto bits = [&](int n) {
    uint32_t v = 0;
    for (int i = 0; i < n && at / 8 < codestream.size(); ++i, ++at)
      v |= ((codestream[at / 8] >> (at % 8)) & 1u) << i;
    return v;
  };
  auto size = [&] {
    static constexpr int kBits[4] = {9, 13, 18, 30};
    // The inner call reads the 2-bit selector, the outer one skips the field of the width it
    // selects. The size itself is not needed.
    bits(kBits[bits(2)]);
  };
  if (codestream.size() < 8 || codestream[0] != 0xFF || codestream[1] != 0x0A) return std::nullopt;
  // A set bit means that the sides are multiples of 8 and stored in 5 bits each. Otherwise each
  // stored side has a selector and a field of variable length.
  const bool div8 = bits(1);
  div8 ? (void)bits(5) : size();
  // A ratio of 0 means that the width is stored too. Any other value derives the width from the
  // height, and no further field follows.
  if (bits(3) == 0) div8 ? (void)bits(5) : size();
  // The two calls look alike but read successive bits. The second is made only when the first gave
  // 0, as || stops at the first true operand.
  if (bits(1) != 0 || bits(1) != 0) return std::nullopt;  // all_default, extra_fields
  if (bits(1) != 0 || bits(2) != 0) return std::nullopt;  // float samples, not 8 bits
  bits(1);                                                // modular_16bit_buffers
  if (bits(2) != 0 || bits(1) != 0) return std::nullopt;  // extra channels, XYB
  return bits(1) == 1;
}

// A lossless SDR JPEG XL export declares sRGB by the all-default colour encoding and decodes
// to its samples exactly, at sizes whose header the encoder writes in each of its forms.
TEST(JxlWriter, LosslessSdrExportsDeclareSrgbByTheDefaultEncoding) {
  for (const char* tool : {"djxl", "jxlinfo"})
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  ScratchDir dir("jxl-sdr");
  // 40 by 24 has sides divisible by 8, 97 by 61 needs the long size fields, and 64 by 48 is 4:3, a
  // shape the ratio field can express.
  for (auto [w, h] : {std::pair{40u, 24u}, std::pair{97u, 61u}, std::pair{64u, 48u}}) {
    SCOPED_TRACE(fmt::format("{}x{}", w, h));
    const engine::Rendered image = gradient_image(w, h, engine::OutputSpace::kSrgb);
    ExportLimits limits;
    limits.jpeg_xl_lossy = false;
    const fs::path out = dir / fmt::format("{}x{}.jxl", w, h);
    ASSERT_TRUE(export_photo(out, dir / "s.cr2", image, {}, limits, {}, true));
    // The function returns an optional, so a header it cannot follow fails here just as a cleared
    // bit does.
    EXPECT_EQ(jxl_colour_all_default(jxl_codestream_of(read_file(out))), true);
    const std::string info = run_tool("jxlinfo " + quoted(out)).output;
    EXPECT_NE(info.find("sRGB primaries, sRGB transfer function"), std::string::npos) << info;
    const ToolRun d = run_tool("djxl " + quoted(out) + " " + quoted(dir / "a.ppm"));
    ASSERT_EQ(d.status, 0) << d.output;
    auto decoded = parse_ppm(read_file(dir / "a.ppm"));
    ASSERT_TRUE(decoded);
    const std::vector<uint8_t> rgb = image.rgb8();
    ASSERT_EQ(decoded->samples.size(), rgb.size());
    // The sizes were asserted equal just above, so the three-iterator form of std::equal cannot
    // run past the decoded samples.
    EXPECT_TRUE(std::equal(rgb.begin(), rgb.end(), decoded->samples.begin(),
                           [](uint8_t a, uint16_t b) { return a == b; }));
  }
}

// Encodes a known brightness into a single pixel and checks the peak read back from it.
TEST(HdrWriter, PeakNitsFollowsTheBrightestChannelAndHalfPrecision) {
  auto peak_of = [](float nits) {
    HdrExportImage im = hdr_ramp(HdrTransfer::kPq, HdrGamut::kRec709, 1, 1);
    // The PQ signal of `nits`.
    const float y = nits / 10000.0f;
    const float p = std::pow(y, 0.1593017578125f);
    const float s = std::pow((0.8359375f + 18.8515625f * p) / (1 + 18.6875f * p), 78.84375f);
    // Only red carries the signal. A peak taken from weighted luminance would come out far lower
    // than one taken from the brightest channel.
    im.samples = {{s, 0, 0}};
    return hdr_peak_nits(im);
  };
  // A peak of 150 is raised to 203, the lowest value reported for it. 10000 is a multiple of 8,
  // the half-float step in that range, so it comes back exactly.
  EXPECT_EQ(peak_of(150), 203.0f);
  EXPECT_EQ(peak_of(10000), 10000.0f);
  const float p = peak_of(1234.5f);
  // Half floats between 1024 and 2048 are whole numbers, so 1234.5 cannot be kept. The band of 2
  // also leaves room for float error in the PQ round trip.
  EXPECT_GE(p, 1234.0f);
  EXPECT_LE(p, 1236.0f);
}

TEST(ExportEntry, RefusesAndLeavesNothingBehind) {
  ScratchDir dir("entry");
  const engine::Rendered image = gradient_image(8, 8);
  const fs::path source = dir / "photo.cr2";
  // Each stream is a temporary, so the contents are on disk before the exports below look at the
  // files.
  std::ofstream(source) << "raw";
  std::ofstream(dir / "old.jpg") << "old";
  const ExportLimits limits;
  // A raw destination, the source itself (also through a link and ".."), an existing file.
  fs::create_directories(dir / "sub");
  fs::create_symlink(source, dir / "link.jpg");
  struct Refusal {
    fs::path dest;
    std::string text;
  };
  // Checks the order of the refusals as well. The link exists and would also count as an existing
  // destination, yet the message must name the source. The upper-case extension shows that RAW
  // names are matched without regard to case.
  for (const Refusal& c : {Refusal{dir / "photo.NEF", "An export cannot overwrite a RAW file"},
                           Refusal{dir / "link.jpg", "Cannot overwrite source"},
                           Refusal{dir / "sub/../old.jpg", "Destination already exists"}}) {
    auto r = export_photo(c.dest, source, image, {}, limits, {}, true);
    ASSERT_FALSE(r) << c.dest;
    EXPECT_EQ(r.error().message, c.text) << c.dest;
  }
  // With the last argument false, replacing is allowed, but the source stays protected.
  EXPECT_EQ(check_export_destination(dir / "sub/../link.jpg", source, false).error().message,
            "Cannot overwrite source");
  // A hard link has a path of its own with nothing to resolve, so comparing resolved paths would
  // miss it. The check has to recognise the same underlying file.
  fs::create_hard_link(source, dir / "hard.jpg");
  EXPECT_EQ(check_export_destination(dir / "hard.jpg", source, false).error().message,
            "Cannot overwrite source");
  EXPECT_EQ(read_file(dir / "old.jpg"), "old");
  EXPECT_EQ(read_file(source), "raw");

  // An encoder failure after the temporary file was made: nothing remains, the list is empty.
  auto list = std::make_shared<PartialFileList>();
  // JPEG stores its sides in 16 bits, so a width of 70000 cannot be encoded, whatever the quality.
  const engine::Rendered wide = gradient_image(70000, 1);
  auto r = export_photo(dir / "wide.jpg", source, wide, {}, limits, {}, true, list);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir / "wide.jpg"));
  EXPECT_TRUE(dir.partial_files().empty());
  EXPECT_TRUE(list->paths.empty());

  // Replacing with refuse_existing off is one move; a folder that does not exist fails cleanly.
  ASSERT_TRUE(export_photo(dir / "old.jpg", source, image, {}, limits, {}, false, list));
  // Only the change of content is checked here: the replaced file must no longer hold the old
  // text.
  EXPECT_NE(read_file(dir / "old.jpg"), "old");
  EXPECT_TRUE(list->paths.empty());
  EXPECT_FALSE(export_photo(dir / "missing/x.jpg", source, image, {}, limits, {}, true));
}

TEST(ExportEntry, ConcurrentExportsIntoOneFolderEachWriteTheirOwnFile) {
  ScratchDir dir("concurrent");
  auto list = std::make_shared<PartialFileList>();
  const engine::Rendered image = gradient_image(40, 30);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    // The loop variable is captured by value because it changes while the threads run. The rest is
    // shared by reference and outlives them, since they are joined below.
    threads.emplace_back([&, i] {
      if (export_photo(dir / (std::to_string(i) + ".png"), dir / "s.cr2", image, {}, {}, {}, true,
                       list))
        ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  // Read only after the joins, when no export can still be changing the shared list. Empty means
  // that each export took its own entry out again.
  EXPECT_TRUE(list->paths.empty());
  EXPECT_TRUE(dir.partial_files().empty());
  // Two exports racing to one destination with the refusal on: one wins, one is refused.
  std::atomic<int> won{0};
  std::thread a([&] {
    won += export_photo(dir / "race.jpg", dir / "s.cr2", image, {}, {}, {}, true).has_value();
  });
  std::thread b([&] {
    won += export_photo(dir / "race.jpg", dir / "s.cr2", image, {}, {}, {}, true).has_value();
  });
  a.join();
  b.join();
  // Testing for the destination before writing would not be enough, as both threads could pass
  // that test. The refusal has to hold at the moment the finished file takes its final name.
  EXPECT_EQ(won.load(), 1);
}

}  // namespace
}  // namespace trevanoke::exports

// Photo metadata and capture dates against exiftool on real files, the date entries the export
// writer carries over, and the entry-text reader.
#include <gtest/gtest.h>

#include <fstream>

#include "trevanoke/base/text.h"
#include "trevanoke/decode/metadata.h"
#include "trevanoke/decode/tests/peer_tools.h"

namespace trevanoke::decode {
namespace {

// Runs the tool with its output sent to value.txt in dir, then reads that file back. The name is
// fixed, so each call replaces the last result and dir must exist first. -s3 prints the bare value
// without its tag name, and -n turns off conversion to readable text. A tag the file lacks prints
// nothing, so callers take an empty string as "absent".
std::string exiftool_value(const std::string& path, const std::string& tag,
                           const std::filesystem::path& dir) {
  const auto out = dir / "value.txt";
  testing::run_tool({"exiftool", "-s3", "-n", "-" + tag, path}, out.string());
  auto bytes = testing::read_file(out);
  // The printed value ends with a line break that is not part of the tag; only line ends are
  // stripped below, so spaces inside or after the value survive.
  std::string s(bytes.begin(), bytes.end());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST(PhotoMetadata, MatchesExiftoolOnRealFiles) {
  if (!testing::tool_exists("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  const auto dir = testing::scratch_folder("metadata");
  int files = 0;
  for (const std::string& path :
       {std::string(testing::kCanon30dCr2),
        std::string("../shared/rawsamples/metadata-only/imagemeta_Nikon-D7100_NEF.exif.nef"),
        std::string("../shared/rawsamples/metadata-only/imagemeta_Sony-SLT-A55_ARW.exif.arw"),
        std::string("../shared/rawsamples/metadata-only/exiftool_DNG.dng"),
        std::string("../shared/rawsamples/Kodak_DC50_DC0008L.KDC"),
        // EXIF in Canon's metadata boxes, a RAF's embedded JPEG and an MRW's TTW block.
        std::string("../shared/rawsamples/metadata-only/exiftool_CanonRaw.cr3"),
        std::string("../shared/rawsamples/metadata-only/exiftool_FujiFilm.raf"),
        std::string("../shared/rawsamples/metadata-only/exiftool_Minolta.mrw"),
        std::string("../shared/rawsamples/metadata-only/exiftool_Panasonic.rw2"),
        std::string("../shared/rawsamples/metadata-only/exiftool_PhaseOne.iiq"),
        std::string("../shared/rawsamples/metadata-only/exiv2_iPhone_IMG_1361.dng")}) {
    // Each sample is optional: an absent one is passed over, and the test counts as skipped only
    // when none was found.
    if (!std::filesystem::exists(path)) continue;
    ++files;
    auto record = read_photo_metadata(path);
    ASSERT_TRUE(record.has_value()) << path;
    // 271 and 272 sit in the main directory, 36867 in the EXIF one, so both directory kinds are
    // looked up.
    for (auto [ifd, tag, name] :
         {std::tuple{ExifIfdKind::kIfd0, uint16_t{271}, "Make"},
          std::tuple{ExifIfdKind::kIfd0, uint16_t{272}, "Model"},
          std::tuple{ExifIfdKind::kExif, uint16_t{36867}, "DateTimeOriginal"}}) {
      const std::string theirs = exiftool_value(path, std::string(name), dir);
      const auto ours = record->text(ifd, tag);
      // Where exiftool prints nothing, our record may either lack the entry or hold an empty text.
      if (theirs.empty()) {
        EXPECT_FALSE(ours.has_value() && !ours->empty()) << path << " " << name;
      } else {
        ASSERT_TRUE(ours.has_value()) << path << " " << name;
        // Only our text is trimmed, so padding spaces stored around a camera name do not count as
        // a difference.
        EXPECT_EQ(std::string(base::trim(*ours)), theirs) << path << " " << name;
      }
    }
    // The capture time is exiftool's DateTimeOriginal (or CreateDate, or ModifyDate).
    std::string when = exiftool_value(path, "DateTimeOriginal", dir);
    if (when.empty()) when = exiftool_value(path, "CreateDate", dir);
    if (when.empty()) when = exiftool_value(path, "ModifyDate", dir);
    const auto t = read_capture_dates(path);
    // "YYYY:MM:DD HH:MM:SS" is 19 characters. A shorter answer holds no full date and time and is
    // not compared; anything after the 19th, such as sub-seconds or a time zone, is cut off.
    if (when.size() >= 19) {
      ASSERT_TRUE(t.has_value()) << path;
      char text[32];
      std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", t->year, t->month, t->day,
                    t->hour, t->minute, t->second);
      EXPECT_EQ(std::string(text), when.substr(0, 19)) << path;
    }
  }
  if (files == 0) GTEST_SKIP() << "no real files";
  std::filesystem::remove_all(dir);
}

// The original date does not parse, so the digitized pair is taken, although the modified date
// would parse too. Its "123" is a decimal fraction of a second: .123 s becomes 123'000'000
// billionths.
TEST(CaptureTime, FirstParsablePairWinsWithItsSubSeconds) {
  ExifDates d;
  d.original.date = "not a date";
  d.digitized = {std::string("2021:03:04 05:06:07"), std::string("123")};
  d.modified.date = "2020:01:01 00:00:00";
  const auto t = exif_capture_time(d);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, (CaptureTime{2021, 3, 4, 5, 6, 7, 123'000'000}));
  EXPECT_FALSE(exif_capture_time(ExifDates{}).has_value());
}

TEST(DateList, OriginalWithSubSecondsGivesTwoEntries) {
  if (!testing::tool_exists("exiftool") || !testing::tool_exists("cjpeg")) GTEST_SKIP();
  const auto dir = testing::scratch_folder("dates");
  // An 8 × 8 grey image: the header, then 64 bytes of 0x80. The temporary stream closes at the end
  // of the statement, so the file is complete before cjpeg opens it.
  std::ofstream(dir / "in.pgm", std::ios::binary)
      << std::string("P5\n8 8\n255\n") + std::string(64, '\x80');
  ASSERT_EQ(testing::run_tool({"cjpeg", (dir / "in.pgm").string()}, (dir / "a.jpg").string()), 0);
  // exiftool writes the dates into the JPEG and hands back its EXIF block, a TIFF structure.
  ASSERT_EQ(testing::run_tool({"exiftool", "-q", "-overwrite_original",
                               "-DateTimeOriginal=2019:05:06 07:08:09", "-SubSecTimeOriginal=123",
                               (dir / "a.jpg").string()}),
            0);
  ASSERT_EQ(testing::run_tool({"exiftool", "-q", "-b", "-EXIF", (dir / "a.jpg").string()},
                              (dir / "exif.tif").string()),
            0);
  const auto list = read_exif_date_list(dir / "exif.tif");
  ASSERT_EQ(list.size(), 2u);
  // Counts include the closing NUL: the 19-character date gives 20, and "123" gives 4.
  EXPECT_EQ(list[0].tag, 36867);
  EXPECT_EQ(list[0].count, 20u);
  EXPECT_EQ(list[1].tag, 37521);
  EXPECT_EQ(list[1].count, 4u);
  EXPECT_TRUE(read_exif_date_list(dir / "missing.tif").empty());
  std::filesystem::remove_all(dir);
}

TEST(EntryText, InlineAndLimitedTexts) {
  const auto dir = testing::scratch_folder("entrytext");
  // Little-endian TIFF, one IFD with an inline ASCII of count 3 and a 40-byte ASCII at offset 38.
  std::vector<uint8_t> t = {'I', 'I', 42, 0, 8,  0,   0,   0, 2, 0,    0x0E, 0x01, 2,
                            0,   3,   0,  0, 0,  'a', 'b', 0, 0, 0x0F, 0x01, 2,    0,
                            40,  0,   0,  0, 38, 0,   0,   0, 0, 0,    0,    0};
  // Header 8, entry count 2, two entries of 12 and the next-directory offset 4 make 38 bytes, so
  // this text starts exactly where the second entry points. It runs A to Z, then A to N, with no
  // closing NUL.
  for (int i = 0; i < 40; ++i) t.push_back(static_cast<uint8_t>('A' + i % 26));
  std::ofstream(dir / "t.tif", std::ios::binary)
      .write(reinterpret_cast<const char*>(t.data()), t.size());
  auto reader = tiff::open_tiff_header_file((dir / "t.tif").string(), 0);
  ASSERT_TRUE(reader.has_value());
  auto ifd = tiff::read_ifd(*reader, reader->first_ifd_offset);
  ASSERT_TRUE(ifd.has_value());
  // Three bytes fit the entry's own 4-byte value field, so they are read in place, and the NUL is
  // dropped from the result.
  EXPECT_EQ(ifd_entry_text(*reader, ifd->at(270), 64), "ab");
  // The limit of 16 cuts the 40-byte text after P.
  EXPECT_EQ(ifd_entry_text(*reader, ifd->at(271), 16), "ABCDEFGHIJKLMNOP");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace trevanoke::decode

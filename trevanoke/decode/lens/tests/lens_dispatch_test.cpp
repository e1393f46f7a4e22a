// The dispatch by header and Make, the acceptance rule, and the real files of
// ../shared/rawsamples run through it.
#include "trevanoke/decode/lens/lens_dispatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "trevanoke/decode/lens/tests/tiff_fixture.h"

namespace trevanoke::decode::lens {
namespace {

namespace fs = std::filesystem;
using testing::TiffWriter;

MakerLensCorrections dispatch(const std::vector<uint8_t>& bytes, const LensPhoto& photo) {
  return read_maker_lens_corrections(
      std::make_unique<tiff::BufferSource>(base::ByteView(bytes.data(), bytes.size())),
      bytes.size(), testing::opener_over(bytes), photo);
}

// A TIFF with a Make, a Model and Sony's lens lists in its first sub-directory, padded past
// the header the dispatch reads.
std::vector<uint8_t> file_with_sony_tags(const std::string& make, const std::string& model) {
  TiffWriter w;
  std::vector<int16_t> ca(33, 0);
  ca[0] = 32;
  for (int i = 0; i < 16; ++i) ca[1 + i] = int16_t(i * 40), ca[17 + i] = int16_t(-i * 40);
  std::vector<testing::Entry> ifd0{w.ascii(tiff::kTagMake, make), w.ascii(tiff::kTagModel, model),
                                   w.longs(tiff::kTagSubIfds, {0})};
  const uint32_t sub_at = uint32_t(8 + TiffWriter::ifd_size(ifd0));
  ifd0.back() = w.longs(tiff::kTagSubIfds, {sub_at});
  std::vector<uint8_t> out = w.header();
  w.append_ifd(out, ifd0);
  w.append_ifd(out, {w.sshorts(0x7035, ca)});
  out.resize(std::max<std::size_t>(out.size(), 200), 0);
  return out;
}

TEST(LensDispatch, SonyRulesApplyOnlyToSonyFiles) {
  const LensPhoto photo{6000, 4000};
  auto sony = dispatch(file_with_sony_tags("SONY", "ILCE-7M4"), photo);
  EXPECT_TRUE(sony.reader_found);
  ASSERT_TRUE(sony.correction);
  EXPECT_EQ(sony.correction->name, "Sony built-in");
  EXPECT_TRUE(sony.correction->has_chromatic_aberration());
  EXPECT_TRUE(sony.profile);
  // The same tags in a file of another maker (a converted file, a DNG): no reader, no
  // correction applied by Sony's rules.
  for (const char* make : {"Canon", "", "Hasselblad"}) {
    auto other = dispatch(file_with_sony_tags(make, "ILCE-7M4"), photo);
    EXPECT_FALSE(other.reader_found) << make;
    EXPECT_FALSE(other.correction);
    EXPECT_FALSE(other.profile);
  }
}

TEST(LensDispatch, HeadersChooseTheReader) {
  const LensPhoto photo{6000, 4000};
  // Under 108 bytes: nothing, even a valid TIFF.
  auto small = file_with_sony_tags("SONY", "ILCE-7M4");
  small.resize(100);
  EXPECT_FALSE(dispatch(small, photo).reader_found);
  // The Nikon and Samsung readers by the lowered Make.
  for (const char* make : {"NIKON CORPORATION", "Nikon", "SAMSUNG TECHWIN"}) {
    auto found = dispatch(file_with_sony_tags(make, "X"), photo);
    EXPECT_TRUE(found.reader_found) << make;
    EXPECT_FALSE(found.correction) << make;  // their maker data is absent
  }
  for (const char* magic : {"IIRO", "IIU\0", "MMOR"}) {
    std::vector<uint8_t> f = file_with_sony_tags("X", "X");
    std::copy(magic, magic + 4, f.begin());
    if (magic[0] == 'M') {
      f = TiffWriter(false).header("MMOR");
      f.resize(200, 0);
    }
    auto found = dispatch(f, photo);
    EXPECT_TRUE(found.reader_found) << magic;
    EXPECT_FALSE(found.correction) << magic;
  }
  std::vector<uint8_t> fuji(200, 0);
  std::memcpy(fuji.data(), "FUJIFILMCCD-RAW 0201", 20);
  EXPECT_TRUE(dispatch(fuji, photo).reader_found);
  std::vector<uint8_t> cr3(200, 0);
  std::memcpy(cr3.data() + 4, "ftypcrx ", 8);
  EXPECT_TRUE(dispatch(cr3, photo).reader_found);
  EXPECT_FALSE(dispatch(std::vector<uint8_t>(200, 0), photo).reader_found);
}

TEST(LensDispatch, AcceptanceDropsRecordsWithoutTablesOrFailingTheChecks) {
  LensNotes notes;
  LensCorrection c = builtin_record("Nikon built-in", true);
  EXPECT_FALSE(accept_lens_correction(c, notes));
  EXPECT_TRUE(notes.empty());
  c.distortion = RadialTable{{0, 1}, {1, 0.98f}};
  EXPECT_TRUE(accept_lens_correction(c, notes));
  c.centre_x = 1.2f;
  EXPECT_FALSE(accept_lens_correction(c, notes));
  c.centre_x = 0.5f;
  RadialTable big;
  for (int i = 0; i < 257; ++i) big.radii.push_back(float(i)), big.values.push_back(1.0f);
  c.vignetting = big;
  EXPECT_FALSE(accept_lens_correction(c, notes));
  c.vignetting = RadialTable{{0, 0.5f, 0.5f}, {1, 1, 1}};
  EXPECT_FALSE(accept_lens_correction(c, notes));
  c.vignetting = RadialTable{{0, 1}, {1, NAN}};
  EXPECT_FALSE(accept_lens_correction(c, notes));
  EXPECT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[0], "Nikon built-in: the correction fails its checks");
}

TEST(LensDispatch, AnUnfittableTableIsNoCorrectionAndSaysWhy) {
  // A Sony distortion list with a non-zero value after its count: refused with the reason; the
  // file's aberration still makes a correction.
  TiffWriter w;
  std::vector<int16_t> dist(17, 0);
  dist[0] = 10, dist[15] = 7;
  std::vector<testing::Entry> ifd0{w.ascii(tiff::kTagMake, "SONY"),
                                   w.ascii(tiff::kTagModel, "DSC-RX100M7"),
                                   w.longs(tiff::kTagSubIfds, {0})};
  ifd0.back() = w.longs(tiff::kTagSubIfds, {uint32_t(8 + TiffWriter::ifd_size(ifd0))});
  std::vector<uint8_t> f = w.header();
  w.append_ifd(f, ifd0);
  w.append_ifd(f, {w.sshorts(0x7037, dist)});
  f.resize(200, 0);
  auto got = dispatch(f, LensPhoto{6000, 4000});
  EXPECT_TRUE(got.reader_found);
  EXPECT_FALSE(got.correction);
  EXPECT_FALSE(got.profile);
  EXPECT_EQ(got.notes, (LensNotes{"Sony built-in: the distortion list cannot be used"}));
}

TEST(LensDispatch, RealFilesReachTheirReaders) {
  const fs::path dir = "../shared/rawsamples/metadata-only";
  if (!fs::exists(dir)) GTEST_SKIP() << "the raw samples are absent";
  struct Case {
    const char* file;
    bool reader;
    bool correction;
  };
  // The LX3 records its distortion; the D7100 has no lens block, the SLT-A55 no Sony lens
  // lists, the S5Pro no Fujifilm lens tags, the M50 is not a body whose lens record is read
  // (as exiftool -v3 shows for each); MRW and IIQ have no reader.
  for (const Case& c :
       {Case{"exiftool_Panasonic.rw2", true, true},
        Case{"imagemeta_Nikon-D7100_NEF.exif.nef", true, false},
        Case{"imagemeta_Sony-SLT-A55_ARW.exif.arw", true, false},
        Case{"exiftool_FujiFilm.raf", true, false}, Case{"exiftool_CanonRaw.cr3", true, false},
        Case{"exiftool_Minolta.mrw", false, false}, Case{"exiftool_PhaseOne.iiq", false, false}}) {
    auto got = read_maker_lens_corrections(dir / c.file, LensPhoto{3648, 2736});
    EXPECT_EQ(got.reader_found, c.reader) << c.file;
    EXPECT_EQ(got.correction.has_value(), c.correction) << c.file;
    EXPECT_FALSE(got.profile) << c.file;
    EXPECT_TRUE(got.notes.empty()) << c.file;
  }
  EXPECT_FALSE(read_maker_lens_corrections(dir / "absent.rw2", LensPhoto{}).reader_found);
}

}  // namespace
}  // namespace trevanoke::decode::lens

#include "trevanoke/raw/dng_file_metadata.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "trevanoke/decode/tests/peer_tools.h"
#include "trevanoke/model/dcp.h"
#include "trevanoke/raw/dng_lens_correction.h"
#include "trevanoke/raw/tests/dng_opcode_blocks.h"

namespace trevanoke::raw {
namespace {

namespace fs = std::filesystem;
using decode::testing::run_tool;
using decode::testing::tool_exists;

const fs::path kSamples = "../shared/rawsamples";

std::optional<DngFileMetadata> read_path(const fs::path& path) {
  return read_dng_file_metadata(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

std::vector<float> split_numbers(const std::string& text) {
  std::vector<float> out;
  std::istringstream in(text);
  for (float v; in >> v;) out.push_back(v);
  return out;
}

// exiftool's value of one tag without its name, as numbers (-n) or as exiftool prints it.
std::string exiftool_value(const fs::path& file, const std::string& tag, bool numbers = true) {
  const fs::path out = fs::temp_directory_path() / ("dng_meta_" + std::to_string(::getpid()));
  std::vector<std::string> argv{"exiftool", "-s3", "-" + tag, file.string()};
  if (numbers) argv.insert(argv.begin() + 1, "-n");
  run_tool(argv, out.string());
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  fs::remove(out);
  return line;
}

TEST(DngFileMetadata, NonDngFilesGiveNothing) {
  EXPECT_FALSE(read_dng_file_metadata(-1));
  for (const char* f : {"/usr/share/doc/rawtran/IMG_5952.CR2",
                        "../shared/rawsamples/metadata-only/imagemeta_Sony-SLT-A55_ARW.exif.arw"}) {
    if (fs::exists(f)) {
      EXPECT_FALSE(read_path(f)) << f;
    }
  }
  const std::vector<std::uint8_t> tiny{'I', 'I', 42, 0, 8};
  EXPECT_FALSE(read_dng_file_metadata(std::make_unique<tiff::BufferSource>(base::ByteView(tiny))));
}

// The real DNGs against exiftool's reading of the same tags.
TEST(DngFileMetadata, RealFilesAgreeWithExiftool) {
  if (!fs::exists(kSamples) || !tool_exists("exiftool")) GTEST_SKIP() << "no samples or exiftool";
  struct Case {
    const char* file;
    std::optional<float> baseline;
    std::optional<DngDefaultCrop> crop;
    bool calibration;
  };
  for (const Case& c : {
           Case{"metadata-only/exiftool_DNG.dng", 0.25f, DngDefaultCrop{10, 5, 3456, 2304}, true},
           Case{"Blackmagic_PocketCinema4K_12bit.dng", 2.65412f, DngDefaultCrop{16, 8, 4096, 2160},
                true},
           Case{"metadata-only/exiv2_iPhone_IMG_1361.dng", -0.3022167683f, std::nullopt, false},
       }) {
    const fs::path path = kSamples / c.file;
    const auto meta = read_path(path);
    ASSERT_TRUE(meta) << c.file;
    ASSERT_EQ(meta->baseline_exposure.has_value(), c.baseline.has_value()) << c.file;
    if (c.baseline) {
      EXPECT_FLOAT_EQ(*meta->baseline_exposure, *c.baseline);
    }
    EXPECT_EQ(meta->default_crop, c.crop) << c.file;
    EXPECT_EQ(meta->calibration.has_value(), c.calibration) << c.file;
    // No real sample carries an opcode lens correction.
    EXPECT_FALSE(meta->lens_correction) << c.file;
    // The embedded profile reads back through the DCP reader with exiftool's matrix.
    ASSERT_TRUE(meta->profile_dcp) << c.file;
    const auto tags = model::read_dcp(*meta->profile_dcp);
    ASSERT_TRUE(tags) << c.file;
    const auto matrix = model::dcp_numbers(*tags, 50721);
    ASSERT_TRUE(matrix);
    const std::vector<float> expected = split_numbers(exiftool_value(path, "ColorMatrix1"));
    ASSERT_EQ(matrix->size(), expected.size()) << c.file;
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR((*matrix)[i], expected[i], 1e-6);
    EXPECT_EQ(model::dcp_text(*tags, 50708), exiftool_value(path, "UniqueCameraModel"));
  }
  // The 350D's calibration is diagonal in both matrices.
  const auto canon = read_path(kSamples / "metadata-only/exiftool_DNG.dng");
  ASSERT_TRUE(canon && canon->calibration);
  EXPECT_FLOAT_EQ(canon->calibration->gains[0], 1.0069f);
  EXPECT_FLOAT_EQ(canon->calibration->gains[2], 1.0027f);
}

TEST(DngFileMetadata, TheLeicaFilesUserCropIsReadInItsOrder) {
  const fs::path leica = kSamples / "metadata-only/filetype_fixture-Leica-M10.dng";
  if (!fs::exists(leica) || !tool_exists("exiftool")) GTEST_SKIP() << "no sample or exiftool";
  const auto meta = read_path(leica);
  ASSERT_TRUE(meta);
  const std::vector<float> tlbr = split_numbers(exiftool_value(leica, "DefaultUserCrop"));
  if (tlbr.size() == 4 && tlbr[2] - tlbr[0] >= 0.01f && tlbr[3] - tlbr[1] >= 0.01f) {
    ASSERT_TRUE(meta->user_crop);
    EXPECT_NEAR(meta->user_crop->top, tlbr[0], 1e-6);
    EXPECT_NEAR(meta->user_crop->left, tlbr[1], 1e-6);
    EXPECT_NEAR(meta->user_crop->bottom, tlbr[2], 1e-6);
    EXPECT_NEAR(meta->user_crop->right, tlbr[3], 1e-6);
  }
}

// An opcode list written into a real DNG by exiftool: the opcodes we walk are the ones exiftool
// names, and they become the file's correction.
TEST(DngFileMetadata, OpcodesWrittenByExiftoolBecomeTheFilesCorrection) {
  const fs::path source = kSamples / "metadata-only/exiftool_DNG.dng";
  if (!fs::exists(source) || !tool_exists("exiftool")) GTEST_SKIP() << "no sample or exiftool";
  const fs::path dir = fs::temp_directory_path() / ("dng_opcodes_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path dng = dir / "with_opcodes.dng";
  fs::copy_file(source, dng, fs::copy_options::overwrite_existing);
  fs::permissions(dng, fs::perms::owner_write, fs::perm_options::add);
  testing::GainMapSpec shading;
  shading.bottom = 2314;
  shading.right = 3474;
  const std::vector<std::uint8_t> list3 = testing::opcode_list(
      {testing::vignette({0.3, 0, 0, 0, 0}, 0.5, 0.5),
       testing::warp({{1, 0.03, 0, 0}, {1, 0.02, 0, 0}, {1, 0.01, 0, 0}}, 0.5, 0.5),
       testing::gain_map(shading)});
  {
    std::ofstream out(dir / "list3.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(list3.data()), static_cast<std::streamsize>(list3.size()));
  }
  ASSERT_EQ(run_tool({"exiftool", "-q", "-overwrite_original",
                      "-SubIFD:OpcodeList3#<=" + (dir / "list3.bin").string(), dng.string()}),
            0);
  // The opcodes of the list as we walk it, named as exiftool names them.
  std::string walked;
  for (const std::uint32_t id : dng_opcode_ids(list3)) {
    if (!walked.empty()) walked += ", ";
    walked += id == 1 ? "WarpRectilinear" : id == 3 ? "FixVignetteRadial" : "GainMap";
  }
  EXPECT_EQ(walked, exiftool_value(dng, "OpcodeList3", false));
  EXPECT_EQ(walked, "FixVignetteRadial, WarpRectilinear, GainMap");

  const auto meta = read_path(dng);
  ASSERT_TRUE(meta && meta->lens_correction);
  const model::LensCorrection& c = *meta->lens_correction;
  EXPECT_EQ(c.name, "DNG opcodes");
  ASSERT_TRUE(c.vignetting && c.distortion && c.ca_red && c.ca_blue && c.gain_map);
  EXPECT_TRUE(c.vignetting_in_list3);
  // The image size is the ActiveArea's (3474 × 2314), so the farthest corner is radius 1.
  EXPECT_FLOAT_EQ(c.vignetting->radii.back(), 1.0f);
  EXPECT_FLOAT_EQ(c.vignetting->values.back(), 1.3f);
  EXPECT_FLOAT_EQ(c.distortion->values.back(), 1.02f);
  EXPECT_FLOAT_EQ(c.ca_red->values.back(), 1.03f / 1.02f);
  EXPECT_TRUE(c.gain_map->after_warp);
  EXPECT_TRUE(meta->notes.empty());
  fs::remove_all(dir);
}

TEST(DngFileMetadata, DiagonalCalibrationGains) {
  const std::vector<float> diag{1.1f, 0, 0, 0, 1, 0, 0, 0, 0.9f};
  const std::vector<float> unit{1, 1, 1};
  const auto gains = diagonal_calibration_gains(diag, diag, unit);
  ASSERT_TRUE(gains);
  EXPECT_EQ(*gains, (std::array<float, 3>{1.1f, 1.0f, 0.9f}));
  const std::vector<float> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_FALSE(diagonal_calibration_gains(diag, identity, unit));
  EXPECT_FALSE(diagonal_calibration_gains(diag, diag, std::vector<float>{2, 1, 1}));
  std::vector<float> four = diag;
  four[8] = 4.0f;
  EXPECT_FALSE(diagonal_calibration_gains(four, four, unit));
  std::vector<float> skew = diag;
  skew[5] = 0.01f;
  EXPECT_FALSE(diagonal_calibration_gains(skew, skew, unit));
  std::vector<float> nan = diag;
  nan[0] = std::nanf("");
  EXPECT_FALSE(diagonal_calibration_gains(nan, nan, unit));
}

}  // namespace
}  // namespace trevanoke::raw

/*
 * Checks what is read from DNG files in two ways: real samples are compared with exiftool's
 * reading of the same tags, and small TIFFs built in memory are compared with byte positions
 * worked out by hand. The file tests go through read_path, and the profile tests pass the bytes of
 * tiff_with to dcp_of and look into the DCP that comes back. Tests that compare with exiftool skip
 * themselves when it or their samples are absent. The calibration rule is tested directly on plain
 * vectors.
 */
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

// A path that cannot be opened passes -1 on, which the reader must answer with nothing, so a
// missing file shows up as a failed ASSERT_TRUE in the caller.
std::optional<DngFileMetadata> read_path(const fs::path& path) {
  return read_dng_file_metadata(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Reading stops at the first token that is not a number, and an empty line gives an empty vector.
// Callers therefore check the size before they index.
std::vector<float> split_numbers(const std::string& text) {
  std::vector<float> out;
  std::istringstream in(text);
  for (float v; in >> v;) out.push_back(v);
  return out;
}

// exiftool's value of one tag without its name, as numbers (-n) or as exiftool prints it.
std::string exiftool_value(const fs::path& file, const std::string& tag, bool numbers = true) {
  // The process id keeps test programs running side by side apart. Within one process every call
  // uses the same name, so calls must not overlap.
  const fs::path out = fs::temp_directory_path() / ("dng_meta_" + std::to_string(::getpid()));
  std::vector<std::string> argv{"exiftool", "-s3", "-" + tag, file.string()};
  // The option goes in right behind the program name, ahead of the tag and the file. It makes
  // exiftool print plain numbers, which split_numbers needs.
  if (numbers) argv.insert(argv.begin() + 1, "-n");
  run_tool(argv, out.string());
  std::ifstream in(out);
  std::string line;
  // Only the first line counts; when exiftool prints nothing for the tag, the result is an empty
  // string.
  std::getline(in, line);
  fs::remove(out);
  return line;
}

TEST(DngFileMetadata, NonDngFilesGiveNothing) {
  EXPECT_FALSE(read_dng_file_metadata(-1));
  // CR2 and ARW files also begin with a TIFF header, so a readable header alone must not make a
  // file a DNG.
  for (const char* f : {"/usr/share/doc/rawtran/IMG_5952.CR2",
                        "../shared/rawsamples/metadata-only/imagemeta_Sony-SLT-A55_ARW.exif.arw"}) {
    if (fs::exists(f)) {
      EXPECT_FALSE(read_path(f)) << f;
    }
  }
  // Five bytes: the byte order, 42 and the first byte of the directory offset. A TIFF header needs
  // eight, so this one ends inside the offset.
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
  // A nullopt or false here is an expectation too: the iPhone file must give no crop and no
  // calibration.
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
    // The sizes were found equal above, so the index stays inside both. The tolerance leaves room
    // for the decimals exiftool rounds to when it prints.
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
  // The values come as top, left, bottom, right. They are compared only when the crop spans at
  // least 0.01 in both directions; a missing tag gives an empty vector and no comparison.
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
  // copy_file carries the source's permissions over, so the copy of a read-only sample has to be
  // made writable before exiftool edits it.
  fs::permissions(dng, fs::perms::owner_write, fs::perm_options::add);
  testing::GainMapSpec shading;
  // Bottom and right are the height and width of the active area, so the gain map covers the whole
  // image.
  shading.bottom = 2314;
  shading.right = 3474;
  const std::vector<std::uint8_t> list3 = testing::opcode_list(
      {testing::vignette({0.3, 0, 0, 0, 0}, 0.5, 0.5),
       testing::warp({{1, 0.03, 0, 0}, {1, 0.02, 0, 0}, {1, 0.01, 0, 0}}, 0.5, 0.5),
       testing::gain_map(shading)});
  {
    std::ofstream out(dir / "list3.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(list3.data()),
              static_cast<std::streamsize>(list3.size()));
  }
  // The "<=" takes the value from the file and the "#" stops exiftool from converting it, so the
  // list's bytes go in as they are. The group places it in the SubIFD.
  ASSERT_EQ(run_tool({"exiftool", "-q", "-overwrite_original",
                      "-SubIFD:OpcodeList3#<=" + (dir / "list3.bin").string(), dng.string()}),
            0);
  // The opcodes of the list as we walk it, named as exiftool names them.
  std::string walked;
  for (const std::uint32_t id : dng_opcode_ids(list3)) {
    if (!walked.empty()) walked += ", ";
    // Any id other than 1 and 3 is written as GainMap; comparing with exiftool's own names then
    // exposes an unexpected opcode.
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
  // At radius 1 the vignette gives 1 + 0.3 = 1.3. The warp gives 1.03, 1.02 and 1.01 for its three
  // planes: the middle one is the distortion, and red is kept relative to it, as 1.03 / 1.02.
  EXPECT_FLOAT_EQ(c.vignetting->values.back(), 1.3f);
  EXPECT_FLOAT_EQ(c.distortion->values.back(), 1.02f);
  EXPECT_FLOAT_EQ(c.ca_red->values.back(), 1.03f / 1.02f);
  // The gain map follows the warp in the list, and this order has to survive into the correction.
  EXPECT_TRUE(c.gain_map->after_warp);
  EXPECT_TRUE(meta->notes.empty());
  fs::remove_all(dir);
}

// A one-IFD TIFF in memory: entries (tag, type, count, value bytes in the file's order).
struct TiffEntrySpec {
  std::uint16_t tag, type;
  std::uint32_t count;
  // Written as it stands, without swapping for big-endian files or checking its length against
  // type and count. The unreadable-profile case relies on that, giving 4 bytes for nine values.
  std::vector<std::uint8_t> value;
};
std::vector<std::uint8_t> tiff_with(const std::vector<TiffEntrySpec>& entries, bool little) {
  std::vector<std::uint8_t> out;
  const auto put = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
      // For 42 in two bytes this yields 2A 00 in little-endian order and 00 2A in big-endian.
      const int shift = little ? 8 * i : 8 * (n - 1 - i);
      out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  };
  const std::uint8_t order = little ? 'I' : 'M';
  out.push_back(order);
  out.push_back(order);
  put(42, 2);
  put(8, 4);
  put(entries.size(), 2);
  // Values too long for their entry start behind the header, the entry count, the 12-byte entries
  // and the next-directory offset: with two entries at 8 + 2 + 24 + 4 = 38.
  std::size_t data = 8 + 2 + 12 * entries.size() + 4;
  std::vector<std::uint8_t> tail;
  for (const auto& e : entries) {
    put(e.tag, 2);
    put(e.type, 2);
    put(e.count, 4);
    if (e.value.size() <= 4) {
      for (std::size_t i = 0; i < 4; ++i) out.push_back(i < e.value.size() ? e.value[i] : 0);
    } else {
      // The offset is taken before the value joins the tail, so it points at the value's first
      // byte. The tail is written last, after the zero that ends the directory chain, or these
      // offsets would be wrong.
      put(data + tail.size(), 4);
      tail.insert(tail.end(), e.value.begin(), e.value.end());
    }
  }
  put(0, 4);
  for (const std::uint8_t b : tail) out.push_back(b);
  return out;
}

// The result holds either the DCP's bytes, NoProfileTags or UnreadableProfile. A test that takes
// the bytes with std::get fails by exception if it got one of the other two.
ProfileDcp dcp_of(const std::vector<std::uint8_t>& file) {
  auto reader =
      tiff::open_tiff_header(std::make_unique<tiff::BufferSource>(base::ByteView(file)), 0);
  EXPECT_TRUE(reader);
  auto ifd0 = tiff::read_ifd(*reader, reader->first_ifd_offset);
  EXPECT_TRUE(ifd0);
  return build_profile_dcp(*reader, *ifd0);
}

TEST(DngProfileDcp, TheProfileTagsAreCopiedIntoADcpOfTheSameByteOrder) {
  // ColorMatrix1 (nine SRATIONALs, out of line) and CalibrationIlluminant1 (inline).
  std::vector<std::uint8_t> matrix(72);
  // Bytes 1 to 72 all differ and none is zero, so a shifted, swapped or unwritten byte in the copy
  // shows.
  for (std::size_t i = 0; i < 72; ++i) matrix[i] = static_cast<std::uint8_t>(i + 1);
  const auto little = tiff_with({{50721, 10, 9, matrix}, {50778, 3, 1, {21, 0}}}, true);
  const auto dcp = std::get<std::vector<std::uint8_t>>(dcp_of(little));
  ASSERT_EQ(dcp.size(), 38u + 72u);
  EXPECT_EQ(std::string(dcp.begin(), dcp.begin() + 4), "IIRC");
  EXPECT_EQ(dcp[4], 8);
  // Two entries, the first at 10 and the second at 22. An entry's value field lies 8 bytes in,
  // hence 18 and 30 below; 0x5A is the low byte of tag 50778 (0xC65A).
  EXPECT_EQ(dcp[8], 2);
  EXPECT_EQ(dcp[18], 38);  // the matrix's offset
  EXPECT_EQ(dcp[22], 0x5A);
  EXPECT_EQ(dcp[30], 21);  // the illuminant inline
  EXPECT_TRUE(std::equal(matrix.begin(), matrix.end(), dcp.begin() + 38));
  // The copy is a DCP the camera-profile reader walks.
  const auto tags = model::read_dcp(dcp);
  ASSERT_TRUE(tags);
  EXPECT_TRUE(tags->has(50721));
  EXPECT_TRUE(tags->has(50778));

  // Big-endian; a 3-byte model inline with a 0, a 5-byte one padded in the data area.
  std::vector<std::uint8_t> be_matrix(72, 0);
  const auto big =
      tiff_with({{50708, 2, 5, {'A', 'B', 'C', 'D', 0}}, {50721, 10, 9, be_matrix}}, false);
  const auto be = std::get<std::vector<std::uint8_t>>(dcp_of(big));
  // The two bytes after the order mark are the number 0x4352 in the file's own order: "RC" in a
  // little-endian DCP, "CR" in this one.
  EXPECT_EQ(std::string(be.begin(), be.begin() + 4), "MMCR");
  EXPECT_EQ((std::vector<std::uint8_t>(be.begin() + 4, be.begin() + 8)),
            (std::vector<std::uint8_t>{0, 0, 0, 8}));
  EXPECT_EQ(be[21], 38);      // the model's offset
  // The input has no pad, so its matrix sits at 38 + 5 = 43; the DCP must move it to the even
  // offset 44. In big-endian order the low byte of an offset is its last, so 21 and 33 are read.
  EXPECT_EQ(be[33], 38 + 6);  // the matrix six bytes later (5 and a pad)
  EXPECT_EQ(be[38 + 5], 0);
  const auto short_model =
      tiff_with({{50708, 2, 3, {'A', 'B', 0}}, {50721, 10, 9, be_matrix}}, true);
  const auto inline_model = std::get<std::vector<std::uint8_t>>(dcp_of(short_model));
  EXPECT_EQ((std::vector<std::uint8_t>(inline_model.begin() + 18, inline_model.begin() + 22)),
            (std::vector<std::uint8_t>{'A', 'B', 0, 0}));

  // A tone curve alone starts no copy; a profile tag of an unknown type makes it unreadable.
  EXPECT_TRUE(std::holds_alternative<NoProfileTags>(
      dcp_of(tiff_with({{50940, 11, 4, std::vector<std::uint8_t>(16, 0)}}, true))));
  EXPECT_TRUE(std::holds_alternative<UnreadableProfile>(
      dcp_of(tiff_with({{50722, 99, 9, std::vector<std::uint8_t>(4, 0)}}, true))));
}

TEST(DngFileMetadata, DiagonalCalibrationGains) {
  const std::vector<float> diag{1.1f, 0, 0, 0, 1, 0, 0, 0, 0.9f};
  const std::vector<float> unit{1, 1, 1};
  // Gains come back only when both matrices agree, are diagonal and the third argument is all
  // ones. Each refusal below changes one of these inputs.
  const auto gains = diagonal_calibration_gains(diag, diag, unit);
  ASSERT_TRUE(gains);
  EXPECT_EQ(*gains, (std::array<float, 3>{1.1f, 1.0f, 0.9f}));
  const std::vector<float> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_FALSE(diagonal_calibration_gains(diag, identity, unit));
  EXPECT_FALSE(diagonal_calibration_gains(diag, diag, std::vector<float>{2, 1, 1}));
  std::vector<float> four = diag;
  // The same matrix is passed twice, so disagreement cannot be the cause: a gain of 4 is itself
  // refused.
  four[8] = 4.0f;
  EXPECT_FALSE(diagonal_calibration_gains(four, four, unit));
  std::vector<float> skew = diag;
  // Index 5 is row 1, column 2, off the diagonal; even 0.01 there is too much for three plain
  // gains.
  skew[5] = 0.01f;
  EXPECT_FALSE(diagonal_calibration_gains(skew, skew, unit));
  std::vector<float> nan = diag;
  // A NaN is false in every ordered comparison, so a range check must be written to reject it.
  nan[0] = std::nanf("");
  EXPECT_FALSE(diagonal_calibration_gains(nan, nan, unit));
}

}  // namespace
}  // namespace trevanoke::raw

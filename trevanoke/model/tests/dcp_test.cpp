/*
 * Builds small DCP files in memory and checks what the reader makes of them: the value read, or
 * the exact message of the refusal. DcpWriter collects directory entries in call order and bytes()
 * lays them out as a file; most cases start from minimal(), add entries, and pass the result to
 * camera_profile_from_dcp or one of the narrower readers. The helpers after the synthetic tests
 * run exiftool over installed profiles, so that the last two tests can compare the reader with a
 * second implementation. Those two are skipped when the profile directory or exiftool is absent.
 */
#include "trevanoke/model/dcp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "trevanoke/base/json.h"
#include "trevanoke/model/default_tone_curve.h"

namespace trevanoke::model {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A DCP built entry by entry, in either byte order; values longer than 4 bytes go after the
// directory.
class DcpWriter {
 public:
  // The default magic comes out as the bytes "RC" after "II" and as "CR" after "MM", because put16
  // swaps it along with everything else. The container test also passes 42, the TIFF number.
  explicit DcpWriter(bool big = false, std::uint16_t magic = 0x4352) : big_(big), magic_(magic) {}

  // Count and value are stored as given and never compared, which lets a test write an entry whose
  // count disagrees with its bytes. Entries are neither sorted nor checked for duplicates. The
  // value must already be in the file's byte order.
  DcpWriter& raw(std::uint16_t tag, std::uint16_t type, std::uint32_t count, Bytes value) {
    entries_.push_back({tag, type, count, std::move(value)});
    return *this;
  }
  // The bit pattern is written, so a float comes back exactly and tests can compare with
  // EXPECT_EQ. The count is the number of floats, not bytes; an empty vector gives an entry with
  // count 0.
  DcpWriter& floats(std::uint16_t tag, const std::vector<float>& v) {
    Bytes b;
    for (float f : v) put32(b, std::bit_cast<std::uint32_t>(f));
    return raw(tag, 11, static_cast<std::uint32_t>(v.size()), b);
  }
  DcpWriter& shorts(std::uint16_t tag, const std::vector<std::uint16_t>& v) {
    Bytes b;
    for (auto s : v) put16(b, s);
    return raw(tag, 3, static_cast<std::uint32_t>(v.size()), b);
  }
  // The count is the number of fractions, each taking 8 bytes: numerator, then denominator. The
  // casts keep the two's complement bits of negative numbers, and a zero denominator is written as
  // it stands.
  DcpWriter& srational(std::uint16_t tag, const std::vector<std::pair<int, int>>& v) {
    Bytes b;
    for (auto [n, d] : v) {
      put32(b, static_cast<std::uint32_t>(n));
      put32(b, static_cast<std::uint32_t>(d));
    }
    return raw(tag, 10, static_cast<std::uint32_t>(v.size()), b);
  }
  // The terminating zero is part of the count: "Test" is stored with count 5 and so goes after the
  // directory, while "X" has count 2 and fits inside its entry.
  DcpWriter& text(std::uint16_t tag, const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return raw(tag, 2, static_cast<std::uint32_t>(b.size()), b);
  }
  // The value is 2 + 2 + 4 = 8 bytes. Another count cuts or zero-pads it, so count 4 keeps version
  // and range but drops the hint.
  DcpWriter& dynamic_range(std::uint16_t version, std::uint16_t range, float hint,
                           std::uint32_t count = 8) {
    Bytes b;
    put16(b, version);
    put16(b, range);
    put32(b, std::bit_cast<std::uint32_t>(hint));
    b.resize(count);
    return raw(dcp_tag::kProfileDynamicRange, 7, count, b);
  }

  // Writes an 8-byte header, the entry count, 12 bytes for each entry, a closing 4-byte zero and
  // then the long values. It changes no member, so a writer can be extended and written again.
  Bytes bytes() const {
    Bytes out;
    out.push_back(big_ ? 'M' : 'I');
    out.push_back(big_ ? 'M' : 'I');
    put16(out, magic_);
    put32(out, 8);
    put16(out, static_cast<std::uint16_t>(entries_.size()));
    // Long values start right after the directory. For the three entries of minimal() that is 8 +
    // 2 + 36 + 4 = 50.
    std::uint32_t data_at = static_cast<std::uint32_t>(8 + 2 + 12 * entries_.size() + 4);
    Bytes data;
    for (const auto& e : entries_) {
      put16(out, e.tag);
      put16(out, e.type);
      put32(out, e.count);
      // The choice rests on the real size of the value, not on the count. Short values are padded
      // at the end in both byte orders, so a single short occupies the first two bytes of the
      // field.
      if (e.value.size() <= 4) {
        Bytes v = e.value;
        v.resize(4);
        out.insert(out.end(), v.begin(), v.end());
      } else {
        // The offset has to be taken before the value is appended. In minimal() the 12-byte camera
        // name lands at 50, the 5-byte profile name at 62 and the matrix at 67; values are packed
        // without alignment.
        put32(out, data_at + static_cast<std::uint32_t>(data.size()));
        data.insert(data.end(), e.value.begin(), e.value.end());
      }
    }
    // The offset of the next directory, zero for none. These are the 4 bytes that data_at already
    // counts, so dropping them would shift every long value away from its offset.
    put32(out, 0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }

 private:
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count;
    Bytes value;
  };
  void put16(Bytes& b, std::uint16_t v) const {
    if (big_) {
      b.push_back(static_cast<std::uint8_t>(v >> 8));
      b.push_back(static_cast<std::uint8_t>(v));
    } else {
      b.push_back(static_cast<std::uint8_t>(v));
      b.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  }
  // Both the order of the halves and the order within each half depend on big_: 0x11223344 becomes
  // 11 22 33 44 or 44 33 22 11.
  void put32(Bytes& b, std::uint32_t v) const {
    if (big_) {
      put16(b, static_cast<std::uint16_t>(v >> 16));
      put16(b, static_cast<std::uint16_t>(v));
    } else {
      put16(b, static_cast<std::uint16_t>(v));
      put16(b, static_cast<std::uint16_t>(v >> 16));
    }
  }
  // Set only by the constructor, since values are encoded when they are added and the directory
  // when bytes() runs; a change in between would mix the two orders.
  bool big_;
  std::uint16_t magic_;
  std::vector<Entry> entries_;
};

const std::vector<float> kForward = {0.7f, 0.2f, 0.1f, 0.3f, 0.6f, 0.1f, 0.0f, 0.1f, 0.8f};
const std::vector<float> kColor1 = {0.9f, -0.3f, -0.1f, -0.4f, 1.2f, 0.2f, -0.1f, 0.2f, 0.6f};
// Differs from kColor1 in six of nine elements, so a test can tell which matrix, or which mix of
// them, came back.
const std::vector<float> kColor2 = {0.7f, -0.1f, -0.1f, -0.5f, 1.3f, 0.2f, -0.1f, 0.3f, 0.7f};

// The smallest profile these tests expect to be read: two names and one forward matrix. Each call
// returns a fresh writer, so a chain changes only its own copy. The chained methods return a
// reference to that temporary, so bytes() has to end the same expression.
DcpWriter minimal(bool big = false) {
  DcpWriter w(big);
  w.text(dcp_tag::kUniqueCameraModel, "Test Camera")
      .text(dcp_tag::kProfileName, "Test")
      .floats(dcp_tag::kForwardMatrix1, kForward);
  return w;
}

// Success gives the marker "(read)" instead of a message, so one string comparison covers both
// outcomes and a mismatch prints what really happened.
std::string error_of(const Bytes& b) {
  auto r = camera_profile_from_dcp(b);
  return r.has_value() ? std::string("(read)") : r.error().message;
}

TEST(DcpReader, ContainerChecksAndTheirMessages) {
  // Both buffers are all zeros and would fail the byte order check as well, so these lines also
  // fix that the size is checked first. Seven bytes is one short of the header.
  EXPECT_EQ(error_of(Bytes(7, 0)), "Invalid DCP size");
  EXPECT_EQ(error_of(Bytes(16'000'001, 0)), "Invalid DCP size");
  // The directory offset is 7 in a file of 8 bytes, which leaves one byte where the two-byte entry
  // count should be.
  EXPECT_EQ(error_of(Bytes{'I', 'I', 42, 0, 7, 0, 0, 0}), "Truncated DCP");
  EXPECT_EQ(error_of(Bytes{'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0}), "Invalid DCP header");
  EXPECT_EQ(error_of(Bytes{'I', 'M', 42, 0, 8, 0, 0, 0, 0, 0}), "Invalid DCP byte order");
  // Both byte orders are tried with both magic numbers, four files in all, and each must give the
  // same profile.
  for (bool big : {false, true}) {
    for (std::uint16_t magic : {std::uint16_t{42}, std::uint16_t{0x4352}}) {
      DcpWriter w(big, magic);
      w.text(dcp_tag::kUniqueCameraModel, "Test Camera")
          .text(dcp_tag::kProfileName, "Test")
          .floats(dcp_tag::kForwardMatrix1, kForward);
      auto p = camera_profile_from_dcp(w.bytes());
      ASSERT_TRUE(p.has_value()) << p.error().message;
      EXPECT_EQ(p->camera, "Test Camera");
      EXPECT_EQ(p->forward1[0], 0.7f);
    }
  }
  // This file also lacks a forward matrix, yet the message names the type: entry types are checked
  // before the profile's own requirements.
  EXPECT_EQ(error_of(DcpWriter().raw(1, 8, 1, {0, 0}).bytes()), "Unsupported DCP tag type 8");
  // The two entries hold the same text; a repeated tag is refused even when its values agree.
  EXPECT_EQ(error_of(minimal()
                         .text(dcp_tag::kProfileCopyright, "a")
                         .text(dcp_tag::kProfileCopyright, "a")
                         .bytes()),
            "Duplicate DCP tag");
}

TEST(DcpReader, EntryCountLimitAndValueBounds) {
  // Makes n one-byte entries with the distinct tags 1 to n, so neither the duplicate check nor a
  // value outside the file can be the cause of a refusal.
  auto directory = [](std::size_t n) {
    DcpWriter w;
    for (std::size_t i = 0; i < n; ++i) w.raw(static_cast<std::uint16_t>(i + 1), 1, 1, {0});
    return w.bytes();
  };
  // The limit lies between these two calls: 511 entries are read, 512 are refused.
  EXPECT_TRUE(read_dcp(directory(511)).has_value());
  auto over = read_dcp(directory(512));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "Too many profile tags");

  // A value ending exactly at the end is read; one byte further is outside.
  Bytes b = DcpWriter().raw(700, 1, 8, Bytes(8, 1)).bytes();
  // One entry puts the value at offset 8 + 2 + 12 + 4 = 26, and its 8 bytes end at 34, the size of
  // the file. Without the last byte the end is one past it.
  EXPECT_TRUE(read_dcp(b).has_value());
  b.pop_back();
  auto outside = read_dcp(b);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message, "DCP tag outside file");

  // A count whose byte size passes 32 bits is outside the file, not a wrapped small value.
  Bytes huge = DcpWriter().raw(700, 12, 0x20000001u, Bytes(8, 0)).bytes();
  // 0x20000001 values of 8 bytes make 0x100000008 bytes, which wraps to 8 in 32 bits. Eight bytes
  // are really there, so a wrapped size would pass the bounds check.
  auto wrapped = read_dcp(huge);
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().message, "DCP tag outside file");
}

TEST(DcpReader, ProfileRefusals) {
  // The message has two parts: the general reason, then the error of the matrix read itself. The
  // next case keeps the first part and changes the second.
  auto missing = error_of(DcpWriter().text(dcp_tag::kUniqueCameraModel, "X").bytes());
  EXPECT_EQ(missing,
            "A forward-matrix DCP is required; matrix-only profiles are not yet supported: "
            "Missing DCP tag 50964");
  EXPECT_EQ(error_of(DcpWriter().floats(dcp_tag::kForwardMatrix1, {1, 2, 3}).bytes()),
            "A forward-matrix DCP is required; matrix-only profiles are not yet supported: "
            "Profile must have three color channels");
  EXPECT_EQ(error_of(minimal().shorts(dcp_tag::kProfileEmbedPolicy, {2}).bytes()),
            "This profile prohibits embedding; recipes embed profiles for reproducibility");
  // Of the embed policies tried here, only 2 stops the read.
  for (std::uint16_t policy : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{3}})
    EXPECT_EQ(error_of(minimal().shorts(dcp_tag::kProfileEmbedPolicy, {policy}).bytes()), "(read)");
  // Two reasons to refuse are present at once; the third illuminant is reported ahead of the embed
  // policy.
  EXPECT_EQ(error_of(minimal()
                         .shorts(dcp_tag::kProfileEmbedPolicy, {2})
                         .floats(dcp_tag::kColorMatrix3, kColor1)
                         .bytes()),
            "Triple-illuminant profiles are not supported");
  // Codes without a colour temperature are refused by their code as read.
  EXPECT_EQ(error_of(minimal().shorts(dcp_tag::kCalibrationIlluminant1, {6}).bytes()),
            "Unsupported calibration illuminant 6");
  EXPECT_EQ(error_of(minimal().shorts(dcp_tag::kCalibrationIlluminant2, {255}).bytes()),
            "Unsupported calibration illuminant 255");
  // The code is written as a float here and appears in the message with its fraction, as read and
  // not as truncated for the look-up.
  EXPECT_EQ(error_of(minimal().floats(dcp_tag::kCalibrationIlluminant1, {0.5f}).bytes()),
            "Unsupported calibration illuminant 0.5");
  // Three numbers cannot form x, y pairs. An entry that is present but empty, in the next case,
  // has its own message and does not fall back to the default curve.
  EXPECT_EQ(error_of(minimal().floats(dcp_tag::kProfileToneCurve, {0, 0, 1}).bytes()),
            "Invalid tone curve");
  EXPECT_EQ(error_of(minimal().floats(dcp_tag::kProfileToneCurve, {}).bytes()),
            "Invalid profile tone curve");
  // Table data needs its dimensions, so the message names the absent dimensions tag. Dimensions
  // without data are accepted, as the defaults test shows.
  EXPECT_EQ(error_of(minimal().floats(dcp_tag::kProfileHueSatMapData1, {0, 1, 1}).bytes()),
            "Missing DCP tag 50937");
  EXPECT_EQ(error_of(minimal()
                         .floats(dcp_tag::kProfileHueSatMapDims, {1, 1, 1})
                         .floats(dcp_tag::kProfileHueSatMapData1, {0, 1, 1})
                         .shorts(dcp_tag::kProfileHueSatMapEncoding, {2})
                         .bytes()),
            "Unsupported table encoding");
  // Only the first fraction has a zero denominator; one such element is enough to refuse the whole
  // tag.
  EXPECT_EQ(
      error_of(
          minimal()
              .srational(dcp_tag::kColorMatrix1,
                         {{1, 0}, {0, 1}, {0, 1}, {0, 1}, {1, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1}})
              .bytes()),
      "Invalid numeric DCP tag 50721");
  // Nine doubles take 72 bytes, which matches the count, so this refusal does not come from the
  // bounds check.
  EXPECT_EQ(error_of(minimal().raw(dcp_tag::kColorMatrix1, 12, 9, Bytes(72, 0)).bytes()),
            "Invalid numeric DCP tag 50721");
  EXPECT_EQ(error_of(minimal().dynamic_range(1, 0, 0, 4).bytes()),
            "Invalid ProfileDynamicRange tag");
  EXPECT_EQ(error_of(minimal().dynamic_range(2, 0, 0).bytes()),
            "Unsupported ProfileDynamicRange version 2");
  EXPECT_EQ(error_of(minimal().dynamic_range(1, 2, 0).bytes()),
            "Unsupported profile dynamic range 2");
  // A hint below zero is refused, while the full profile in the next test carries -0.0f and is
  // read: the value is tested, not the sign bit.
  EXPECT_EQ(error_of(minimal().dynamic_range(1, 0, -1).bytes()),
            "Invalid ProfileDynamicRange hint");
}

TEST(DcpReader, DefaultsAndFieldsOfAProfile) {
  auto p = camera_profile_from_dcp(minimal().bytes());
  ASSERT_TRUE(p.has_value());
  // With no illuminant tag both calibrations take 6504 K, the temperature of code 21.
  EXPECT_EQ(p->kelvin1, 6504.0f);
  EXPECT_EQ(p->kelvin2, 6504.0f);
  // A lone forward matrix serves for both calibrations.
  EXPECT_EQ(p->forward2, p->forward1);
  EXPECT_FALSE(p->color1 || p->color2 || p->hue1 || p->look || p->enhanced);
  EXPECT_EQ(p->tone, default_tone_curve());
  EXPECT_EQ(p->black_render, BlackRender::kAuto);

  // Written big-endian, so that shorts, floats and offsets of a fuller profile also pass through
  // the swapped order.
  auto full =
      camera_profile_from_dcp(minimal(true)
                                  .shorts(dcp_tag::kCalibrationIlluminant1, {17})
                                  .floats(dcp_tag::kColorMatrix1, kColor1)
                                  .text(dcp_tag::kProfileCopyright, "Look \xff")
                                  .floats(dcp_tag::kProfileHueSatMapDims, {1, 2, 1})
                                  .floats(dcp_tag::kProfileHueSatMapData1, {1, 1, 1, -1, 1, 1})
                                  .shorts(dcp_tag::kProfileHueSatMapEncoding, {1})
                                  .floats(dcp_tag::kProfileLookTableDims, {1, 1, 1})
                                  .floats(dcp_tag::kProfileToneCurve, {0, 0, 1, 1})
                                  .shorts(dcp_tag::kDefaultBlackRender, {1})
                                  .floats(dcp_tag::kBaselineExposureOffset, {0.25f})
                                  .dynamic_range(1, 1, -0.0f)
                                  .bytes());
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->kelvin1, 2856.0f);
  // No second illuminant is given, so it follows the first one, 17 at 2856 K, and not the 6504 K
  // default.
  EXPECT_EQ(full->kelvin2, 2856.0f);
  // The lone byte 0xff is not valid UTF-8 and becomes U+FFFD, the three bytes EF BF BD; the
  // profile is still read.
  EXPECT_EQ(full->copyright, "Look \xef\xbf\xbd");
  ASSERT_TRUE(full->hue1.has_value());
  EXPECT_FALSE(full->hue2.has_value());
  EXPECT_FALSE(full->look.has_value());  // dimensions without data make no table
  EXPECT_TRUE(full->hue1->srgb);
  // Dimensions 1, 2, 1 make two entries of three floats each, so the fourth float, -1, is the hue
  // shift of entry 1.
  EXPECT_EQ(full->hue1->data[1].hue_shift, -1.0f);
  EXPECT_EQ(full->black_render, BlackRender::kNone);
  EXPECT_EQ(full->exposure, 0.25f);
  EXPECT_EQ(full->dynamic_range, ProfileDynamicRange::kHigh);
  EXPECT_EQ(full->tone.size(), 2u);
}

// Every EXIF light source with a colour temperature calibrates a profile: the tungsten,
// fluorescent and weather codes that DNG writers such as GoPro's use as well as the standard
// illuminants; the fraction is dropped before the look-up.
TEST(DcpReader, CalibrationIlluminantsWithATemperature) {
  struct Case {
    float code1, code2, kelvin1, kelvin2;
  };
  // Codes are written as floats to make room for a fraction: 3.9 is looked up as 3 and gives 2850,
  // where rounding would look up 4.
  for (const Case& c : {Case{3, 21, 2850, 6504}, Case{2, 10, 4150, 6500}, Case{14, 11, 4150, 7500},
                        Case{12, 13, 6430, 5000}, Case{15, 16, 3450, 2940},
                        Case{18, 19, 4874, 6774}, Case{3.9f, 24, 2850, 3200}}) {
    SCOPED_TRACE(c.code1);
    auto p = camera_profile_from_dcp(minimal()
                                         .floats(dcp_tag::kCalibrationIlluminant1, {c.code1})
                                         .floats(dcp_tag::kCalibrationIlluminant2, {c.code2})
                                         .bytes());
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(p->kelvin1, c.kelvin1);
    EXPECT_EQ(p->kelvin2, c.kelvin2);
  }
}

TEST(DcpReader, IdentityMatrixMixedInMired) {
  // The writer has no forward matrix and carries embed policy 2, both of which refuse a whole
  // profile; reading the identity matrix must succeed all the same.
  auto mix = [](std::uint16_t i1, std::uint16_t i2) {
    auto m = read_dcp_identity(DcpWriter()
                                   .floats(dcp_tag::kColorMatrix1, kColor1)
                                   .floats(dcp_tag::kColorMatrix2, kColor2)
                                   .shorts(dcp_tag::kCalibrationIlluminant1, {i1})
                                   .shorts(dcp_tag::kCalibrationIlluminant2, {i2})
                                   .shorts(dcp_tag::kProfileEmbedPolicy, {2})
                                   .bytes());
    // ASSERT_TRUE needs a function returning void, and this one returns a matrix. The outer value
    // is the result of the read, the inner one says whether there was a matrix.
    EXPECT_TRUE(m.has_value() && m->has_value());
    return **m;
  };
  // The mix aims at 6504 K. Code 21 is exactly that, so the second matrix comes back unmixed.
  const Matrix3 a = mix(17, 21);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(a[i], kColor2[i]);
  // Equal temperatures would make the weight's divisor zero, so the first matrix is expected as it
  // is.
  const Matrix3 e = mix(21, 21);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(e[i], kColor1[i]);
  const Matrix3 b = mix(23, 22);
  // Weights run in reciprocal temperature. Between 5003 K and 7504 K this gives 0.6924 for the
  // second matrix, where a mix in kelvin would give 1501 / 2501 = 0.600. The first element becomes
  // 0.9 * 0.3076 + 0.7 * 0.6924 = 0.7615.
  const float w = (1.0f / 6504 - 1.0f / 5003) / (1.0f / 7504 - 1.0f / 5003);
  EXPECT_NEAR(w, 0.6924f, 1e-4f);
  for (std::size_t i = 0; i < 9; ++i)
    EXPECT_NEAR(b[i], kColor1[i] * (1 - w) + kColor2[i] * w, 1e-6f);
  // A file without colour matrices is a successful read with nothing in it, not an error.
  auto none = read_dcp_identity(minimal().bytes());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// The two calibrations as the file gives them, with a lone ColorMatrix1 and illuminant standing
// in for the second; a forward-matrix-less profile (refused as a whole) still gives them.
TEST(DcpReader, ColourMatricesWithTheirCalibrationTemperatures) {
  auto two = read_dcp_colour_matrices(DcpWriter()
                                          .floats(dcp_tag::kColorMatrix1, kColor1)
                                          .floats(dcp_tag::kColorMatrix2, kColor2)
                                          .shorts(dcp_tag::kCalibrationIlluminant1, {3})
                                          .shorts(dcp_tag::kCalibrationIlluminant2, {23})
                                          .bytes());
  auto matrix = [](const std::vector<float>& v) {
    Matrix3 m{};
    std::copy(v.begin(), v.end(), m.begin());
    return m;
  };
  ASSERT_TRUE(two.has_value() && two->has_value());
  EXPECT_EQ(**two, (CalibratedMatrices{matrix(kColor1), 2850.0f, matrix(kColor2), 5003.0f}));
  auto one = read_dcp_colour_matrices(DcpWriter()
                                          .floats(dcp_tag::kColorMatrix1, kColor1)
                                          .shorts(dcp_tag::kCalibrationIlluminant1, {17})
                                          .bytes());
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ(**one, (CalibratedMatrices{matrix(kColor1), 2856.0f, matrix(kColor1), 2856.0f}));
  // Both calibrations are the same here, so the mix for D65 must return the matrix unchanged.
  EXPECT_EQ(colour_matrix_for_d65(**one), matrix(kColor1));
  auto refused = read_dcp_colour_matrices(DcpWriter()
                                              .floats(dcp_tag::kColorMatrix1, kColor1)
                                              .shorts(dcp_tag::kCalibrationIlluminant1, {6})
                                              .bytes());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Unsupported calibration illuminant 6");
}

// The DCP files of RawTherapee's data package, each read or refused for a stated reason, with
// matrices, illuminants and table sizes as exiftool reads them.
const fs::path kRealDcps = "/usr/share/rawtherapee/dcpprofiles";

// Returns what the command prints, with the exit status ignored. A failed start and a silent
// command both give an empty string, which the callers use to detect that exiftool is not there.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Binary mode keeps the bytes unchanged; a file that cannot be opened gives an empty buffer.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Accepts the forms a tag takes in the JSON: absent gives an empty vector, a single number gives
// one element, and a string such as "0.7 0.2 0.1" is split at the spaces.
std::vector<float> numbers_of(const base::json::Value* v) {
  std::vector<float> out;
  if (!v) return out;
  if (v->is_number()) return {static_cast<float>(v->as_double())};
  std::istringstream in(v->as_string());
  float f;
  while (in >> f) out.push_back(f);
  return out;
}

TEST(DcpReader, RealProfilesAgreeWithExiftool) {
  if (!fs::is_directory(kRealDcps) || run("command -v exiftool").empty())
    GTEST_SKIP() << "rawtherapee-data or exiftool is not installed";
  // With -n the illuminants arrive as numeric codes instead of names. Changing directory first
  // makes SourceFile a bare file name, which is joined to the directory again below.
  const std::string json = run("cd '" + kRealDcps.string() +
                               "' && exiftool -j -n -ColorMatrix1 -ColorMatrix2 -ForwardMatrix1 "
                               "-ForwardMatrix2 -CalibrationIlluminant1 -CalibrationIlluminant2 "
                               "-ProfileHueSatMapDims -ProfileLookTableDims -ProfileEmbedPolicy "
                               "-UniqueCameraModel *.dcp 2>/dev/null");
  auto doc = base::json::parse(json);
  ASSERT_TRUE(doc.has_value());
  std::map<std::string, int> refusals;
  int read = 0;
  for (const auto& entry : doc->as_array()) {
    const std::string file = entry.find("SourceFile")->as_string();
    SCOPED_TRACE(file);
    const Bytes bytes = read_file(kRealDcps / file);
    auto p = camera_profile_from_dcp(bytes);
    auto ill = [&](const char* key) { return numbers_of(entry.find(key)); };
    if (!p.has_value()) {
      ++refusals[p.error().message];
      const bool no_forward = !entry.find("ForwardMatrix1");
      const auto i1 = ill("CalibrationIlluminant1"), i2 = ill("CalibrationIlluminant2");
      const bool odd_light = (!i1.empty() && i1[0] == 14) || (!i2.empty() && i2[0] == 14);
      EXPECT_TRUE(no_forward || odd_light) << p.error().message;
      continue;
    }
    ++read;
    EXPECT_EQ(p->camera, entry.find("UniqueCameraModel")->as_string());
    // The ASSERT inside leaves only this lambda, so after a wrong element count the loop still
    // goes on to the remaining checks and files.
    auto same_matrix = [](const Matrix3& m, const std::vector<float>& want) {
      ASSERT_EQ(want.size(), 9u);
      for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(m[i], want[i], 5e-5f);
    };
    same_matrix(p->forward1, numbers_of(entry.find("ForwardMatrix1")));
    if (entry.find("ForwardMatrix2"))
      same_matrix(p->forward2, numbers_of(entry.find("ForwardMatrix2")));
    if (entry.find("ColorMatrix1")) {
      ASSERT_TRUE(p->color1.has_value());
      same_matrix(*p->color1, numbers_of(entry.find("ColorMatrix1")));
    }
    EXPECT_EQ(p->color2.has_value(), entry.find("ColorMatrix2") != nullptr);
    if (p->color2) same_matrix(*p->color2, numbers_of(entry.find("ColorMatrix2")));
    const auto i1 = ill("CalibrationIlluminant1");
    // A file without the tag is compared as code 21, the same default the reader uses.
    EXPECT_EQ(p->kelvin1, *illuminant_kelvin(i1.empty() ? 21.0f : i1[0]));
    const auto hue = numbers_of(entry.find("ProfileHueSatMapDims"));
    // The dimensions are compared only when a table was read, since a file may give dimensions
    // without data.
    if (p->hue1) {
      ASSERT_EQ(hue.size(), 3u);
      for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(p->hue1->dims[k], hue[k]);
    }
    const auto look = numbers_of(entry.find("ProfileLookTableDims"));
    if (p->look) {
      ASSERT_EQ(look.size(), 3u);
      for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(p->look->dims[k], look[k]);
    }
  }
  // Without a lower bound the test would also pass if nearly every file were refused.
  EXPECT_GT(read, 90);
  for (const auto& [message, n] : refusals) std::printf("refused %d: %s\n", n, message.c_str());
}

TEST(DcpReader, RealToneCurvesAgreeWithExiftool) {
  if (!fs::is_directory(kRealDcps) || run("command -v exiftool").empty())
    GTEST_SKIP() << "rawtherapee-data or exiftool is not installed";
  for (const char* name : {"Canon EOS 100D.dcp", "NIKON D850.dcp", "SONY ILCE-7M3.dcp"}) {
    SCOPED_TRACE(name);
    const fs::path path = kRealDcps / name;
    // Here exiftool prints the curve as plain numbers, x and y in turn; no output means that the
    // file has no curve and the default is expected.
    std::istringstream in(
        run("exiftool -m -b -ProfileToneCurve '" + path.string() + "' 2>/dev/null"));
    std::vector<float> want;
    float f;
    while (in >> f) want.push_back(f);
    auto p = camera_profile_from_dcp(read_file(path));
    ASSERT_TRUE(p.has_value()) << p.error().message;
    if (want.empty()) {
      EXPECT_EQ(p->tone, default_tone_curve());
      continue;
    }
    // Each point accounts for two printed numbers: point i is compared with numbers 2i and 2i + 1.
    ASSERT_EQ(p->tone.size() * 2, want.size());
    for (std::size_t i = 0; i < p->tone.size(); ++i) {
      EXPECT_NEAR(p->tone[i].x, want[2 * i], 1e-5f);
      EXPECT_NEAR(p->tone[i].y, want[2 * i + 1], 1e-5f);
    }
  }
}

}  // namespace
}  // namespace trevanoke::model

// DCP (DNG Camera Profile) files: the one-directory TIFF-style container, its tag readers, the
// camera profile a DCP gives (with the refusals of the kinds the engine does not render) and the
// bare colour matrix of a DCP mixed for 6504 K.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trevanoke/base/bytes.h"
#include "trevanoke/base/error.h"
#include "trevanoke/model/camera_profile.h"

namespace trevanoke::model {

// The tag numbers the profile builders read.
namespace dcp_tag {
inline constexpr std::uint16_t kUniqueCameraModel = 50708;
inline constexpr std::uint16_t kColorMatrix1 = 50721;
inline constexpr std::uint16_t kColorMatrix2 = 50722;
inline constexpr std::uint16_t kCalibrationIlluminant1 = 50778;
inline constexpr std::uint16_t kCalibrationIlluminant2 = 50779;
inline constexpr std::uint16_t kProfileCalibrationSignature = 50932;
inline constexpr std::uint16_t kProfileName = 50936;
inline constexpr std::uint16_t kProfileHueSatMapDims = 50937;
inline constexpr std::uint16_t kProfileHueSatMapData1 = 50938;
inline constexpr std::uint16_t kProfileHueSatMapData2 = 50939;
inline constexpr std::uint16_t kProfileToneCurve = 50940;
inline constexpr std::uint16_t kProfileEmbedPolicy = 50941;
inline constexpr std::uint16_t kProfileCopyright = 50942;
inline constexpr std::uint16_t kForwardMatrix1 = 50964;
inline constexpr std::uint16_t kForwardMatrix2 = 50965;
inline constexpr std::uint16_t kProfileLookTableDims = 50981;
inline constexpr std::uint16_t kProfileLookTableData = 50982;
inline constexpr std::uint16_t kProfileHueSatMapEncoding = 51107;
inline constexpr std::uint16_t kProfileLookTableEncoding = 51108;
inline constexpr std::uint16_t kBaselineExposureOffset = 51109;
inline constexpr std::uint16_t kDefaultBlackRender = 51110;
inline constexpr std::uint16_t kColorMatrix3 = 52531;
inline constexpr std::uint16_t kProfileHueSatMapData3 = 52537;
inline constexpr std::uint16_t kReductionMatrix3 = 52538;
inline constexpr std::uint16_t kProfileDynamicRange = 52551;
}  // namespace dcp_tag

// The container's limits: a whole file of 8 to 16,000,000 bytes, at most 511 directory entries.
inline constexpr std::size_t kDcpMinSize = 8;
inline constexpr std::size_t kDcpMaxSize = 16'000'000;
inline constexpr std::size_t kDcpMaxEntries = 511;

struct DcpTag {
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::vector<std::uint8_t> value;  // count times the type's size
};

struct DcpTags {
  std::map<std::uint16_t, DcpTag> tags;
  base::ByteOrder order = base::ByteOrder::kLittle;

  bool has(std::uint16_t tag) const { return tags.contains(tag); }
};

// The container's one directory as a map of tags.
base::Result<DcpTags> read_dcp(std::span<const std::uint8_t> bytes);

// Tag readers.
base::Result<std::vector<float>> dcp_numbers(const DcpTags& tags, std::uint16_t tag);
base::Result<Matrix3> dcp_matrix(const DcpTags& tags, std::uint16_t tag);
base::Result<float> dcp_scalar(const DcpTags& tags, std::uint16_t tag, float fallback);
std::string dcp_text(const DcpTags& tags, std::uint16_t tag);
base::Result<std::optional<Table>> dcp_table(const DcpTags& tags, std::uint16_t dims_tag,
                                             std::uint16_t data_tag, std::uint16_t encoding_tag);
base::Result<float> dcp_second_illuminant_kelvin(const DcpTags& tags);
base::Result<ProfileDynamicRange> dcp_dynamic_range(const DcpTags& tags);

// The colour temperature of an EXIF light-source code (the fraction dropped) that has one
// (colour::light_source_kelvin); a code without one is refused with the number as read
// ("Unsupported calibration illuminant 6").
base::Result<float> illuminant_kelvin(float code);

// A validated camera profile from the bytes of a DCP file.
base::Result<CameraProfile> camera_profile_from_dcp(std::span<const std::uint8_t> bytes);

// ColorMatrix1 and ColorMatrix2 with the temperatures of their calibration illuminants (the
// second repeating the first when the file gives none); none without ColorMatrix1.
base::Result<std::optional<CalibratedMatrices>> read_dcp_colour_matrices(
    std::span<const std::uint8_t> bytes);

// The two matrices mixed for 6504 K in mired (1/6504 as 0.00015375153), the weight clamped to
// 0..1 and 0 for calibration temperatures whose reciprocals differ by less than 1e-8.
Matrix3 colour_matrix_for_d65(const CalibratedMatrices& matrices);

// ColorMatrix1 and ColorMatrix2 mixed for 6504 K (in mired); none without ColorMatrix1. Reads
// only the matrices and illuminants, so it serves DCPs the profile builder refuses.
base::Result<std::optional<Matrix3>> read_dcp_identity(std::span<const std::uint8_t> bytes);

}  // namespace trevanoke::model

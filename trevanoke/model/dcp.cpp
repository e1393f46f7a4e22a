/*
 * Turns the bytes of a DCP, a tag container laid out like TIFF, into a validated camera profile or
 * into its colour matrices alone. read_dcp checks the byte ranges and copies the tag values into a
 * map. The typed readers then take numbers, matrices, scalars, text and tables from that map, in
 * the byte order stored with it. The profile path refuses unsupported features first and validates
 * the filled profile last, while the identity path needs only the colour matrices and blends them
 * into one for D65. The first error ends either path.
 */
#include "trevanoke/model/dcp.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/text.h"
#include "trevanoke/colour/light_source.h"
#include "trevanoke/model/default_tone_curve.h"

namespace trevanoke::model {
namespace {

using base::ByteOrder;
using base::ByteView;
using base::ErrorKind;

std::unexpected<base::Error> corrupt(std::string message) {
  return base::fail(ErrorKind::kCorrupt, std::move(message));
}
std::unexpected<base::Error> truncated() {
  return base::fail(ErrorKind::kTruncated, "Truncated DCP");
}
std::unexpected<base::Error> unsupported(std::string message) {
  return base::fail(ErrorKind::kUnsupported, std::move(message));
}

// The value size of each TIFF field type the container may use; 0 for any other.
std::uint64_t type_size(std::uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 7:
      return 1;
    case 3:
      return 2;
    case 4:
    case 9:
    case 11:
      return 4;
    case 5:
    case 10:
    case 12:
      return 8;
    default:
      return 0;
  }
}

}  // namespace

base::Result<DcpTags> read_dcp(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kDcpMinSize || bytes.size() > kDcpMaxSize) return corrupt("Invalid DCP size");
  const ByteView file(bytes);
  DcpTags out;
  if (file[0] == 'I' && file[1] == 'I') {
    out.order = ByteOrder::kLittle;
  } else if (file[0] == 'M' && file[1] == 'M') {
    out.order = ByteOrder::kBig;
  } else {
    return base::fail(ErrorKind::kNotThisFormat, "Invalid DCP byte order");
  }
  // The byte order has to be known before this first multi-byte load, and the same order serves
  // the later ones.
  const std::uint16_t magic = base::load<std::uint16_t>(file.data() + 2, out.order);
  if (magic != 42 && magic != 0x4352)
    return base::fail(ErrorKind::kNotThisFormat, "Invalid DCP header");
  // Offsets and sizes are taken in 64 bits: a count times a type size passes 32 bits easily.
  const std::uint64_t dir = base::load<std::uint32_t>(file.data() + 4, out.order);
  const std::uint64_t size = file.size();
  // `dir` is held in 64 bits, so adding 2 to an offset near the 32-bit limit cannot wrap and slip
  // past the check.
  if (dir + 2 > size) return truncated();
  const std::uint16_t entries = base::load<std::uint16_t>(file.data() + dir, out.order);
  if (entries > kDcpMaxEntries) return corrupt("Too many profile tags");
  for (std::uint64_t i = 0; i < entries; ++i) {
    // An entry takes 12 bytes: tag 2, type 2, count 4, then 4 for the value or its offset. With
    // the directory at 8, entry 2 starts at 8 + 2 + 24 = 34.
    const std::uint64_t at = dir + 2 + 12 * i;
    if (at + 2 > size) return truncated();
    const auto tag = base::load<std::uint16_t>(file.data() + at, out.order);
    if (at + 4 > size) return truncated();
    const auto type = base::load<std::uint16_t>(file.data() + at + 2, out.order);
    if (at + 8 > size) return truncated();
    const auto count = base::load<std::uint32_t>(file.data() + at + 4, out.order);
    const std::uint64_t elem = type_size(type);
    // One entry of an unknown type refuses the whole file, even if no reader would ask for that
    // tag.
    if (elem == 0) return unsupported(fmt::format("Unsupported DCP tag type {}", type));
    const std::uint64_t length = std::uint64_t{count} * elem;
    // Values of up to four bytes sit in the entry itself and longer ones are reached through an
    // offset from the start of the file. Two 16-bit numbers fill the entry exactly; three take 6
    // bytes and need the offset.
    std::uint64_t offset = at + 8;
    if (length > 4) {
      if (at + 12 > size) return truncated();
      offset = base::load<std::uint32_t>(file.data() + at + 8, out.order);
    }
    // Covers inline and distant values alike. The count is below 2^32 and an element has at most 8
    // bytes, so this 64-bit sum cannot overflow.
    if (offset + length > size) return corrupt("DCP tag outside file");
    DcpTag value{type, count,
                 std::vector<std::uint8_t>(file.data() + offset, file.data() + offset + length)};
    // emplace leaves an existing tag as it is and reports false, so a repeated tag is an error and
    // neither copy silently wins.
    if (!out.tags.emplace(tag, std::move(value)).second) return corrupt("Duplicate DCP tag");
  }
  return out;
}

// Relies on the value holding exactly count times the type size in bytes, as read_dcp ensures; the
// loop does no bounds checks of its own. A count of 0 gives an empty list whatever the type, so
// callers test the length they need.
base::Result<std::vector<float>> dcp_numbers(const DcpTags& tags, std::uint16_t tag) {
  const auto it = tags.tags.find(tag);
  if (it == tags.tags.end())
    return base::fail(ErrorKind::kInvalid, fmt::format("Missing DCP tag {}", tag));
  const DcpTag& t = it->second;
  const std::uint8_t* p = t.value.data();
  std::vector<float> out;
  out.reserve(t.count);
  for (std::size_t i = 0; i < t.count; ++i) {
    // Starting from NaN lets types without a case here, such as text or raw bytes, end in the same
    // refusal as a bad number.
    float v = std::nanf("");
    switch (t.type) {
      case 3:
        v = static_cast<float>(base::load<std::uint16_t>(p + 2 * i, tags.order));
        break;
      case 4:
        v = static_cast<float>(base::load<std::uint32_t>(p + 4 * i, tags.order));
        break;
      case 5:
        // Both halves become floats before the division, so 1/4 gives 0.25, and a zero denominator
        // gives infinity or NaN, which the finite test below refuses.
        v = static_cast<float>(base::load<std::uint32_t>(p + 8 * i, tags.order)) /
            static_cast<float>(base::load<std::uint32_t>(p + 8 * i + 4, tags.order));
        break;
      case 10:
        v = static_cast<float>(base::load<std::int32_t>(p + 8 * i, tags.order)) /
            static_cast<float>(base::load<std::int32_t>(p + 8 * i + 4, tags.order));
        break;
      case 11:
        v = base::load_f32(p + 4 * i, tags.order);
        break;
      default:
        break;
    }
    if (!std::isfinite(v))
      return base::fail(ErrorKind::kInvalid, fmt::format("Invalid numeric DCP tag {}", tag));
    out.push_back(v);
  }
  return out;
}

// An absent tag is an error here, so callers with an optional matrix ask has() first.
base::Result<Matrix3> dcp_matrix(const DcpTags& tags, std::uint16_t tag) {
  TREVANOKE_ASSIGN_OR_RETURN(const auto values, dcp_numbers(tags, tag));
  if (values.size() != 9)
    return base::fail(ErrorKind::kInvalid, "Profile must have three color channels");
  Matrix3 m{};
  for (std::size_t i = 0; i < 9; ++i) m[i] = values[i];
  return m;
}

// The fallback stands in only for an absent tag; one that is present but malformed or not single
// is still an error.
base::Result<float> dcp_scalar(const DcpTags& tags, std::uint16_t tag, float fallback) {
  if (!tags.has(tag)) return fallback;
  TREVANOKE_ASSIGN_OR_RETURN(const auto values, dcp_numbers(tags, tag));
  if (values.size() != 1) return base::fail(ErrorKind::kInvalid, "Invalid scalar tag");
  return values[0];
}

// Doesn't look at the field type and cannot fail: an absent tag reads as empty text.
std::string dcp_text(const DcpTags& tags, std::uint16_t tag) {
  const auto it = tags.tags.find(tag);
  if (it == tags.tags.end()) return {};
  const auto& v = it->second.value;
  std::string text =
      base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

base::Result<float> illuminant_kelvin(float code) {
  // The code arrives as a float and is cut to a whole number, 21.9 to 21. Negative numbers and NaN
  // become 0.
  const float truncated_code = code > 0.0f ? std::trunc(code) : 0.0f;
  // The limit keeps the cast in range, since converting a float too large for the integer type is
  // undefined. The message below still shows the code as it was given.
  const uint32_t c = truncated_code < 1000.0f ? static_cast<uint32_t>(truncated_code) : 0;
  if (const auto kelvin = colour::light_source_kelvin(c)) return static_cast<float>(*kelvin);
  return unsupported(fmt::format("Unsupported calibration illuminant {}", code));
}

// Without a second illuminant the first one's code is used, and 21 if that is absent too, so both
// temperatures of such a profile are equal.
base::Result<float> dcp_second_illuminant_kelvin(const DcpTags& tags) {
  const std::uint16_t tag = tags.has(dcp_tag::kCalibrationIlluminant2)
                                ? dcp_tag::kCalibrationIlluminant2
                                : dcp_tag::kCalibrationIlluminant1;
  TREVANOKE_ASSIGN_OR_RETURN(const float code, dcp_scalar(tags, tag, 21.0f));
  return illuminant_kelvin(code);
}

base::Result<std::optional<Table>> dcp_table(const DcpTags& tags, std::uint16_t dims_tag,
                                             std::uint16_t data_tag, std::uint16_t encoding_tag) {
  // The data tag alone decides whether there is a table; dimensions without data count as no table
  // and are not read.
  if (!tags.has(data_tag)) return std::optional<Table>{};
  TREVANOKE_ASSIGN_OR_RETURN(const auto dims, dcp_numbers(tags, dims_tag));
  if (dims.size() != 3) return base::fail(ErrorKind::kInvalid, "Invalid table dimensions");
  TREVANOKE_ASSIGN_OR_RETURN(const auto data, dcp_numbers(tags, data_tag));
  if (data.size() % 3 != 0) return base::fail(ErrorKind::kInvalid, "Invalid table data");
  TREVANOKE_ASSIGN_OR_RETURN(const float encoding, dcp_scalar(tags, encoding_tag, 0.0f));
  if (encoding != 0.0f && encoding != 1.0f) return unsupported("Unsupported table encoding");
  Table table;
  for (std::size_t k = 0; k < 3; ++k) {
    const float d = dims[k] > 0.0f ? std::trunc(dims[k]) : 0.0f;
    // A float of 2^32 or more cannot be cast to 32 bits, so it is held at the largest value. A
    // negative dimension has already become 0 above.
    table.dims[k] = d < 4294967296.0f ? static_cast<std::uint32_t>(d) : 0xFFFFFFFFu;
  }
  table.data.reserve(data.size() / 3);
  // Three numbers make one table entry, so 12 numbers give 4; the remainder test above keeps
  // data[i + 2] within the list.
  for (std::size_t i = 0; i < data.size(); i += 3)
    table.data.push_back({data[i], data[i + 1], data[i + 2]});
  table.srgb = encoding == 1.0f;
  // Needs the dimensions, entries and encoding together, so it follows the last assignment.
  TREVANOKE_TRY(validate_profile_table(table));
  return std::optional<Table>(std::move(table));
}

base::Result<ProfileDynamicRange> dcp_dynamic_range(const DcpTags& tags) {
  const auto it = tags.tags.find(dcp_tag::kProfileDynamicRange);
  if (it == tags.tags.end()) return ProfileDynamicRange::kStandard;
  const DcpTag& t = it->second;
  // Type 7 has one-byte elements, so a count of 8 means exactly the bytes loaded below: version 2,
  // range 2, hint 4.
  if (t.type != 7 || t.count != 8)
    return base::fail(ErrorKind::kInvalid, "Invalid ProfileDynamicRange tag");
  const auto version = base::load<std::uint16_t>(t.value.data(), tags.order);
  const auto range = base::load<std::uint16_t>(t.value.data() + 2, tags.order);
  const float hint = base::load_f32(t.value.data() + 4, tags.order);
  if (version != 1)
    return unsupported(fmt::format("Unsupported ProfileDynamicRange version {}", version));
  // The hint is checked but not returned; the result carries only the range.
  if (!std::isfinite(hint) || hint < 0.0f)
    return base::fail(ErrorKind::kInvalid, "Invalid ProfileDynamicRange hint");
  if (range > 1) return unsupported(fmt::format("Unsupported profile dynamic range {}", range));
  return range == 1 ? ProfileDynamicRange::kHigh : ProfileDynamicRange::kStandard;
}

base::Result<CameraProfile> camera_profile_from_dcp(std::span<const std::uint8_t> bytes) {
  namespace t = dcp_tag;
  TREVANOKE_ASSIGN_OR_RETURN(const DcpTags tags, read_dcp(bytes));
  // Any one of these tags is enough to refuse the file, rather than render it with its third
  // illuminant left out.
  if (tags.has(t::kColorMatrix3) || tags.has(t::kProfileHueSatMapData3) ||
      tags.has(t::kReductionMatrix3))
    return unsupported("Triple-illuminant profiles are not supported");
  TREVANOKE_ASSIGN_OR_RETURN(const float policy, dcp_scalar(tags, t::kProfileEmbedPolicy, 0.0f));
  if (policy == 2.0f)
    return unsupported(
        "This profile prohibits embedding; recipes embed profiles for reproducibility");
  CameraProfile p;
  auto forward1 = dcp_matrix(tags, t::kForwardMatrix1);
  // A malformed matrix is handled like a missing one: the kind becomes unsupported, and the
  // original error is kept beneath the added context.
  if (!forward1.has_value()) {
    base::Error e = base::with_context(
        "A forward-matrix DCP is required; matrix-only profiles are not yet supported",
        std::move(forward1).error());
    e.kind = ErrorKind::kUnsupported;
    return std::unexpected(std::move(e));
  }
  p.forward1 = *forward1;
  if (tags.has(t::kForwardMatrix2)) {
    TREVANOKE_ASSIGN_OR_RETURN(p.forward2, dcp_matrix(tags, t::kForwardMatrix2));
  } else {
    // A profile with one forward matrix fills both slots with it, so the second is never left
    // unset.
    p.forward2 = p.forward1;
  }
  if (tags.has(t::kProfileToneCurve)) {
    TREVANOKE_ASSIGN_OR_RETURN(const auto values, dcp_numbers(tags, t::kProfileToneCurve));
    if (values.size() % 2 != 0) return base::fail(ErrorKind::kInvalid, "Invalid tone curve");
    p.tone.reserve(values.size() / 2);
    // The numbers come in pairs of input and output: 0, 0, 1, 1 make the two points (0, 0) and (1,
    // 1).
    for (std::size_t i = 0; i < values.size(); i += 2) p.tone.push_back({values[i], values[i + 1]});
  } else {
    p.tone = default_tone_curve();
  }
  p.name = dcp_text(tags, t::kProfileName);
  p.camera = dcp_text(tags, t::kUniqueCameraModel);
  p.copyright = dcp_text(tags, t::kProfileCopyright);
  // Unlike the forward matrices, the colour matrices are optional, and an absent one is not
  // replaced by the other.
  if (tags.has(t::kColorMatrix1)) {
    TREVANOKE_ASSIGN_OR_RETURN(p.color1, dcp_matrix(tags, t::kColorMatrix1));
  }
  if (tags.has(t::kColorMatrix2)) {
    TREVANOKE_ASSIGN_OR_RETURN(p.color2, dcp_matrix(tags, t::kColorMatrix2));
  }
  p.calibration_signature = dcp_text(tags, t::kProfileCalibrationSignature);
  TREVANOKE_ASSIGN_OR_RETURN(const float code1,
                             dcp_scalar(tags, t::kCalibrationIlluminant1, 21.0f));
  TREVANOKE_ASSIGN_OR_RETURN(p.kelvin1, illuminant_kelvin(code1));
  TREVANOKE_ASSIGN_OR_RETURN(p.kelvin2, dcp_second_illuminant_kelvin(tags));
  // The two hue tables share their dimensions and encoding and differ only in the data tag, so
  // either may be absent alone.
  TREVANOKE_ASSIGN_OR_RETURN(p.hue1,
                             dcp_table(tags, t::kProfileHueSatMapDims, t::kProfileHueSatMapData1,
                                       t::kProfileHueSatMapEncoding));
  TREVANOKE_ASSIGN_OR_RETURN(p.hue2,
                             dcp_table(tags, t::kProfileHueSatMapDims, t::kProfileHueSatMapData2,
                                       t::kProfileHueSatMapEncoding));
  TREVANOKE_ASSIGN_OR_RETURN(p.look,
                             dcp_table(tags, t::kProfileLookTableDims, t::kProfileLookTableData,
                                       t::kProfileLookTableEncoding));
  TREVANOKE_ASSIGN_OR_RETURN(p.exposure, dcp_scalar(tags, t::kBaselineExposureOffset, 0.0f));
  TREVANOKE_ASSIGN_OR_RETURN(const float black, dcp_scalar(tags, t::kDefaultBlackRender, 0.0f));
  // Only exactly 1 selects kNone; an absent tag or another number gives kAuto.
  p.black_render = black == 1.0f ? BlackRender::kNone : BlackRender::kAuto;
  TREVANOKE_ASSIGN_OR_RETURN(p.dynamic_range, dcp_dynamic_range(tags));
  TREVANOKE_TRY(validate_camera_profile(p));
  return p;
}

// Skips the embedding, third-illuminant and forward-matrix checks of the full reader, so it can
// give matrices for a profile that one refuses. Without a first colour matrix the result is empty,
// even if a second is present.
base::Result<std::optional<CalibratedMatrices>> read_dcp_colour_matrices(
    std::span<const std::uint8_t> bytes) {
  namespace t = dcp_tag;
  TREVANOKE_ASSIGN_OR_RETURN(const DcpTags tags, read_dcp(bytes));
  if (!tags.has(t::kColorMatrix1)) return std::optional<CalibratedMatrices>{};
  CalibratedMatrices m;
  TREVANOKE_ASSIGN_OR_RETURN(m.color1, dcp_matrix(tags, t::kColorMatrix1));
  // Set before the second tag is looked for, so a profile with one matrix gives the same colour at
  // either end of the blend.
  m.color2 = m.color1;
  if (tags.has(t::kColorMatrix2)) {
    TREVANOKE_ASSIGN_OR_RETURN(m.color2, dcp_matrix(tags, t::kColorMatrix2));
  }
  TREVANOKE_ASSIGN_OR_RETURN(const float code1,
                             dcp_scalar(tags, t::kCalibrationIlluminant1, 21.0f));
  TREVANOKE_ASSIGN_OR_RETURN(m.kelvin1, illuminant_kelvin(code1));
  TREVANOKE_ASSIGN_OR_RETURN(m.kelvin2, dcp_second_illuminant_kelvin(tags));
  return std::optional<CalibratedMatrices>(m);
}

// Blends the two matrices linearly in inverse temperature, where the constant is about 1/6504. For
// 5000 K and 8000 K the weight is (0.00015375 - 0.0002) / (0.000125 - 0.0002), about 0.62, so the
// result is 38% of the first and 62% of the second.
Matrix3 colour_matrix_for_d65(const CalibratedMatrices& m) {
  const float inv1 = 1.0f / m.kelvin1, inv2 = 1.0f / m.kelvin2;
  const float span = inv2 - inv1;
  float w = 0.0f;
  // Equal temperatures would divide by zero, so the weight stays 0 and the first matrix is used
  // alone. The clamp prevents extrapolation: 2850 K and 5000 K would give about 1.31, which
  // becomes 1.
  if (std::fabs(span) >= 1e-8f) w = std::clamp((0.00015375153f - inv1) / span, 0.0f, 1.0f);
  Matrix3 out{};
  for (std::size_t i = 0; i < 9; ++i) out[i] = m.color1[i] * (1.0f - w) + m.color2[i] * w;
  return out;
}

base::Result<std::optional<Matrix3>> read_dcp_identity(std::span<const std::uint8_t> bytes) {
  TREVANOKE_ASSIGN_OR_RETURN(const std::optional<CalibratedMatrices> m,
                             read_dcp_colour_matrices(bytes));
  // An empty result is a success that says the profile has no colour matrix; a file that cannot be
  // read has already returned its error.
  if (!m) return std::optional<Matrix3>{};
  return std::optional<Matrix3>(colour_matrix_for_d65(*m));
}

}  // namespace trevanoke::model

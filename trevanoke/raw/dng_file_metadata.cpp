/*
 * Reads one DNG's directories and turns selected tags into a DngFileMetadata.
 * read_dng_file_metadata opens the TIFF header, takes the profile, exposure and model name from
 * IFD0, then gathers the SubIFDs to find the raw image's directory, which supplies the crops,
 * geometry and opcode lists. The small readers answer nullopt for a tag that is absent or fails
 * its checks, so one bad value leaves its own field empty and the rest stands. Only a bad header,
 * an unreadable IFD0, no DNGVersion or no raw directory gives no result at all. Whatever is read
 * through `first` must come before that map is moved into the directory list.
 */
#include "trevanoke/raw/dng_file_metadata.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "trevanoke/base/bytes.h"
#include "trevanoke/base/text.h"
#include "trevanoke/raw/dng_lens_correction.h"

namespace trevanoke::raw {
namespace {

using tiff::IfdEntry;
using tiff::IfdMap;
using tiff::IfdReader;

enum : std::uint16_t {
  kUniqueCameraModel = 50708,
  kColorMatrix1 = 50721,
  kColorMatrix2 = 50722,
  kCalibrationIlluminant1 = 50778,
  kCalibrationIlluminant2 = 50779,
  kDefaultCropOrigin = 50719,
  kDefaultCropSize = 50720,
  kCameraCalibration1 = 50723,
  kCameraCalibration2 = 50724,
  kAnalogBalance = 50727,
  kBaselineExposure = 50730,
  kActiveArea = 50829,
  kCameraCalibrationSignature = 50931,
  kProfileCalibrationSignature = 50932,
  kProfileName = 50936,
  kProfileHueSatMapDims = 50937,
  kProfileHueSatMapData1 = 50938,
  kProfileHueSatMapData2 = 50939,
  kProfileToneCurve = 50940,
  kProfileEmbedPolicy = 50941,
  kProfileCopyright = 50942,
  kForwardMatrix1 = 50964,
  kForwardMatrix2 = 50965,
  kProfileLookTableDims = 50981,
  kProfileLookTableData = 50982,
  kOpcodeList2 = 51009,
  kOpcodeList3 = 51022,
  kProfileHueSatMapEncoding = 51107,
  kProfileLookTableEncoding = 51108,
  kBaselineExposureOffset = 51109,
  kDefaultBlackRender = 51110,
  kDefaultUserCrop = 51125,
};

// PhotometricInterpretation value for LinearRaw, image data that is no longer a colour filter
// mosaic.
constexpr std::uint32_t kLinearRaw = 34892;
// Bounds the directory reads a file can cause by declaring a long SubIFDs array.
constexpr std::size_t kMaxSubIfds = 16;
// In stops either way. A value beyond it is dropped, not clamped.
constexpr float kBaselineExposureLimit = 5.0f;
constexpr double kPhoneVignetteCap = 2.5;

// The tags that start a profile copy, and the tags copied, in ascending order.
constexpr std::array<std::uint16_t, 7> kProfileStartTags = {
    kColorMatrix1,   kColorMatrix2,   kProfileHueSatMapData1, kProfileHueSatMapData2,
    kForwardMatrix1, kForwardMatrix2, kProfileLookTableData};
// build_profile_dcp writes its directory entries in this order, and TIFF wants them sorted by tag,
// so a new tag must go in at its numeric place. The model name, illuminants and other tags missing
// from kProfileStartTags are copied along but don't start a profile by themselves.
constexpr std::array<std::uint16_t, 21> kProfileTags = {kUniqueCameraModel,
                                                        kColorMatrix1,
                                                        kColorMatrix2,
                                                        kCalibrationIlluminant1,
                                                        kCalibrationIlluminant2,
                                                        kProfileCalibrationSignature,
                                                        kProfileName,
                                                        kProfileHueSatMapDims,
                                                        kProfileHueSatMapData1,
                                                        kProfileHueSatMapData2,
                                                        kProfileToneCurve,
                                                        kProfileEmbedPolicy,
                                                        kProfileCopyright,
                                                        kForwardMatrix1,
                                                        kForwardMatrix2,
                                                        kProfileLookTableDims,
                                                        kProfileLookTableData,
                                                        kProfileHueSatMapEncoding,
                                                        kProfileLookTableEncoding,
                                                        kBaselineExposureOffset,
                                                        kDefaultBlackRender};

// The pointer is borrowed from the map and must not outlive it.
const IfdEntry* find(const IfdMap& ifd, std::uint16_t tag) {
  const auto it = ifd.find(tag);
  return it == ifd.end() ? nullptr : &it->second;
}

// An absent tag and an unreadable one both give nullopt; a caller that must tell them apart calls
// find first, as calibration does.
std::optional<std::vector<float>> floats(IfdReader& reader, const IfdMap& ifd, std::uint16_t tag) {
  const IfdEntry* e = find(ifd, tag);
  if (e == nullptr) return std::nullopt;
  return tiff::entry_as_floats(reader, *e);
}

// The tag's bytes as UTF-8 text without trailing NULs; none when absent, unreadable or not UTF-8.
std::optional<std::string> text(IfdReader& reader, const IfdMap& ifd, std::uint16_t tag) {
  const IfdEntry* e = find(ifd, tag);
  if (e == nullptr) return std::nullopt;
  auto bytes = tiff::entry_data_bytes(reader, *e);
  if (!bytes) return std::nullopt;
  std::string s(bytes->begin(), bytes->end());
  // NUL is valid UTF-8, so the check can run before the padding is stripped. A value of NULs alone
  // gives an empty string, not nullopt.
  if (!base::is_valid_utf8(s)) return std::nullopt;
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// Toward zero, saturating at the u32 range (a negative or NaN value gives 0).
std::uint32_t to_u32(float v) {
  // Written as a negated comparison so that NaN, which fails every ordering, lands here too.
  if (!(v > 0.0f)) return 0;
  // The bound is 2^32, which a float holds exactly, unlike the u32 maximum. Converting a float at
  // or above it would be undefined behaviour.
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Crop values may be fractional, so each is rounded to the nearest pixel, halves upward: 7.5 gives
// 8. One negative, NaN or infinite value rejects the pair.
std::optional<std::array<std::uint32_t, 2>> crop_pair(IfdReader& reader, const IfdMap& ifd,
                                                      std::uint16_t tag) {
  const auto v = floats(reader, ifd, tag);
  if (!v || v->size() != 2) return std::nullopt;
  std::array<std::uint32_t, 2> out{};
  for (std::size_t i = 0; i < 2; ++i) {
    const float f = (*v)[i];
    if (!(f == 0.0f || (f > 0.0f && std::isfinite(f)))) return std::nullopt;
    out[i] = to_u32(std::round(f));
  }
  return out;
}

std::optional<DngUserCrop> user_crop(IfdReader& reader, const IfdMap& raw) {
  const auto v = floats(reader, raw, kDefaultUserCrop);
  if (!v || v->size() != 4) return std::nullopt;
  for (const float f : *v) {
    if (!(f >= 0.0f && f <= 1.0f)) return std::nullopt;
  }
  // The tag stores top, left, bottom, right, while DngUserCrop starts with left. {0.1, 0.2, 0.9,
  // 0.8} becomes left 0.2, top 0.1, right 0.8, bottom 0.9. Each side must span at least a
  // hundredth of the image, which also rejects reversed edges.
  const float top = (*v)[0], left = (*v)[1], bottom = (*v)[2], right = (*v)[3];
  if (!(bottom - top >= 0.01f) || !(right - left >= 0.01f)) return std::nullopt;
  return DngUserCrop{left, top, right, bottom};
}

// Fills in defaults for missing matrices, then lets diagonal_calibration_gains decide whether they
// reduce to three gains. A tag that is present but unreadable gives no calibration, since treating
// it as identity would invent a value.
std::optional<FileCalibration> calibration(IfdReader& reader, const IfdMap& ifd0, bool linear) {
  const bool has1 = find(ifd0, kCameraCalibration1) != nullptr;
  const bool has2 = find(ifd0, kCameraCalibration2) != nullptr;
  if (!has1 && !has2) return std::nullopt;
  const std::vector<float> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::vector<float> c1 = identity;
  if (has1) {
    auto v = floats(reader, ifd0, kCameraCalibration1);
    if (!v) return std::nullopt;
    c1 = std::move(*v);
  }
  // Without ColorMatrix2 the file has a single calibration, so c2 copies c1 and the equality test
  // passes. With it, a missing CameraCalibration2 means identity: a first matrix of diag(1.02, 1,
  // 0.98) then differs from the second and there are no gains.
  std::vector<float> c2 = c1;
  if (find(ifd0, kColorMatrix2) != nullptr) {
    c2 = identity;
    if (has2) {
      auto v = floats(reader, ifd0, kCameraCalibration2);
      if (!v) return std::nullopt;
      c2 = std::move(*v);
    }
  }
  std::vector<float> analog{1, 1, 1};
  // For linear data the tag is ignored and the balance stays (1, 1, 1), so it can't rule out the
  // gains.
  if (!linear && find(ifd0, kAnalogBalance) != nullptr) {
    auto v = floats(reader, ifd0, kAnalogBalance);
    if (!v) return std::nullopt;
    analog = std::move(*v);
  }
  const auto gains = diagonal_calibration_gains(c1, c2, analog);
  if (!gains) return std::nullopt;
  FileCalibration out;
  out.gains = *gains;
  // A missing signature leaves an empty string, but one that can't be read or isn't UTF-8 drops
  // the gains as well.
  if (find(ifd0, kCameraCalibrationSignature) != nullptr) {
    auto signature = text(reader, ifd0, kCameraCalibrationSignature);
    if (!signature) return std::nullopt;
    out.signature = std::move(*signature);
  }
  return out;
}

// IFD0, then up to 16 SubIFDs that read.
std::vector<IfdMap> ifd_list(IfdReader& reader, IfdMap ifd0) {
  std::vector<IfdMap> out;
  const IfdEntry* sub = find(ifd0, tiff::kTagSubIfds);
  std::vector<std::uint32_t> offsets;
  if (sub != nullptr && (sub->field_type == tiff::kTypeLong || sub->field_type == tiff::kTypeIfd)) {
    if (auto bytes = tiff::entry_data_bytes(reader, *sub)) {
      // Each offset is four bytes in the file's byte order; a trailing partial one is ignored.
      for (std::size_t i = 0; i + 4 <= bytes->size() && offsets.size() < kMaxSubIfds; i += 4) {
        offsets.push_back(base::load<std::uint32_t>(bytes->data() + i, reader.order()));
      }
    }
  }
  // `sub` points into ifd0, so the map is moved only after the offsets are read. It stays first,
  // where the caller takes it with front().
  out.push_back(std::move(ifd0));
  for (const std::uint32_t offset : offsets) {
    if (auto ifd = tiff::read_ifd(reader, offset)) out.push_back(std::move(*ifd));
  }
  return out;
}

// The first directory with strips or tiles whose NewSubfileType is 0 or absent, which marks the
// full-resolution image; previews and masks carry other values. An unreadable type is skipped too.
// The result points into `ifds`, which must stay alive and unchanged.
const IfdMap* raw_ifd(IfdReader& reader, const std::vector<IfdMap>& ifds) {
  for (const IfdMap& ifd : ifds) {
    if (find(ifd, tiff::kTagStripOffsets) == nullptr && find(ifd, tiff::kTagTileOffsets) == nullptr)
      continue;
    if (find(ifd, tiff::kTagNewSubfileType) != nullptr) {
      const auto v = floats(reader, ifd, tiff::kTagNewSubfileType);
      if (!v || v->empty() || (*v)[0] != 0.0f) continue;
    }
    return &ifd;
  }
  return nullptr;
}

// ActiveArea is top, left, bottom, right: {16, 32, 4016, 6032} gives 6000 by 4000. A missing,
// malformed or empty area falls back to the full ImageWidth and ImageLength, and size_known is set
// only when one of the two sources served.
DngGeometry image_geometry(IfdReader& reader, const IfdMap& raw) {
  DngGeometry g;
  if (const auto area = floats(reader, raw, kActiveArea);
      area && area->size() == 4 && (*area)[0] < (*area)[2] && (*area)[1] < (*area)[3]) {
    g.width_px = to_u32((*area)[3] - (*area)[1]);
    g.height_px = to_u32((*area)[2] - (*area)[0]);
    g.size_known = true;
  } else {
    const auto w = floats(reader, raw, tiff::kTagImageWidth);
    const auto h = floats(reader, raw, tiff::kTagImageLength);
    if (w && h && !w->empty() && !h->empty()) {
      g.width_px = to_u32(w->front());
      g.height_px = to_u32(h->front());
      g.size_known = true;
    }
  }
  g.width = static_cast<float>(g.width_px);
  g.height = static_cast<float>(g.height_px);
  return g;
}

std::optional<std::vector<std::uint8_t>> list_bytes(IfdReader& reader, const IfdMap& raw,
                                                    std::uint16_t tag) {
  const IfdEntry* e = find(raw, tag);
  if (e == nullptr) return std::nullopt;
  auto bytes = tiff::entry_data_bytes(reader, *e);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Writes the low n bytes of v, and `out` must already reach at + n. For 0x1234 with n = 2,
// little-endian stores 34 12 and big-endian 12 34.
void put(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v, std::size_t n,
         base::ByteOrder order) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t shift = order == base::ByteOrder::kLittle ? 8 * i : 8 * (n - 1 - i);
    out[at + i] = static_cast<std::uint8_t>(v >> shift);
  }
}

}  // namespace

std::optional<std::array<float, 3>> diagonal_calibration_gains(std::span<const float> c1,
                                                               std::span<const float> c2,
                                                               std::span<const float> analog) {
  if (c1.size() != 9 || c2.size() != 9) return std::nullopt;
  for (std::size_t i = 0; i < 9; ++i) {
    // Equality is negated so that a NaN entry also fails.
    if (!(c1[i] == c2[i])) return std::nullopt;
  }
  if (analog.size() != 3 || analog[0] != 1.0f || analog[1] != 1.0f) return std::nullopt;
  // The off-diagonal places of a row-major 3 × 3 matrix; the diagonal is at 0, 4 and 8, read below
  // as 4 * k.
  for (const std::size_t i : {7, 6, 5, 3, 2, 1}) {
    if (c1[i] != 0.0f) return std::nullopt;
  }
  if (analog[2] != 1.0f) return std::nullopt;
  std::array<float, 3> out{};
  for (std::size_t k = 0; k < 3; ++k) {
    const float d = c1[4 * k];
    if (!(d > 0.0f && std::isfinite(d) && d < 4.0f)) return std::nullopt;
    out[k] = d;
  }
  return out;
}

ProfileDcp build_profile_dcp(IfdReader& reader, const IfdMap& ifd0) {
  bool starts = false;
  for (const std::uint16_t tag : kProfileStartTags) starts = starts || find(ifd0, tag) != nullptr;
  if (!starts) return NoProfileTags{};
  // Values are gathered first because the position of the data area depends on how many tags there
  // are.
  struct Copied {
    std::uint16_t tag;
    const IfdEntry* entry;
    std::vector<std::uint8_t> value;
  };
  std::vector<Copied> copied;
  for (const std::uint16_t tag : kProfileTags) {
    const IfdEntry* e = find(ifd0, tag);
    if (e == nullptr) continue;
    auto bytes = tiff::entry_data_bytes(reader, *e);
    // One unreadable tag gives up the whole profile, as a partial copy could render colours
    // differently.
    if (!bytes) return UnreadableProfile{};
    copied.push_back({tag, e, std::move(*bytes)});
  }
  const base::ByteOrder order = reader.order();
  const std::size_t n = copied.size();
  // An 8-byte header, a 2-byte entry count, 12 bytes per entry and the 4-byte next-IFD offset. Two
  // tags put the data at 38.
  const std::size_t data_start = 14 + 12 * n;
  std::size_t size = data_start;
  for (const Copied& c : copied) {
    // Values of up to 4 bytes sit inside their entry. Longer ones are padded to an even length, so
    // offsets stay even: with two tags of 3 and 9 bytes the file is 38 + 10 = 48 bytes.
    if (c.value.size() > 4) size += c.value.size() + (c.value.size() & 1);
  }
  // The zero fill supplies the padding bytes and the unused end of short inline values.
  std::vector<std::uint8_t> out(size, 0);
  // The byte-order mark, then the DCP magic 0x4352 in that order, where a plain TIFF has 42.
  const char* magic = order == base::ByteOrder::kLittle ? "IIRC" : "MMCR";
  std::copy(magic, magic + 4, out.begin());
  put(out, 4, 8, 4, order);
  put(out, 8, static_cast<std::uint32_t>(n), 2, order);
  std::size_t data = data_start;
  for (std::size_t i = 0; i < n; ++i) {
    const Copied& c = copied[i];
    const std::size_t at = 10 + 12 * i;
    put(out, at, c.tag, 2, order);
    put(out, at + 2, c.entry->field_type, 2, order);
    put(out, at + 4, c.entry->count, 4, order);
    // The value bytes are copied unswapped, which is right only because the new file keeps the
    // source's byte order.
    if (c.value.size() <= 4) {
      std::copy(c.value.begin(), c.value.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 8));
    } else {
      put(out, at + 8, static_cast<std::uint32_t>(data), 4, order);
      std::copy(c.value.begin(), c.value.end(), out.begin() + static_cast<std::ptrdiff_t>(data));
      // Must advance by the same padded length the size loop counted, or later values would run
      // past the buffer.
      data += c.value.size() + (c.value.size() & 1);
    }
  }
  // The next-IFD offset at 10 + 12n stays 0.
  return out;
}

std::optional<DngFileMetadata> read_dng_file_metadata(int fd) {
  if (fd < 0) return std::nullopt;
  return read_dng_file_metadata(std::make_unique<tiff::FileSource>(fd));
}

std::optional<DngFileMetadata> read_dng_file_metadata(std::unique_ptr<tiff::ByteSource> source) {
  auto opened = tiff::open_tiff_header(std::move(source), 0);
  if (!opened) return std::nullopt;
  IfdReader& reader = *opened;
  auto first = tiff::read_ifd(reader, reader.first_ifd_offset);
  // DNGVersion in IFD0 is what tells a DNG from other TIFF-based files.
  if (!first || find(*first, tiff::kTagDngVersion) == nullptr) return std::nullopt;

  DngFileMetadata out;
  const ProfileDcp profile = build_profile_dcp(reader, *first);
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&profile)) {
    out.profile_dcp = *bytes;
  } else if (std::holds_alternative<UnreadableProfile>(profile)) {
    out.profile_unreadable = true;
  }
  if (const auto v = floats(reader, *first, kBaselineExposure); v && !v->empty()) {
    const float be = v->front();
    // The finite test comes with the limit; a rejected value leaves the field empty rather than 0.
    if (std::isfinite(be) && std::fabs(be) <= kBaselineExposureLimit) out.baseline_exposure = be;
  }
  out.profile_calibration_signature = text(reader, *first, kProfileCalibrationSignature);
  bool cap = false;
  if (const auto model = text(reader, *first, kUniqueCameraModel)) {
    cap = phone_vignette_cap_applies(*model);
  }

  // `ifd0` and `raw` point into this vector, so it must not grow or be moved from here on. `first`
  // is spent after this line.
  const std::vector<IfdMap> ifds = ifd_list(reader, std::move(*first));
  const IfdMap& ifd0 = ifds.front();
  const IfdMap* raw = raw_ifd(reader, ifds);
  // Discards the profile and exposure already read too.
  if (raw == nullptr) return std::nullopt;

  const auto photometric = floats(reader, *raw, tiff::kTagPhotometric);
  const bool linear = photometric && !photometric->empty() &&
                      photometric->front() == static_cast<float>(kLinearRaw);
  out.calibration = calibration(reader, ifd0, linear);
  const auto origin = crop_pair(reader, *raw, kDefaultCropOrigin);
  const auto size = crop_pair(reader, *raw, kDefaultCropSize);
  // An origin without a size, or the reverse, sets no crop.
  if (origin && size)
    out.default_crop = DngDefaultCrop{(*origin)[0], (*origin)[1], (*size)[0], (*size)[1]};
  out.user_crop = user_crop(reader, *raw);

  DngGeometry geometry = image_geometry(reader, *raw);
  geometry.cap_vignette = cap;
  geometry.vignette_cap = kPhoneVignetteCap;
  const auto list2 = list_bytes(reader, *raw, kOpcodeList2);
  const auto list3 = list_bytes(reader, *raw, kOpcodeList3);
  // The spans view list2 and list3 without copying, so both are named locals that outlive the call
  // below; passing a temporary would leave a dangling span. An absent list stays nullopt, distinct
  // from an empty one.
  const auto span_of = [](const std::optional<std::vector<std::uint8_t>>& v) {
    return v ? std::optional<std::span<const std::uint8_t>>(*v) : std::nullopt;
  };
  out.lens_correction = dng_opcode_correction(span_of(list2), span_of(list3), geometry, &out.notes);
  return out;
}

}  // namespace trevanoke::raw

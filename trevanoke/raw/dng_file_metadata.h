// What a DNG file's own metadata says about colour, exposure, framing and the lens: the camera
// calibration gains, the embedded camera profile copied into an in-memory DCP file, the baseline
// exposure, the default and user crops and the lens correction of its opcode lists. Read through
// the file-backed TIFF directory reader; the raw image data is never read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "trevanoke/model/lens_correction.h"
#include "trevanoke/tiff/ifd_reader.h"

namespace trevanoke::raw {

struct FileCalibration {
  std::string signature;       // CameraCalibrationSignature; empty without the tag
  std::array<float, 3> gains;  // the calibration matrix's diagonal
  friend bool operator==(const FileCalibration&, const FileCalibration&) = default;
};

struct DngDefaultCrop {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const DngDefaultCrop&, const DngDefaultCrop&) = default;
};

// Fractions of the default-cropped image.
struct DngUserCrop {
  float left = 0.0f, top = 0.0f, right = 1.0f, bottom = 1.0f;
  friend bool operator==(const DngUserCrop&, const DngUserCrop&) = default;
};

struct DngFileMetadata {
  std::optional<FileCalibration> calibration;
  std::optional<std::string> profile_calibration_signature;
  std::optional<std::vector<std::uint8_t>> profile_dcp;
  std::optional<model::LensCorrection> lens_correction;  // named "DNG opcodes"
  std::optional<float> baseline_exposure;
  std::optional<DngDefaultCrop> default_crop;
  std::optional<DngUserCrop> user_crop;
  // IFD0 has camera-profile tags but one could not be read, so there is no profile_dcp.
  bool profile_unreadable = false;
  // Why a part of the lens correction was left out (a table out of range); for logs.
  std::vector<std::string> notes;
};

// The metadata of the DNG open on `fd`, which the reader takes over and closes on every path;
// none for a file that is not a DNG (no DNGVersion in IFD0), an unreadable header or IFD0, or a
// DNG without an IFD of raw strips or tiles. Each value that can't be read is simply absent.
std::optional<DngFileMetadata> read_dng_file_metadata(int fd);
// The same over any byte source (tests, buffers).
std::optional<DngFileMetadata> read_dng_file_metadata(std::unique_ptr<tiff::ByteSource> source);

// The calibration's diagonal gains when both matrices are the same diagonal 3 × 3 matrix with
// entries in (0, 4) and the analog balance is (1, 1, 1); else none.
std::optional<std::array<float, 3>> diagonal_calibration_gains(std::span<const float> calibration1,
                                                               std::span<const float> calibration2,
                                                               std::span<const float> analog);

// IFD0's camera-profile tags copied byte for byte into a DCP file (same byte order).
struct NoProfileTags {};
struct UnreadableProfile {};
using ProfileDcp = std::variant<NoProfileTags, UnreadableProfile, std::vector<std::uint8_t>>;
ProfileDcp build_profile_dcp(tiff::IfdReader& reader, const tiff::IfdMap& ifd0);

}  // namespace trevanoke::raw

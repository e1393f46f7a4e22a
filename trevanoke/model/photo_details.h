// What the develop settings model reads of an opened photo: its kind, colour data, default
// crop and orientation, and the lens corrections and lens-profile candidates it brings.
// The photo opener fills it when it opens a photo; the model only reads it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/model/camera_profile.h"
#include "trevanoke/model/lens_correction.h"

namespace trevanoke::model {

// The photo's colour data: linear sRGB = camera_matrix × (scale × camera RGB), the scale
// applied channel by channel; as_shot are the green-relative as-shot multipliers.
// A DNG's camera calibration: the diagonal of its CameraCalibration matrices and its
// CameraCalibrationSignature (empty when the file gives none).
struct CameraCalibration {
  std::array<float, 3> gains{1.0f, 1.0f, 1.0f};
  std::string signature;
  friend bool operator==(const CameraCalibration&, const CameraCalibration&) = default;
};

struct PhotoColorData {
  std::array<float, 3> as_shot{1.0f, 1.0f, 1.0f};
  std::array<float, 3> scale{1.0f, 1.0f, 1.0f};
  Matrix3 camera_matrix{1, 0, 0, 0, 1, 0, 0, 0, 1};
  // The camera's colour matrix (XYZ to camera RGB) for D65; all zero when unknown.
  Matrix3 xyz_to_camera{};
  // The file's two calibrations, when it gives two distinct ones and xyz_to_camera is their mix
  // for D65 (a DNG whose own profile is matrix-only): the matrix profiles carry both, so a white
  // is read through the matrix of its own temperature.
  std::optional<CalibratedMatrices> calibrated;
  // The file's camera calibration (a DNG's); none for other files.
  std::optional<CameraCalibration> calibration;
};

// One imported lens profile as the store holds it (an LCP file): implemented by the
// lens-profile store.
class StoredLensProfile {
 public:
  virtual ~StoredLensProfile() = default;
  virtual const std::string& name() const = 0;
  virtual const std::string& file_name() const = 0;
};

// A correction read from a lens profile at most once, on first use, by whichever thread asks
// first; afterwards shared read-only, usable or not.
class LazyLensCorrection {
 public:
  explicit LazyLensCorrection(std::function<std::optional<LensCorrection>()> reader)
      : reader_(std::move(reader)) {}
  // The correction, or null when it came out unusable.
  const LensCorrection* get() const {
    std::call_once(once_, [this] {
      if (reader_) value_ = reader_();
      reader_ = nullptr;
    });
    return value_ ? &*value_ : nullptr;
  }

 private:
  mutable std::once_flag once_;
  mutable std::function<std::optional<LensCorrection>()> reader_;
  mutable std::optional<LensCorrection> value_;
};

// One imported lens profile as it stands for one photo.
struct LensProfileCandidate {
  std::shared_ptr<const StoredLensProfile> profile;
  std::shared_ptr<const LazyLensCorrection> correction;
  bool matches = false;   // some entry fits the photo's camera and lens
  std::uint8_t rank = 0;  // best rank among the fitting entries; lower is better

  // The correction when it reads as usable (read on first use).
  const LensCorrection* usable_correction() const {
    return correction ? correction->get() : nullptr;
  }
};

// The default crop: two corners as fractions of the sensor image.
struct DefaultCropCorners {
  std::array<float, 2> a{};
  std::array<float, 2> b{};
};

// What the camera table's baseline exposure and unit calibration read of a raw photo.
struct CameraExposureFacts {
  // The DNG's own BaselineExposure (0 for a DNG without the tag); none for other raws.
  std::optional<float> file_baseline_exposure;
  bool small_raw = false;  // a Canon sRAW or mRAW
  // Black level, white level and the samples' maximum, when the file records them.
  std::optional<std::array<std::uint32_t, 3>> levels;
  // The RAF header's exposure midpoint shift (EV).
  std::optional<float> fujifilm_exposure_shift;
  bool xtrans = false;
  float iso = 0.0f;  // 0 when unknown
  std::uint8_t highlight_tone_priority = 0;
  // The camera's recorded daylight, shade, D65 and fine-weather multipliers.
  std::array<std::optional<std::array<float, 3>>, 4> preset_white_balances;
};

struct PhotoDetails {
  // Not a raw file (JPEG, PNG, TIFF and the like).
  bool rendered = false;
  // A rendered file whose own HDR light was decoded from the file.
  bool hdr_file = false;
  // A raw photo whose white balance can't be changed; its multipliers stay neutral.
  bool fixed_white_balance = false;
  // The raster decoder marked the file as a film scan in linear form.
  bool scan_flag = false;
  PhotoColorData color;
  std::string make;
  std::string model;
  std::string lens_name;
  // The photo's own camera-profile data (the bytes of a DCP, a std::vector<std::uint8_t>), read
  // by the camera-profile code, and the camera name it was found for.
  std::shared_ptr<const void> dcp_data;
  std::string dcp_camera_name;
  // What the file's embedded camera profile turned out to be: 0 none, 1 data that cannot be
  // used, 2 a colour matrix only, 3 a full profile for another camera, 4 usable (in dcp_data).
  std::uint8_t embedded_profile_status = 0;
  // Where the camera's colour matrix came from: 0 no recorded source, 3 the file's embedded
  // matrix-only profile; the photo opener defines the other codes up to 7.
  std::uint8_t color_matrix_source = 0;
  std::optional<DefaultCropCorners> default_crop;
  // EXIF orientation code: 3 half turn, 6 quarter turn clockwise, 8 counter-clockwise.
  std::uint32_t orientation = 1;
  // Pixel sizes: the full image, the default crop's size and origin, the current image.
  std::array<std::uint32_t, 2> full_size{};
  std::array<std::uint32_t, 2> crop_size{};
  std::array<std::uint32_t, 2> crop_origin{};
  std::array<std::uint32_t, 2> image_size{};
  std::optional<LensCorrection> builtin_correction;
  std::optional<LensCorrection> builtin_profile;
  // The frame the camera's own correction was made for (left, top, right, bottom as fractions
  // of the default crop): a raw photo's stored aspect crop, such as a Sony body's 16:9 frame from
  // its maker note; none when the file stores none. Only a Sony built-in correction's fill uses it.
  std::optional<std::array<float, 4>> correction_frame;
  std::vector<LensProfileCandidate> lens_profile_candidates;
  // What the lens-data code matches and interpolates with. The make and model as the file
  // writes them (trimmed; empty when the file has none); the shooting values are 0 or less when
  // the photo doesn't record them (the focus distance in the unit of the LCP FocusDistance,
  // metres); the maker's lens number (0 when none) and the lens info (shortest and longest focal
  // length, the aperture at each); an extra crop multiplier applied to the crop factor.
  std::string make_as_written;
  std::string model_as_written;
  float focal_length = 0.0f;
  float focal_length_35mm = 0.0f;
  float f_number = 0.0f;
  float focus_distance = 0.0f;
  std::uint32_t lens_id = 0;
  std::optional<std::array<float, 4>> lens_info;
  std::optional<float> crop_multiplier;
  CameraExposureFacts exposure;
};

}  // namespace trevanoke::model

// The engine's record of one photo: its description (names, geometry and crops, shot values,
// white balance, colour matrices, lens data), and either the raw sensor data still to develop
// (an opened photo) or the developed linear image (a developed photo); with the pixel store
// that developed images and their highlight-recovered companions share.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/decode/decode_error.h"
#include "trevanoke/decode/file_fingerprint.h"
#include "trevanoke/decode/raster/pixel_decoder.h"
#include "trevanoke/model/lens_correction.h"
#include "trevanoke/model/photo_details.h"
#include "trevanoke/raw/raw_types.h"
#include "trevanoke/raw/sample_bands.h"

namespace trevanoke::decode {

using Rgb = std::array<float, 3>;
using Matrix3 = std::array<float, 9>;

// The limits of reading a raw file, each with its reason.
struct RawReadLimits {
  // A file read whole: the cap of rendered files (RasterLimits::kMaxFileBytes, 2 GiB), one limit
  // for every photo.
  static constexpr uint64_t kMaxWholeFile = RasterLimits::kMaxFileBytes;
  // Above this a raw file is never read whole, only where its header points and no further than
  // its sensor can need (raw::sensor_data_ranges): the largest raw files of real cameras (a
  // 150 MP back's uncompressed file) are near 300 MB, and a file of a gigabyte or more read whole
  // is held whole by every decode of it at once.
  static constexpr uint64_t kPreferRangesAbove = uint64_t{256} << 20;
  // Sensor data a header may declare for each pixel of its sensor: four 32-bit samples, more
  // than any decoder reads for a pixel (a linear DNG of three float samples takes 12 bytes).
  static constexpr uint64_t kMaxSensorBytesPerPixel = 16;
  // Beside those, for the headers, padding and masks inside the declared data.
  static constexpr uint64_t kSensorSlackBytes = uint64_t{16} << 20;
  // The embedded previews read beside the sensor data, together: the largest a camera embeds,
  // a full-size JPEG of a 100 MP body, is near 60 MB.
  static constexpr uint64_t kMaxPreviewBytes = uint64_t{256} << 20;
};

// The bytes of a raw file that its decoders and preview readers read, shared read-only: the
// whole file in memory, or a buffer of the file's length filled only where the file's header
// points (bytes never read are zero) with whatever keeps that buffer alive.
class RawBytes {
 public:
  // Reads out.size() bytes of the file from `offset`: the sensor data a ranged read left in the
  // file (a NEF's or an ARW's strips, a DNG's tiles, read as the bands of their decode need them).
  using Reader = raw::SensorDataReader;

  RawBytes() = default;
  RawBytes(std::shared_ptr<const void> owner, base::ByteView view, Reader reader = {})
      : owner_(std::move(owner)), view_(view), reader_(std::move(reader)) {}
  RawBytes(const RawBytes&) = delete;
  RawBytes& operator=(const RawBytes&) = delete;

  const uint8_t* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  base::ByteView view() const { return view_; }
  // The reader of the sensor data the buffer leaves out; null when it holds all of it.
  const Reader* reader() const { return reader_ ? &reader_ : nullptr; }

 private:
  std::shared_ptr<const void> owner_;
  base::ByteView view_;
  Reader reader_;
};
using SharedRawBytes = std::shared_ptr<const RawBytes>;
SharedRawBytes empty_raw_bytes();

// The parsed metadata of a raw file and the file's bytes (empty once the samples are decoded),
// with the fingerprint of the bytes its read took (of the whole file, or of the ranges a ranged
// read loaded).
struct RawFile {
  raw::RawInfo info;
  SharedRawBytes contents = empty_raw_bytes();
  std::optional<FileFingerprint> fingerprint;
};

// A one-channel 8-bit image (a DNG's secondary image), shared read-only once built.
using Gray8Image = base::Plane<uint8_t>;

// The HDR light of a rendered photo, defined by the raster decoders.
struct LightImage;

// A value filled at most once by a later stage and read by many threads.
template <class T>
class SetOnce {
 public:
  // Stores the value unless one is there; true when this call stored it.
  bool set(std::shared_ptr<const T> value) {
    std::lock_guard lock(mutex_);
    if (value_ != nullptr) return false;
    value_ = std::move(value);
    return true;
  }
  std::shared_ptr<const T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

// Whatever later stages of other subsystems keep with a photo.
struct LazyValue {
  std::shared_ptr<const void> value;
};

// Names of the imported lens profiles that match a photo (the lens-profile store's lookup).
using LensProfileList = std::shared_ptr<const std::vector<std::string>>;
struct LensProfileMatches {
  LensProfileList first;
  LensProfileList second;
};

struct FileLens {
  std::string text;
  uint64_t id = 0;
  uint32_t code = 0;
  friend bool operator==(const FileLens&, const FileLens&) = default;
};

// A calibration value: a float and a pair.
struct CalibrationTriple {
  float value = 0;
  std::array<float, 2> pair{};
  friend bool operator==(const CalibrationTriple&, const CalibrationTriple&) = default;
};

struct CanonLevelsValue {
  uint32_t black = 0, white = 0, maximum = 0;
  friend bool operator==(const CanonLevelsValue&, const CanonLevelsValue&) = default;
};

struct HdrDescription {
  float peak = 1.0f;
  uint8_t transfer = 2;  // 0 PQ, 1 HLG, 2 other
  uint8_t from_gain_map = 0;
  friend bool operator==(const HdrDescription&, const HdrDescription&) = default;
};

// Width, height, then left and top in image coordinates; 0xFFFF for a left or top the file
// does not give.
struct DefaultCrop {
  uint32_t width = 0, height = 0, left = 0xFFFF, top = 0xFFFF;
  friend bool operator==(const DefaultCrop&, const DefaultCrop&) = default;
};

struct Size2 {
  uint32_t width = 0, height = 0;
  friend bool operator==(const Size2&, const Size2&) = default;
};

// The description part shared by opened and developed photos, in stored order.
enum class WhiteBalanceOrigin : uint8_t { kAsShot, kAuto, kDaylight };

struct PhotoDescription {
  std::string make;
  std::string model;
  std::string make_as_written;
  std::string model_as_written;
  std::string lens_name;
  std::vector<std::string> camera_names;
  std::optional<std::string> extra_text;
  // The camera's picture style (custom image, creative style, picture control or film
  // simulation) as the maker note names it; absent when the file names none, and for rendered
  // photos.
  std::optional<std::string> picture_style;
  std::optional<model::LensCorrection> builtin_lens_correction;
  std::optional<model::LensCorrection> builtin_lens_profile;
  std::optional<FileLens> file_lens;
  std::optional<std::string> embedded_profile_name;
  int32_t info_code = 0;
  float info_value = 0;
  std::optional<float> fujifilm_exposure_shift;
  std::array<std::optional<CalibrationTriple>, 4> calibration_triples;
  std::optional<float> file_baseline_exposure;
  std::optional<std::array<float, 3>> info_triple;
  std::optional<CanonLevelsValue> canon_levels;
  std::optional<HdrDescription> hdr_description;
  LensProfileMatches lens_profile_matches;
  std::shared_ptr<SetOnce<LazyValue>> lazy_state;
  std::shared_ptr<const std::vector<uint8_t>> embedded_profile;
  std::shared_ptr<const Gray8Image> dng_secondary_image;
  std::optional<std::array<float, 4>> aspect_crop;
  std::optional<std::array<float, 4>> lens_specification;
  // The maker's lens number from its maker note (0: none recorded).
  uint32_t lens_id = 0;
  // A DNG's camera calibration, from the file's optics.
  std::optional<model::CameraCalibration> camera_calibration;
  Size2 image_size;
  Size2 sensor_size;
  DefaultCrop default_crop;
  uint32_t orientation = 0;
  uint32_t info_word = 0;
  float iso = 0;
  float exposure_time = 0;
  float f_number = 0;
  // The capture time in EXIF form, from a raw container that keeps it outside any EXIF block.
  std::optional<std::string> capture_date;
  float focal_length = 0;
  float focal_length_35mm = 0;
  // The focus distance in metres (0: not recorded, or at infinity) and the extra crop multiplier
  // of a camera crop mode (none: the camera's whole frame).
  float focus_distance = 0;
  std::optional<float> crop_multiplier;
  float shot_value = 0;
  Rgb gains{1, 1, 1};
  Rgb daylight_gains{1, 1, 1};
  // Where `gains` came from: the file's as-shot record; or, for a raw file that records none, the
  // engine's Auto white balance measured when the photo was opened, else the daylight
  // multipliers of the camera's colour matrix.
  WhiteBalanceOrigin white_balance_origin = WhiteBalanceOrigin::kAsShot;
  Matrix3 colour_matrix{1, 0, 0, 0, 1, 0, 0, 0, 1};
  Matrix3 xyz_to_camera{};
  // The two calibrations xyz_to_camera was mixed from, when the file's matrix-only profile gave it.
  std::optional<model::CalibratedMatrices> calibrated_matrices;
  uint32_t matrix_code = 0;
  bool xtrans = false;
  bool small_raw = false;
  bool monochrome = false;
  bool rendered = false;
  // The rendered file's RasterFormat code; meaningful only when rendered.
  uint8_t rendered_format = 255;
  uint8_t reserved_flag = 0;
  uint8_t highlight_priority = 0;
  uint8_t embedded_profile_state = 0;
  uint8_t matrix_origin = 0;
  // A scanner's linear HDR TIFF (set by the raster decoder). Kept apart from rendered_format so
  // the format of a rendered photo is never overwritten by the scan flag.
  bool linear_hdr_scan = false;
};

// Gives a new description its own empty set-once state and the two shared empty lens-profile
// lists.
void start_shared_state(PhotoDescription& description);

// A deep copy: texts, lists and lens corrections copied, shared parts shared again.
PhotoDescription photo_description_copy(const PhotoDescription& description);

// The tail of an opened photo.
struct SensorData {
  std::string identity_text_a;
  std::string identity_text_b;
  uint32_t visible_left = 0, visible_top = 0;
  raw::Rect file_default_crop = raw::kNoCrop;
  raw::Rect file_aspect_crop = raw::kNoCrop;
  uint32_t sensor_kind = 0;
  RawFile file;
};

struct OpenedPhoto {
  PhotoDescription description;
  SensorData sensor;
};

// Developed pixels shared with overrides: the buffer holds the highlight-recovered image, and
// `values` the developed values of the pixels whose bit is set, in ascending pixel order.
struct OverridePixels {
  std::shared_ptr<const base::Image3F> buffer;
  std::vector<uint64_t> bits;
  std::vector<Rgb> values;
  // Set bits before each word, for lookups.
  std::vector<uint32_t> rank;
};

// Width × height RGB pixels in one of three forms: owned (what development produces), shared
// read-only, or a shared buffer with overrides (a developed image after highlight recovery).
class PixelStore {
 public:
  PixelStore() = default;
  explicit PixelStore(base::Image3F dense) : form_(std::move(dense)) {}
  explicit PixelStore(std::shared_ptr<const base::Image3F> shared) : form_(std::move(shared)) {}
  explicit PixelStore(OverridePixels overrides) : form_(std::move(overrides)) {}

  bool is_dense() const { return form_.index() == 0; }
  bool is_shared() const { return form_.index() == 1; }
  bool has_override_form() const { return form_.index() == 2; }

  std::size_t width() const;
  std::size_t height() const;
  std::size_t pixel_count() const { return width() * height(); }
  // The planar image under the store (for overrides: the shared buffer without them).
  base::ImageView3<const float> base_view() const;
  // The shared buffer, when the store is shared or has overrides.
  const std::shared_ptr<const base::Image3F>* shared_buffer() const;
  const OverridePixels* overrides() const;
  base::Image3F* dense();

  // The pixel at row-major index i (below the pixel count).
  Rgb pixel_at(std::size_t index) const;
  // Whether an override bit is set in [start, end).
  bool has_overrides_in(std::size_t start, std::size_t end) const;

 private:
  std::variant<base::Image3F, std::shared_ptr<const base::Image3F>, OverridePixels> form_;
};

// The recovered store (the buffer, shared) and the developed store (the buffer with the
// override values at the set bits), or nothing when the bit set does not have ceil(n / 64)
// words, a bit at or beyond n is set, or the set bits and values differ in number.
struct RecoveredPair {
  PixelStore recovered;
  PixelStore developed;
};
std::optional<RecoveredPair> pixels_with_overrides(base::Image3F buffer, std::vector<uint64_t> bits,
                                                   std::vector<Rgb> values);

struct DevelopedPhoto;

struct DevelopedImage {
  PixelStore pixels;
  // The highlight-recovered companion, filled once by highlight recovery or the decode cache.
  std::shared_ptr<SetOnce<DevelopedPhoto>> recovered = std::make_shared<SetOnce<DevelopedPhoto>>();
  std::shared_ptr<const LightImage> light;
  std::shared_ptr<const base::Plane16> infrared;
  bool has_infrared = false;
  uint32_t width = 0;
  uint32_t height = 0;
  float scale_factor = 1.0f;
  uint32_t scale_clipped = 0;
  bool fast = false;
};

struct DevelopedPhoto {
  PhotoDescription description;
  DevelopedImage image;
};

// An opened photo from a raw file's metadata and bytes (an empty buffer for the partial open).
// Never fails.
OpenedPhoto new_raw_photo(RawFile file);

// Opens a raw file: refused with NotRaw when no raw family takes its head (its first bytes and
// the directories they point to, read as the partial reads read them), else read from its
// ranges (open_raw_photo_ranges, whose answer stands, a refusal too) above
// RawReadLimits::kPreferRangesAbove, else read whole (its fingerprint taken by the same read);
// then parsed and built into the opened photo, with a DNG's secondary image cropped to the
// visible area when the file carries one.
DecodeResult<OpenedPhoto> open_raw_photo(const std::filesystem::path& path);
// As open_raw_photo, over bytes already in memory.
DecodeResult<OpenedPhoto> open_raw_photo_bytes(SharedRawBytes bytes);
// The read of a file by its ranges, whatever its size: its head and the metadata the
// partial-read planner asks for, then the sensor data ranges its layout declares, each no
// longer than the sensor can need (raw::sensor_data_ranges, together at most RawReadLimits'
// bytes for its sensor), and its embedded previews (at most kMaxPreviewBytes), in a buffer of
// the file's length. The photo's fingerprint digests the ranges read (ranges_fingerprint). Refused
// with the parse's error when the head does not parse, and with kTooLarge "The file is too large to
// open" (and why) when the family's decoder reads the whole file (a file known only by its size) or
// the declared ranges exceed the limits.
DecodeResult<OpenedPhoto> open_raw_photo_ranges(const std::filesystem::path& path);
// The fingerprint open_raw_photo's read takes of the file: of every byte up to
// RawReadLimits::kPreferRangesAbove, above it of the ranges its ranged read loads (errors as
// that read's).
DecodeResult<FileFingerprint> raw_file_fingerprint(const std::filesystem::path& path);
// A raw file described from its head alone, whatever its family and length: its first bytes,
// its last ones and the metadata the planner asks for, parsed as the ranged read parses them.
// The photo holds no sensor bytes and has no fingerprint. The parse's error when the head does
// not parse (NotRaw when no family takes it), kTooLarge when its metadata lies beyond what the
// planner reads.
DecodeResult<OpenedPhoto> open_raw_photo_head(const std::filesystem::path& path);

// The inner rectangle as fractions (left, top, right, bottom) of the reference rectangle, both
// in sensor coordinates, or nothing when either lies outside the image, is empty, or the inner
// rectangle crops nothing.
std::optional<std::array<float, 4>> normalised_crop(raw::Rect reference, raw::Rect inner,
                                                    Size2 image_size, uint32_t visible_left,
                                                    uint32_t visible_top);

// The visible area of a DNG's 8-bit secondary image laid out with the sensor width as row
// stride, or nothing when the buffer does not cover it whole.
std::shared_ptr<const Gray8Image> crop_secondary_image(const std::vector<uint8_t>& buffer,
                                                       const raw::RawInfo& info);

}  // namespace trevanoke::decode

// The raw engine's core records: the decode plans, the container layouts with
// their payloads, the parsed metadata of a raw file (RawInfo) and its decoded samples (RawImage).
//
// Parsers fill a RawInfo and set its ContainerLayout last; decode_raw_pixels (dispatch.h) reads
// the layout and the DecodePlan and hands the file's bytes to the decoder of that plan. Payloads
// of containers whose parsers live elsewhere are forward-declared here and held through
// std::shared_ptr<const T>; the header that builds the parser defines the struct.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/raw_error.h"

namespace trevanoke::raw {

// ---------------------------------------------------------------------------------------------
// Errors (RawError and its helpers: raw_error.h)

// The two errors about embedded previews; RawInfo::has_uncompressed_preview picks which one a
// caller reports when no JPEG preview is found.
enum class ThumbnailError : uint8_t {
  kNoThumbnail = 0,  // "No thumbnail in file"
  kNotJpeg = 1,      // "Embedded preview is not JPEG"
};
std::string_view thumbnail_error_message(ThumbnailError e);

// ---------------------------------------------------------------------------------------------
// Cancellation

// The owner of a decode holds the flag; decoders get an optional pointer, test it only at their
// poll points and never set it.
using CancelFlag = base::CancelFlag;
inline bool is_cancelled(const CancelFlag* flag) {
  return flag != nullptr && flag->is_cancelled();
}

// ---------------------------------------------------------------------------------------------
// Decode plans

// How a file's sensor data is decoded: 68 values numbered from 0 in this order.
enum class DecodePlan : uint8_t {
  kDngUncompressed,
  kDngLjpeg,
  kDngDeflate,
  kDngLossyJpeg,
  kDngFloat,
  kDngJxl,
  kDngVc5,
  kRw2Delta,
  kRw2PackedRotated,
  kRw2Seeded,
  kRw2Packed,
  kRw2Huffman,
  kRw2Unpacked,
  kArwCurve,
  kArwUncompressed,
  kArwPacked,
  kArwLjpeg,
  kArwYcbcr,
  kArwV1,
  kArwV6,
  kNefHuffman,
  kNefHighEfficiency,
  kNefUnpacked,
  kNefPacked,
  kNefPacked14,
  kNefSmallRaw,
  kRafUnpacked,
  kRafSuperCcdSr,
  kRafTiled,
  kRafPacked,
  kRafPackedWords,
  kRafCompressed,
  kCr3Lossless,
  kCr3Craw,
  kOrfCompressed,
  kOrfPacked,
  kOrfUnpacked,
  kPefHuffman,
  kPefPacked,
  kPefUnpacked,
  kSrwUnpacked,
  kSrwPacked,
  kSrwBlocks,
  kSrwHuffman,
  kSrwTiles,
  kErfPacked,
  kMefPacked,
  kCr2Ljpeg,
  kCr2Sraw,
  kCanonTif,
  kHeaderlessPacked,
  kCrw,
  kIiqL,
  kIiqS,
  kIiqSv2,
  kIiqUncompressed,
  k3frUncompressed,
  k3frCompressed,
  kMosLjpeg,
  kMosUncompressed,
  kStiUncompressed,
  kBrcmPacked,
  kMrwPacked,
  kMrwUnpacked,
  kDcsLjpeg,
  kDcsEightBit,
  kDcsKodak,
  kKdcPacked,
};
inline constexpr int kDecodePlanCount = 68;

// The plan's kebab-case name ("dng-uncompressed" ... "kdc-packed").
std::string_view decode_plan_name(DecodePlan plan);

// ---------------------------------------------------------------------------------------------
// Container layouts

enum class ContainerKind : uint8_t {
  kNone = 0,
  kDng = 1,
  kRw2 = 2,
  kArw = 3,
  kNef = 4,
  kRaf = 5,
  kCr3 = 6,
  kOrf = 7,
  kPef = 8,
  kSrw = 9,
  kErfMef = 10,
  kCr2 = 11,
  kHeaderless = 12,
  kCrw = 13,
  kIiq = 14,
  k3fr = 15,
  kMos = 16,
  kSti = 17,
  kBrcm = 18,
  kMrw = 19,
  kDcs = 20,
  kKdc = 21,
};
inline constexpr int kContainerKindCount = 22;
std::string_view container_kind_name(ContainerKind kind);

// The container family whose layout a plan decodes from (cr2-ljpeg, cr2-sraw and canon-tif
// belong to CR2 ...); kNone for a value outside the plans.
ContainerKind decode_plan_container(DecodePlan plan);

// Payloads defined by the headers of their parsers and decoders.
struct DngLayout;
struct NefLayout;
struct RafLayout;
struct OrfLayout;
struct PefLayout;
struct SrwLayout;
struct ErfLayout;
struct CrwLayout;
struct FffLayout;
struct MosLayout;
struct StiLayout;
struct BrcmLayout;
struct MrwLayout;
struct KdcLayout;
struct Headerless;  // a [[headerless]] row of the camera facts (facts.h)

struct StripRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  friend bool operator==(const StripRange&, const StripRange&) = default;
};

// Sony ARW: the raw image's strips (decoders get the first strip, cut at the end of the file),
// the four tone-curve knots of arw-curve files (knot k in bits 16k .. 16k + 15), the size.
struct ArwLayout {
  std::vector<StripRange> strips;
  uint64_t curve_knots = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Kodak DCS: the image strip and an optional linearisation curve.
struct DcsLayout {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::vector<uint16_t> curve;  // empty: no curve
};

// Canon CR3: the CRX data block and its header fields.
struct Cr3Layout {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t width = 0, height = 0, tile_width = 0, tile_height = 0, header_size = 0;
  uint16_t version = 0;
  uint8_t bits = 0, planes = 0, cfa_layout = 0, encoding = 0, levels = 0;
  uint32_t black_kind = 0;  // 1: a masked rectangle (left, top, width, height) in black_words
  std::array<uint32_t, 4> black_words{};
  uint32_t white = 0;
};

// Panasonic RW2.
struct Rw2Layout {
  uint32_t format = 0;  // 0 packed, 1 delta, 2 seeded, 3 16-bit words, 4 and above strips
  uint32_t bits = 0;
  uint8_t rotated = 0;
  uint64_t data_offset = 0;
  uint32_t width = 0, height = 0;
  // Strip formats: six parallel lists and a prefix code table of 17 (length, code) entries.
  std::vector<uint32_t> strip_offsets, strip_x, strip_y, strip_bits, strip_width, strip_height;
  std::array<std::array<uint32_t, 2>, 17> codes{};
};

// Phase One IIQ.
struct IiqLayout {
  uint64_t data_offset = 0;
  uint64_t data_length = 0;
  std::vector<uint32_t> row_offsets;
  uint8_t big_endian = 0;
  uint32_t white = 0;
};

// Canon CR2 and Canon TIF: the lossless JPEG stream of the raw IFD and how Canon slices it.
// Canon writes the image as vertical slices of the sensor: `slice_count` slices of
// `slice_width` columns, then one of `last_slice_width` columns, each filled top to bottom
// before the next starts (tag 0xC640). No slices: the stream's rows are the image's rows.
struct Cr2Layout {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t slice_count = 0;
  uint32_t slice_width = 0;
  uint32_t last_slice_width = 0;
  uint32_t width = 0;      // sensor width in samples (the stream's width × its components)
  uint32_t height = 0;     // sensor height
  bool small_raw = false;  // Canon sRAW / mRAW: YCbCr blocks, decoded as one row per block
};

// A file known only by its size: the [[headerless]] row (read-only, lives for the process or
// as long as the caller's row).
struct HeaderlessLayout {
  const Headerless* row = nullptr;
};

struct ContainerLayout {
  // Alternative i is kind i.
  using Payload = std::variant<std::monostate,                     // 0 none
                               std::shared_ptr<const DngLayout>,   // 1
                               Rw2Layout,                          // 2
                               ArwLayout,                          // 3
                               std::shared_ptr<const NefLayout>,   // 4
                               std::shared_ptr<const RafLayout>,   // 5
                               Cr3Layout,                          // 6
                               std::shared_ptr<const OrfLayout>,   // 7
                               std::shared_ptr<const PefLayout>,   // 8
                               std::shared_ptr<const SrwLayout>,   // 9
                               std::shared_ptr<const ErfLayout>,   // 10 ERF and MEF
                               Cr2Layout,                          // 11 CR2 and Canon TIF
                               HeaderlessLayout,                   // 12
                               std::shared_ptr<const CrwLayout>,   // 13
                               IiqLayout,                          // 14
                               std::shared_ptr<const FffLayout>,   // 15 3FR and FFF
                               std::shared_ptr<const MosLayout>,   // 16
                               std::shared_ptr<const StiLayout>,   // 17
                               std::shared_ptr<const BrcmLayout>,  // 18
                               std::shared_ptr<const MrwLayout>,   // 19
                               DcsLayout,                          // 20
                               std::shared_ptr<const KdcLayout>>;  // 21
  Payload payload;

  ContainerKind kind() const { return static_cast<ContainerKind>(payload.index()); }
};

// ---------------------------------------------------------------------------------------------
// RawInfo

inline constexpr uint32_t kNoCropCoordinate = 65535;

struct Rect {
  uint32_t left = 0, top = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};
// 65535, 65535, 0, 0: no crop.
inline constexpr Rect kNoCrop{kNoCropCoordinate, kNoCropCoordinate, 0, 0};

// A colour filter layout: one colour index per cell, row after row (0 red, 1 green, 2 blue,
// 3 the green of a row that holds blue).
struct CfaLayout {
  std::vector<uint8_t> pattern;
  uint64_t rows = 0;
  uint64_t columns = 0;
  friend bool operator==(const CfaLayout&, const CfaLayout&) = default;
};

struct EmbeddedPreview {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t width = 0;  // image width: the size rank, larger is bigger
  friend bool operator==(const EmbeddedPreview&, const EmbeddedPreview&) = default;
};

// Drops the previews whose bytes do not lie inside a file of `file_size` bytes (a damaged
// directory's pointer would otherwise reach the preview reader). Container identification
// applies it to every container's result, so no parser needs to.
void keep_previews_inside(std::vector<EmbeddedPreview>& previews, uint64_t file_size);

struct CropTag {
  uint32_t tag = 0;
  Rect rect;
};

struct CanonLevels {
  std::optional<uint32_t> black;
  std::optional<uint32_t> white;         // the white for specular highlights the file records
  std::optional<uint32_t> normal_white;  // the white for normal exposures
  std::optional<uint32_t> sample_maximum;
};

struct RawInfo {
  // Names. make/model are canonical after normalize_raw_names; make_as_written and
  // model_as_written keep IFD0's texts; canonical_make/canonical_model come from the
  // [[canonical]] rows (or from the parser) and are used for camera profiles only.
  std::string make, model;
  std::string make_as_written, model_as_written;
  std::string canonical_make, canonical_model;
  std::string lens_model;
  std::optional<std::pair<std::string, std::string>> sensor_identity;  // 3FR: make, sensor name

  std::optional<std::pair<double, double>> as_shot_white_xy;
  std::vector<EmbeddedPreview> previews;
  std::optional<CfaLayout> cfa;
  std::optional<std::string> cfa_note;  // an optional text stored after the pattern
  std::optional<std::string> look_name;

  ContainerLayout layout;
  DecodePlan plan = DecodePlan::kDngUncompressed;

  // Colour.
  std::optional<std::array<float, 9>> file_color_matrix;  // XYZ to camera
  uint8_t color_matrix_class = 0;
  std::array<float, 9> xyz_to_camera{};  // from the built-in matrices (all zero: none)
  uint8_t matrix_origin = 255;  // 1 adobe-dng, 2 compat-observed/measured, 3 file, 255 none

  // Geometry (sensor coordinates).
  uint32_t visible_left = 0, visible_top = 0;
  uint32_t visible_width = 0, visible_height = 0;
  // The visible area as the file gives it, where a development narrowed the one above to a part
  // of it (decode::narrow_visible_area); none otherwise.
  std::optional<Rect> file_visible_area;
  uint32_t sensor_width = 0, sensor_height = 0;
  Rect default_crop = kNoCrop;
  Rect aspect_crop = kNoCrop;
  std::optional<CropTag> alternative_crop;
  std::optional<CropTag> override_crop;

  // White balance: red, green, blue, second green (0 = unknown).
  std::array<float, 4> as_shot_wb{};
  std::array<float, 4> daylight_wb{};
  std::array<std::array<float, 3>, 4> wb_presets{};

  std::optional<std::array<float, 4>> lens_range;  // Nikon: focal lengths and f-numbers
  std::optional<std::array<float, 4>> lens_spec;
  uint32_t maker_value = 0;               // copied from the Nikon and Pentax maker notes
  std::array<uint8_t, 20> maker_group{};  // a 20-byte group from the Nikon maker note
  uint32_t lens_code = 0;
  uint8_t color_space = 2;  // 0 or 1 as recorded; 2 not recorded
  uint32_t flip = 0;        // EXIF orientation 2..8 as 1, 3, 2, 4, 6, 7, 5; 0 otherwise

  uint32_t dng_version = 0;
  bool is_dng = false;
  std::array<float, 3> channel_scales{1.0f, 1.0f, 1.0f};
  uint32_t dynamic_range = 65535;
  float exposure_bias = -999.0f;
  float fuji_exposure_shift = -999.0f;

  // Levels the file records (CR2 family: camera_facts_levels chooses among them).
  uint32_t bits = 0;
  std::optional<uint32_t> white;
  std::array<uint32_t, 4> black{};
  CanonLevels canon_levels;
  uint32_t highlight_priority = 0;
  uint32_t sensor_kind = 0;

  // Shot information.
  float iso = 0, exposure_time = 0, f_number = 0, focal_length = 0, focal_length_35mm = 0;
  // The capture time in EXIF form ("YYYY:MM:DD HH:MM:SS"), from a container that keeps it
  // outside any EXIF block (a CRW's time stamp).
  std::optional<std::string> capture_date;
  std::optional<std::pair<uint32_t, uint32_t>> exif_pixel_size;
  // The focus distance in metres (0: not recorded, or at infinity).
  float focus_distance = 0;
  // How much of the sensor's frame a camera crop mode left (full frame diagonal over the
  // recorded one, above 1); none when the file records no crop mode.
  std::optional<float> crop_multiplier;

  // Fujifilm.
  std::optional<Rect> fuji_frame;
  uint8_t fuji_layout = 2;
  std::optional<std::pair<uint32_t, uint32_t>> super_ccd_size;

  // Flags.
  bool monochrome_linear = false;
  bool has_uncompressed_preview = false;  // picks ThumbnailError::kNotJpeg
  bool small_raw_three_channel = false;
  bool small_raw_neutral_wb = false;
  bool monochrome = false;
  bool rendered = false;
  uint8_t unset_marker = 2;  // no parser here sets it; dng_metadata requires it unset
};

// ---------------------------------------------------------------------------------------------
// RawImage

enum class SampleKind : uint8_t { kU16, kF32 };

// Decoded sensor samples: one plane of `width` × `samples_per_pixel` samples per row (the
// samples of one position adjacent) and `height` rows, the rows the plane's pitch apart.
// Move-only, like its planes.
struct RawImage {
  SampleKind sample_kind = SampleKind::kU16;
  base::Plane<uint16_t> samples;     // SampleKind::kU16
  base::Plane<float> float_samples;  // SampleKind::kF32
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t samples_per_pixel = 1;
  uint32_t visible_left = 0, visible_top = 0, visible_width = 0, visible_height = 0;
  std::array<uint32_t, 4> black{};  // by colour index 0..3
  uint32_t white = 0;
  // Black offsets per position of a repeating table; unused when rows or columns is 0.
  uint32_t black_rows = 0, black_columns = 0;
  std::vector<float> black_table;
};

// Shared size limits of parsers and decoders, checked before any allocation:
// Corrupt "empty image", TooLarge "image side", TooLarge "image samples".
inline constexpr uint32_t kMaxImageSide = 65535;
inline constexpr uint64_t kMaxImageSamples = 1'600'000'000;
RawStatus check_image_size(uint64_t width, uint64_t height);
// The largest sensor a raw file may declare: more than any camera, or a merged panorama, holds
// (Lightroom refuses images above 512 megapixels). TooLarge "sensor of {w} × {h} pixels".
inline constexpr uint64_t kMaxSensorPixels = 512'000'000;
RawStatus check_sensor_size(uint64_t width, uint64_t height);

// The distinct bytes that ranges (offset, length) cover: overlapping and repeated ranges
// count once. Sorts the list.
uint64_t distinct_byte_count(std::vector<std::pair<uint64_t, uint64_t>>& ranges);

// The most a decoder of coded (compressed) sensor data reads for `samples` samples: 32 bits a
// sample, all that a code and its difference of 16 bits each take in the Huffman codecs and
// more than twice what a camera's stream spends (its lossless data takes 10 to 16 bits a
// sample), and kCodedStreamSlack for the stream's own headers, tables and markers. The bytes of
// a longer stream past it are never read.
inline constexpr uint64_t kMaxCodedBytesPerSample = 4;
inline constexpr uint64_t kCodedStreamSlack = uint64_t{1} << 20;
uint64_t coded_data_reach(uint64_t samples);

// The ranges in their order, cut so that together they span at most `reach` bytes: the range
// that reaches it ends there and those after it are left out.
std::vector<StripRange> ranges_within(const std::vector<StripRange>& ranges, uint64_t reach);

// A plane of `width` samples per row and `height` rows, every sample 0, or TooLarge "image
// allocation" (also for more than four times kMaxImageSamples samples).
RawResult<base::Plane<uint16_t>> allocate_samples(uint64_t width, uint64_t height);
// As allocate_samples with the samples left unset, for decoders that write every one of them
// (the sanitizers then catch a sample a decoder forgot).
RawResult<base::Plane<uint16_t>> allocate_unset_samples(uint64_t width, uint64_t height);
// A raw image of width × height samples, every one 0, with the given levels, or TooLarge "image
// allocation".
RawResult<RawImage> new_raw_image(uint32_t width, uint32_t height,
                                  const std::array<uint32_t, 4>& black, uint32_t white);
// What allocate_unset_samples leaves in every sample of a sanitizer or fuzz build
// (TREVANOKE_DEBUG_CHECKS); release builds leave the samples uninitialised.
inline constexpr uint16_t kUnsetSample = 0xFFFF;

// EXIF orientation 2..8 as the flip codes 1, 3, 2, 4, 6, 7, 5; any other value 0.
uint32_t flip_from_exif_orientation(uint32_t orientation);

}  // namespace trevanoke::raw

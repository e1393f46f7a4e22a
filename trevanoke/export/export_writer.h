// The export writers and their entry: an SDR render written as JPEG (within a byte budget),
// 16-bit TIFF, PNG or JPEG XL, an HDR image as float or PQ/HLG TIFF or JPEG XL, an SDR base with
// its gain map as a Multi-Picture JPEG or a JPEG XL with a gain-map box, each into a
// temporary file beside the destination that is flushed and then moved onto it in one step;
// the results they report and the optional list of files being written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/base/temp_file.h"
#include "trevanoke/engine/pixel/rendered.h"
#include "trevanoke/export/export_exif.h"
#include "trevanoke/export/export_settings.h"
#include "trevanoke/export/gain_map_container.h"
#include "trevanoke/export/jpeg_writer.h"

namespace trevanoke::exports {

// An SDR export image: samples encoded in their output space.
using ExportImage = engine::Rendered;

// An HDR export: row-major triples in the gamut's primaries; for PQ and HLG the signal (0..1),
// for linear the light (1.0 graphics white).
struct HdrExportImage {
  std::vector<engine::RgbF> samples;
  uint64_t pixel_count = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  HdrExport encoding;
};

// A gain-map export: the SDR base, one gain byte a base pixel (rows top to bottom) and the
// parameters that turn the bytes into log2 ratios.
struct GainMapExport {
  ExportImage base;
  std::vector<uint8_t> gain_map;
  GainMapParams params;
};

// The HDR master of a gain-map export: linear ProPhoto triples and the headroom over SDR white.
struct GainMapMaster {
  std::span<const engine::RgbF> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  float headroom = 1.0f;
};

struct ComputedGainMap {
  std::vector<uint8_t> bytes;
  GainMapParams params;
};
// The gain per pixel, log2 of the ratio of the two luminances (each offset by 1/64), quantised
// over [min(smallest, 0), largest] (at least 1/256 wide) to 255 steps.
base::Result<ComputedGainMap> compute_gain_map(std::span<const engine::RgbF> sdr_linear,
                                               std::span<const engine::RgbF> hdr_linear,
                                               float headroom);
// The gain map of an sRGB float base (ExportFormat::kF32) against the master of its size.
base::Result<GainMapExport> gain_map_base_pixels(ExportImage base, const GainMapMaster& master);

// The gain-map JPEG: the grey map with its hdrgm and ISO 21496-1 segments, the primary with the
// container directory in its XMP, joined by a Multi-Picture index.
base::Result<std::vector<uint8_t>> write_gain_map_jpeg(const GainMapExport& exported,
                                                       JpegParts primary,
                                                       const std::optional<std::string>& xmp,
                                                       uint8_t quality);

using ExportPayload = std::variant<GainMapExport, ExportImage, HdrExportImage>;

struct ExportResult {
  bool over_size_limit = false;
  uint64_t size_limit_bytes = 0;
  uint64_t bytes_written = 0;
};

// The temporary files being written, shared by the exports that record theirs.
struct PartialFileList {
  std::mutex mutex;
  std::vector<std::filesystem::path> paths;
};

// One recorded path; it leaves the list when the guard is released or dropped.
class PartialFileGuard {
 public:
  PartialFileGuard(std::shared_ptr<PartialFileList> list, std::filesystem::path path)
      : list_(std::move(list)), path_(std::move(path)) {}
  PartialFileGuard(PartialFileGuard&& other) noexcept = default;
  PartialFileGuard& operator=(PartialFileGuard&&) = delete;
  PartialFileGuard(const PartialFileGuard&) = delete;
  ~PartialFileGuard() { release(); }
  void release();

 private:
  std::shared_ptr<PartialFileList> list_;
  std::filesystem::path path_;
};
PartialFileGuard track_partial_file(const std::shared_ptr<PartialFileList>& list,
                                    const std::filesystem::path& path);

// What a writer hands back: the report, the guard and the flushed, still open temporary file.
struct WriterOutput {
  ExportResult result;
  std::optional<PartialFileGuard> guard;
  base::TempFile file;
};

inline constexpr std::string_view kRawDestination = "An export cannot overwrite a RAW file";
// The APP1 room for an EXIF block (65535 minus the length and the "Exif" header).
inline constexpr std::size_t kMaxJpegExifBlock = 65527;

// The EXIF of an SDR image in an output space: ColorSpace 1 for sRGB, 0xFFFF otherwise, and the
// Interoperability "R03"/"0100" entries for Adobe RGB.
ExportExif output_space_exif(const CameraFacts& camera, const ExportMetadata& metadata,
                             uint32_t width, uint32_t height, uint8_t space);

// The JPEG encoder's input; the EXIF block trimmed (largest removable entries first) to fit one
// APP1 segment, or left out when it still does not.
JpegParts prepare_jpeg_parts(const ExportImage& image, std::vector<uint8_t> icc, ExportExif exif,
                             std::optional<std::string> xmp);

// The JPEG under a byte budget: the highest quality in 1..100 whose size fits (binary search,
// at most 7 encodings, chroma halved throughout so the size grows evenly with the quality); the
// quality-1 file marked over the limit when even that does not fit.
struct BudgetedJpeg {
  std::vector<uint8_t> bytes;
  bool over_size_limit = false;
};
base::Result<BudgetedJpeg> jpeg_within_budget(const JpegParts& parts, uint64_t budget);
// The same search over any encoding by quality.
base::Result<BudgetedJpeg> within_budget(
    const std::function<base::Result<std::vector<uint8_t>>(uint8_t)>& encode, uint64_t budget);

base::Result<WriterOutput> export_sdr_file(const std::filesystem::path& destination,
                                           const ExportImage& image, const CameraFacts& camera,
                                           const ExportLimits& limits,
                                           const ExportMetadata& metadata,
                                           const std::shared_ptr<PartialFileList>& partial = {});

// A gain-map export as JPEG (within the byte budget when one is set) or JPEG XL with a "jhgm" box.
base::Result<WriterOutput> export_gain_map_file(
    const std::filesystem::path& destination, const GainMapExport& exported,
    const CameraFacts& camera, const ExportLimits& limits, const ExportMetadata& metadata,
    const std::shared_ptr<PartialFileList>& partial = {});

// The intensity target of a PQ image: its brightest channel in nits (also after conversion to
// Rec. 709 primaries), held to 203..10000 and rounded up to a half-precision value.
float hdr_peak_nits(const HdrExportImage& image);

base::Result<WriterOutput> export_hdr_file(const std::filesystem::path& destination,
                                           const HdrExportImage& image, const CameraFacts& camera,
                                           const ExportLimits& limits,
                                           const ExportMetadata& metadata,
                                           const std::shared_ptr<PartialFileList>& partial = {});

// The HDR master (linear ProPhoto, 1.0 graphics white, peak 2^limit) as the signal of an HDR
// export encoding.
HdrExportImage hdr_export_image(std::span<const engine::RgbF> master, uint32_t width,
                                uint32_t height, float peak, const HdrExport& encoding);

// The one entry through which an export reaches the disk: the destination check, the writer
// for the payload, then the move onto the destination (refused when something is there and
// refuse_existing is set).
base::Result<ExportResult> export_photo(const std::filesystem::path& destination,
                                        const std::filesystem::path& source,
                                        const ExportPayload& payload, const CameraFacts& camera,
                                        const ExportLimits& limits, const ExportMetadata& metadata,
                                        bool refuse_existing,
                                        const std::shared_ptr<PartialFileList>& partial = {});
base::Result<ExportResult> export_sdr_photo(const std::filesystem::path& destination,
                                            const std::filesystem::path& source,
                                            const ExportImage& image, const CameraFacts& camera,
                                            const ExportLimits& limits,
                                            const ExportMetadata& metadata, bool refuse_existing,
                                            const std::shared_ptr<PartialFileList>& partial = {});

}  // namespace trevanoke::exports

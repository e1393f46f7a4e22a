/*
 * Encodes a finished render into a temporary file beside its destination and moves that file into
 * place once it is complete. export_photo picks a writer by payload type; the writer checks the
 * request, opens the temporary file, builds the EXIF block, encodes, and returns the synced file
 * as a WriterOutput. persist then moves it onto the destination and drops its entry from the
 * shared PartialFileList, whose mutex guards the paths. An error on the way returns early, so the
 * destination is touched only by that last step.
 */
#include "trevanoke/export/export_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "trevanoke/base/pool.h"
#include "trevanoke/colour/hdr_encoding.h"
#include "trevanoke/decode/raster/colour_management.h"
#include "trevanoke/export/exif_block.h"
#include "trevanoke/export/icc_profiles.h"
#include "trevanoke/export/jxl_writer.h"
#include "trevanoke/export/png_writer.h"
#include "trevanoke/export/tiff_writer.h"
#include "trevanoke/raw/raw_extensions.h"

namespace trevanoke::exports {

namespace fs = std::filesystem;
namespace t = exif_tags;

// ---- Partial files ----

void PartialFileGuard::release() {
  // A guard that was moved from or already released holds no list, so the destructor can call this
  // again without effect.
  if (!list_) return;
  {
    std::lock_guard lock(list_->mutex);
    auto& paths = list_->paths;
    auto it = std::find(paths.begin(), paths.end(), path_);
    // The order of the paths has no meaning, so the last one fills the gap and nothing else
    // shifts. One entry goes per guard, and a path that is already gone is accepted.
    if (it != paths.end()) {
      *it = std::move(paths.back());
      paths.pop_back();
    }
  }
  // Done after the lock has ended: this may drop the last reference to the list, which would
  // destroy the mutex while it was still held.
  list_.reset();
}

// Records the path and returns the guard that removes it again. The list must not be null;
// create_temp_beside calls this only when it was given one.
PartialFileGuard track_partial_file(const std::shared_ptr<PartialFileList>& list,
                                    const fs::path& path) {
  {
    std::lock_guard lock(list->mutex);
    list->paths.push_back(path);
  }
  return PartialFileGuard(list, path);
}

namespace {

std::unexpected<base::Error> refuse(std::string text) {
  return base::fail(base::ErrorKind::kInvalid, std::move(text));
}

// The file being written and its entry in the partial list; the guard is empty when the caller
// gave no list. Both move on into the WriterOutput when the writer succeeds.
struct OpenTemp {
  base::TempFile file;
  std::optional<PartialFileGuard> guard;
};

// The file is made in the destination's own folder so that the final step can be a move within one
// folder rather than a copy. A bare name such as "photo.jpg" has an empty parent path, which is
// replaced by the current folder.
base::Result<OpenTemp> create_temp_beside(const fs::path& destination,
                                          const std::shared_ptr<PartialFileList>& partial) {
  fs::path folder = destination.parent_path();
  if (folder.empty()) folder = ".";
  TREVANOKE_ASSIGN_OR_RETURN(base::TempFile file, base::create_partial_temp_file(folder));
  std::optional<PartialFileGuard> guard;
  if (partial) guard.emplace(track_partial_file(partial, file.path()));
  return OpenTemp{std::move(file), std::move(guard)};
}

// The removable entries of a too-large EXIF block, by the order they are given up in.
struct Removable {
  int group;  // 0 Exif or GPS, 1 IFD0
  // The bytes that removing the entry is reckoned to free, its directory record included.
  uint64_t cost;
  uint16_t tag;
  std::size_t order;
  // Points into the ExportExif being trimmed, so the lists must not change until every mark has
  // been made.
  std::vector<TiffField>* list;
  std::size_t index;
};

// The tags that trimming keeps whatever their size: those describing the picture's geometry,
// resolution, colour and component layout, the version tags and the software name.
bool is_protected(uint16_t tag) {
  switch (tag) {
    case t::kOrientation:
    case t::kXResolution:
    case t::kYResolution:
    case t::kResolutionUnit:
    case t::kSoftware:
    case t::kColorSpace:
    case t::kPixelXDimension:
    case t::kPixelYDimension:
    case t::kYCbCrPositioning:
    case t::kExifVersion:
    case t::kFlashpixVersion:
    case t::kComponentsConfiguration:
      return true;
    default:
      return false;
  }
}

// Builds the block, and if it is too large removes entries until the estimated saving covers the
// excess, then builds it again. Works on its own copy of the EXIF, so the caller's data stays
// whole. An empty result means that even the trimmed block does not fit.
std::vector<uint8_t> trimmed_exif_block(ExportExif exif) {
  std::vector<uint8_t> block = build_exif_block(exif);
  if (block.size() <= kMaxJpegExifBlock) return block;
  const uint64_t excess = block.size() - kMaxJpegExifBlock;
  std::vector<Removable> candidates;
  std::size_t order = 0;
  auto collect = [&](std::vector<TiffField>& list, int group) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const TiffField& f = list[i];
      if (is_protected(f.tag)) continue;
      const uint64_t value = f.value.size();
      // A directory record takes 12 bytes and holds a value of up to 4 bytes itself; a longer
      // value is stored elsewhere, padded to an even length. A 4-byte value thus costs 12, a
      // 5-byte value 6 + 12 = 18.
      const uint64_t cost = value <= 4 ? 12 : (value + 1) / 2 * 2 + 12;
      candidates.push_back({group, cost, f.tag, order++, &list, i});
    }
  };
  // The order of these calls sets the order number, the last tie-break. Exif and GPS share group 0
  // and compete by size; IFD0 entries go only after both are used up.
  collect(exif.exif, 0);
  collect(exif.gps, 0);
  collect(exif.ifd0, 1);
  // Largest first within a group, so that few entries are lost; at equal cost the higher tag goes
  // first. The order number is unique, which makes the outcome the same on every run.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Removable& a, const Removable& b) {
                     if (a.group != b.group) return a.group < b.group;
                     if (a.cost != b.cost) return a.cost > b.cost;
                     if (a.tag != b.tag) return a.tag > b.tag;
                     return a.order < b.order;
                   });
  uint64_t freed = 0;
  std::vector<std::pair<std::vector<TiffField>*, std::size_t>> marked;
  for (const Removable& r : candidates) {
    // Stops as soon as enough is freed: with an excess of 100 and costs of 60, 50 and 12, the
    // first two are marked (110) and the third stays. If the candidates run out first, the size
    // check at the end decides.
    if (freed >= excess) break;
    marked.emplace_back(r.list, r.index);
    freed += r.cost;
  }
  // Within a list the highest index is erased first, because an erase shifts everything behind it.
  // With 2 and 5 marked, erasing 2 first would make 5 point at the wrong entry.
  std::sort(marked.begin(), marked.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  });
  for (const auto& [list, index] : marked)
    list->erase(list->begin() + static_cast<std::ptrdiff_t>(index));
  block = build_exif_block(std::move(exif));
  // The costs are estimates, so the rebuilt block is measured again before it is accepted.
  if (block.size() > kMaxJpegExifBlock) return {};
  return block;
}

// Syncs the file before it is handed on, so that persist moves a file whose contents have been
// flushed. If the sync fails, the guard is dropped with the temp and the path leaves the list.
base::Result<WriterOutput> finish_temp(OpenTemp temp, ExportResult result) {
  TREVANOKE_TRY(temp.file.sync());
  return WriterOutput{result, std::move(temp.guard), std::move(temp.file)};
}

base::Status write_bytes(OpenTemp& temp, std::span<const uint8_t> bytes) {
  return temp.file.write(bytes);
}

// The container of a codestream with the EXIF block and the XMP packet, written to the file.
base::Status write_jxl_file(OpenTemp& temp, const JxlCodestream& codestream, ExportExif exif,
                            const ExportMetadata& metadata) {
  // Not trimmed, unlike the JPEG block: the limit of one APP1 segment does not apply to this
  // container.
  const std::vector<uint8_t> block = build_exif_block(std::move(exif));
  std::optional<std::string_view> xmp;
  // A view into the caller's metadata, which outlives the call; the packet is not copied here.
  if (metadata.xmp) xmp = *metadata.xmp;
  TREVANOKE_ASSIGN_OR_RETURN(const std::vector<uint8_t> file,
                             write_jxl_container(codestream, block, xmp, std::nullopt));
  return write_bytes(temp, file);
}

}  // namespace

ExportExif output_space_exif(const CameraFacts& camera, const ExportMetadata& metadata,
                             uint32_t width, uint32_t height, uint8_t space) {
  std::vector<TiffField> interop;
  if (space == kAdobeRgb) {
    interop.push_back(tiff::tiff_ascii_entry(0x0001, "R03"));
    // The version is four bare characters with a count of 4 and no terminator, so the field is
    // filled in by hand.
    TiffField version;
    version.tag = 0x0002;
    version.field_type = 7;
    version.count = 4;
    version.value = {'0', '1', '0', '0'};
    interop.push_back(std::move(version));
  }
  const uint16_t color_space = space == kSrgb ? 1 : 0xFFFF;
  return finish_export_exif(metadata.exif, camera, width, height, color_space, std::move(interop),
                            metadata.resolution, metadata.camera);
}

// Gathers all that the encoder needs except the quality, so one set of parts can be encoded again
// and again during a budget search.
JpegParts prepare_jpeg_parts(const ExportImage& image, std::vector<uint8_t> icc, ExportExif exif,
                             std::optional<std::string> xmp) {
  JpegParts parts;
  parts.pixels = image.rgb8();
  exif.ifd0.push_back(tiff_short_entry(t::kYCbCrPositioning, {1}));
  // The compressed picture's components: Y, Cb, Cr.
  if (std::none_of(exif.exif.begin(), exif.exif.end(),
                   [](const TiffField& f) { return f.tag == t::kComponentsConfiguration; })) {
    TiffField components;
    components.tag = t::kComponentsConfiguration;
    components.field_type = 7;
    components.count = 4;
    // The order of the stored components; the closing 0 says that there is no fourth one.
    components.value = {1, 2, 3, 0};
    exif.exif.push_back(std::move(components));
  }
  // Trimming must follow the additions above so that they count towards the size. Both added tags
  // are protected, so they survive it.
  parts.exif = trimmed_exif_block(std::move(exif));
  parts.icc = std::move(icc);
  parts.xmp = std::move(xmp);
  parts.width = image.width;
  parts.height = image.height;
  return parts;
}

// Binary search over the quality. If 80 is the highest that fits, it tries 50, 75, 88, 81, 78, 79
// and 80. The result is the highest fitting quality only while the size grows with the quality;
// the first encoding that fails ends the search with its error.
base::Result<BudgetedJpeg> within_budget(
    const std::function<base::Result<std::vector<uint8_t>>(uint8_t)>& encode, uint64_t budget) {
  int low = 1, high = 100;
  std::optional<std::vector<uint8_t>> best;
  while (low <= high) {
    const int mid = low + (high - low) / 2;
    TREVANOKE_ASSIGN_OR_RETURN(std::vector<uint8_t> attempt, encode(static_cast<uint8_t>(mid)));
    if (attempt.size() <= budget) {
      // Each later attempt is at a higher quality than this one unless it was too large, so a new
      // fit can simply replace the old.
      best = std::move(attempt);
      low = mid + 1;
    } else if (mid == 1) {
      // The search reaches 1 only while nothing has fitted: the tries are then 50, 25, 12, 6, 3
      // and 1. The attempt in hand is already the smallest file, so it is returned as over the
      // limit without another encoding.
      if (!best) return BudgetedJpeg{std::move(attempt), true};
      break;
    } else {
      high = mid - 1;
    }
  }
  if (best) return BudgetedJpeg{std::move(*best), false};
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<uint8_t> lowest, encode(1));
  return BudgetedJpeg{std::move(lowest), true};
}

base::Result<BudgetedJpeg> jpeg_within_budget(const JpegParts& parts, uint64_t budget) {
  return within_budget([&](uint8_t q) { return jpeg_with_xmp(parts, q, JpegChroma::kSubsampled); },
                       budget);
}

// Every check on the destination's type, the limits, the colour space and the image size comes
// before the temporary file is made, so a refused export creates no file. The result is not yet at
// the destination; that is left to persist.
base::Result<WriterOutput> export_sdr_file(const fs::path& destination, const ExportImage& image,
                                           const CameraFacts& camera, const ExportLimits& limits,
                                           const ExportMetadata& metadata,
                                           const std::shared_ptr<PartialFileList>& partial) {
  if (raw::is_raw_file_extension(destination)) return refuse(std::string(kRawDestination));
  TREVANOKE_TRY(check_export_limits(limits));
  const ExportFileType type = export_file_type_from_path(destination);
  if (type == ExportFileType::kNone) {
    return refuse(fmt::format("Export extension must be {}", export_extension_list()));
  }
  const uint8_t space = static_cast<uint8_t>(image.space);
  TREVANOKE_TRY(check_export_color_space(type, space));
  if (image.width == 0 || image.height == 0)
    return refuse("An export needs an image above 0 pixels");

  TREVANOKE_ASSIGN_OR_RETURN(OpenTemp temp, create_temp_beside(destination, partial));
  const std::span<const uint8_t> profile = sdr_icc_profile(space);
  std::vector<uint8_t> icc(profile.begin(), profile.end());
  ExportExif exif = output_space_exif(camera, metadata, image.width, image.height, space);
  // Stays at its defaults unless a JPEG misses its byte limit; the two sizes are not filled in for
  // other exports.
  ExportResult result;

  switch (type) {
    case ExportFileType::kJpeg: {
      const JpegParts parts =
          prepare_jpeg_parts(image, std::move(icc), std::move(exif), metadata.xmp);
      // With a limit set, the search chooses the quality and limits.quality is not used. Only the
      // JPEG case of this switch looks at the byte limit.
      if (limits.size_limit_enabled) {
        TREVANOKE_ASSIGN_OR_RETURN(BudgetedJpeg jpeg,
                                   jpeg_within_budget(parts, limits.size_limit_bytes));
        if (jpeg.over_size_limit) {
          // Missing the limit is not an error: the quality-1 file is still written, and the caller
          // learns its real size from the report.
          result = {true, limits.size_limit_bytes, jpeg.bytes.size()};
        }
        TREVANOKE_TRY(write_bytes(temp, jpeg.bytes));
      } else {
        TREVANOKE_ASSIGN_OR_RETURN(const std::vector<uint8_t> jpeg,
                                   jpeg_with_xmp(parts, limits.quality));
        TREVANOKE_TRY(write_bytes(temp, jpeg));
      }
      break;
    }
    case ExportFileType::kTiff: {
      ExportSink sink(temp.file);
      // TIFF takes 16-bit samples, while the other formats here are written from 8-bit ones. The
      // samples must stay alive through the call because only a span of them is passed.
      const std::vector<uint16_t> samples = image.rgb16();
      TREVANOKE_TRY(write_tiff(sink, image.width, image.height, std::span<const uint16_t>(samples),
                               std::move(icc), tiff_export_exif(std::move(exif)), metadata.xmp,
                               metadata.resolution));
      break;
    }
    case ExportFileType::kPng: {
      ExportSink sink(temp.file);
      const std::vector<uint8_t> rgb = image.rgb8();
      TREVANOKE_TRY(write_png(sink, image.width, image.height, rgb, icc, std::move(exif),
                              metadata.xmp, metadata.resolution));
      break;
    }
    case ExportFileType::kJpegXl: {
      const std::vector<uint8_t> rgb = image.rgb8();
      TREVANOKE_ASSIGN_OR_RETURN(
          const JxlCodestream codestream,
          encode_jxl_codestream(image.width, image.height, std::span<const uint8_t>(rgb), 0,
                                limits.jpeg_xl_lossy, jxl_distance_from_quality(limits.quality)));
      TREVANOKE_TRY(write_jxl_file(temp, codestream, std::move(exif), metadata));
      break;
    }
    // Already refused above; the case is listed so that the switch covers every file type.
    case ExportFileType::kNone:
      break;
  }
  return finish_temp(std::move(temp), result);
}

// ---- Gain maps ----

base::Result<WriterOutput> export_gain_map_file(const fs::path& destination,
                                                const GainMapExport& exported,
                                                const CameraFacts& camera,
                                                const ExportLimits& limits,
                                                const ExportMetadata& metadata,
                                                const std::shared_ptr<PartialFileList>& partial) {
  if (raw::is_raw_file_extension(destination)) return refuse(std::string(kRawDestination));
  TREVANOKE_TRY(check_export_limits(limits));
  const ExportFileType type = export_file_type_from_path(destination);
  // Only these two formats have a container for the map, so the other types are refused before a
  // temporary file exists.
  if (type != ExportFileType::kJpeg && type != ExportFileType::kJpegXl) {
    return refuse("A gain-map export is a JPEG or JPEG XL: name it .jpg, .jpeg or .jxl");
  }
  const ExportImage& image = exported.base;
  const uint8_t space = static_cast<uint8_t>(image.space);
  TREVANOKE_ASSIGN_OR_RETURN(OpenTemp temp, create_temp_beside(destination, partial));
  ExportExif exif = output_space_exif(camera, metadata, image.width, image.height, space);
  ExportResult result;
  if (type == ExportFileType::kJpegXl) {
    // Applies to the JPEG XL branch alone; the JPEG branch embeds the ICC profile of whatever
    // space the base has.
    if (image.space != engine::OutputSpace::kSrgb) return refuse("A gain map's base is sRGB");
    const std::vector<uint8_t> rgb = image.rgb8();
    const bool lossy = limits.jpeg_xl_lossy;
    const float distance = jxl_distance_from_quality(limits.quality);
    TREVANOKE_ASSIGN_OR_RETURN(
        const JxlCodestream codestream,
        encode_jxl_codestream(image.width, image.height, std::span<const uint8_t>(rgb), 0, lossy,
                              distance));
    // The encoder is told the base's width and height, so the map must have exactly one byte per
    // pixel. The product is taken in 64 bits: 70000 x 70000 is 4.9 billion and would wrap in 32.
    if (exported.gain_map.size() != uint64_t{image.width} * image.height) {
      return refuse("JPEG XL gain map has the wrong size");
    }
    // The map is encoded with the same lossy setting and distance as the base.
    TREVANOKE_ASSIGN_OR_RETURN(
        const JxlCodestream map,
        encode_jxl_grey_codestream(image.width, image.height, exported.gain_map, lossy, distance));
    const auto block = iso21496_metadata_block(exported.params);
    // Joins the parameters and the encoded map into one bundle, which the container stores beside
    // the base codestream.
    TREVANOKE_ASSIGN_OR_RETURN(const std::vector<uint8_t> bundle,
                               jxl_gain_map_bundle(block, map.bytes));
    const std::vector<uint8_t> exif_block = build_exif_block(std::move(exif));
    std::optional<std::string_view> xmp;
    if (metadata.xmp) xmp = *metadata.xmp;
    TREVANOKE_ASSIGN_OR_RETURN(
        const std::vector<uint8_t> file,
        write_jxl_container(codestream, exif_block, xmp, std::span<const uint8_t>(bundle)));
    TREVANOKE_TRY(write_bytes(temp, file));
    return finish_temp(std::move(temp), result);
  }
  const std::span<const uint8_t> profile = sdr_icc_profile(space);
  // The XMP is left out of the parts and given to write_gain_map_jpeg instead, which has to put
  // the container directory into the primary's packet.
  const JpegParts primary = prepare_jpeg_parts(
      image, std::vector<uint8_t>(profile.begin(), profile.end()), std::move(exif), std::nullopt);
  // The primary parts are copied on each call, so every attempt of the budget search starts from
  // the same input. The bytes measured are the whole file, base and map together.
  const auto encode = [&](uint8_t quality) {
    return write_gain_map_jpeg(exported, primary, metadata.xmp, quality);
  };
  if (limits.size_limit_enabled) {
    TREVANOKE_ASSIGN_OR_RETURN(BudgetedJpeg jpeg, within_budget(encode, limits.size_limit_bytes));
    if (jpeg.over_size_limit) result = {true, limits.size_limit_bytes, jpeg.bytes.size()};
    TREVANOKE_TRY(write_bytes(temp, jpeg.bytes));
  } else {
    TREVANOKE_ASSIGN_OR_RETURN(const std::vector<uint8_t> jpeg, encode(limits.quality));
    TREVANOKE_TRY(write_bytes(temp, jpeg));
  }
  return finish_temp(std::move(temp), result);
}

// ---- HDR ----

namespace {

// Translates the export setting's gamut into the colour module's own enum. A value outside the
// enum falls back to Rec. 2020, as it does in jxl_primaries, so the pixels and their tag still
// agree.
colour::HdrGamut colour_gamut(HdrGamut g) {
  switch (g) {
    case HdrGamut::kRec2020:
      return colour::HdrGamut::kRec2020;
    case HdrGamut::kDisplayP3:
      return colour::HdrGamut::kDisplayP3;
    case HdrGamut::kRec709:
      return colour::HdrGamut::kRec709;
  }
  return colour::HdrGamut::kRec2020;
}

// The primaries code written into the codestream; it must name the same gamut that colour_gamut
// gives for the pixels.
uint8_t jxl_primaries(HdrGamut g) {
  switch (g) {
    case HdrGamut::kRec2020:
      return 9;
    case HdrGamut::kDisplayP3:
      return 11;
    case HdrGamut::kRec709:
      return 1;
  }
  return 9;
}

// Scales 0..1 to 0..65535, rounding to nearest: 0.5 gives 32767.5 + 0.5 = 32768. Negative values
// become 0 and values above 1 become 65535.
uint16_t to_u16(float v) {
  const float x = std::max(v, 0.0f) * 65535.0f + 0.5f;
  // Written as a negated comparison so that NaN is caught too, since converting it to an integer
  // is undefined; it becomes 0.
  if (!(x < 65535.0f)) return std::isnan(v) ? 0 : 65535;
  return static_cast<uint16_t>(x);
}

// Flattens the pixels into interleaved samples: channel 1 of pixel 2 lands at 3 * 2 + 1 = 7.
std::vector<uint16_t> signal_u16(const HdrExportImage& image) {
  std::vector<uint16_t> out(image.samples.size() * 3);
  for (std::size_t i = 0; i < image.samples.size(); ++i)
    for (int c = 0; c < 3; ++c) out[3 * i + c] = to_u16(image.samples[i][c]);
  return out;
}

}  // namespace

// Reads the samples as PQ signal, so it must not be given an HLG or linear image; export_hdr_file
// calls it for PQ alone. The decoding curve is tabulated once for all 65536 codes, which saves two
// powers per channel of every pixel.
float hdr_peak_nits(const HdrExportImage& image) {
  std::vector<float> table(65536);
  for (std::size_t c = 0; c < table.size(); ++c) {
    const double e = std::pow(static_cast<double>(c) / 65535.0, 1.0 / 78.84375);
    // The maximum keeps the base of the next power from going negative for the darkest codes,
    // which would give NaN. At code 65535, e is 1 and l is 0.1640625 / 0.1640625 = 1, so the table
    // ends at 10000 nits.
    const double l = std::max(e - 0.8359375, 0.0) / (18.8515625 - 18.6875 * e);
    table[c] = static_cast<float>(std::pow(l, 1.0 / 0.1593017578125) * 10000.0);
  }
  const colour::HdrGamut gamut = colour_gamut(image.encoding.gamut);
  // Undoes the image's own output matrix first and then applies that of Rec. 709.
  const colour::Matrix3 to709 =
      colour::mat3_mul(colour::hdr_output_matrix(colour::HdrGamut::kRec709),
                       colour::hdr_output_matrix_inverse(gamut));
  const bool identity = gamut == colour::HdrGamut::kRec709;
  float peak = 0.0f;
  for (const engine::RgbF& px : image.samples) {
    colour::Vec3 nits;
    for (int c = 0; c < 3; ++c) {
      // NaN counts as black, and the clamp keeps the index inside the table.
      const float v = std::isnan(px[c]) ? 0.0f : std::clamp(px[c], 0.0f, 1.0f);
      nits[c] = table[static_cast<std::size_t>(std::lround(v * 65535.0f))];
      peak = std::max(peak, nits[c]);
    }
    // A saturated colour of a wider gamut can have a channel in Rec. 709 that is brighter than any
    // of its own, so both sets of channels count. For an image already in Rec. 709 the step would
    // add nothing.
    if (!identity) {
      const colour::Vec3 r = colour::mat3_mul_vec(to709, nits);
      for (float v : r) peak = std::max(peak, v);
    }
  }
  // An all-black image therefore reports 203, not 0.
  const float target = std::clamp(peak, 203.0f, 10000.0f);
  // Up to the next half-precision value: its bits rounded up, back to a float.
  const uint16_t h = jxl_half_bits_up(target);
  // Splits the half into its 5 exponent and 10 mantissa bits. 203 is 1.5859375 x 128, so the
  // exponent is 22, the mantissa 600, and 203 comes back unchanged; 1000.3 becomes 1000.5. The
  // clamped range holds only normal values, so no zero, subnormal or infinity needs handling.
  const uint32_t exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
  return std::ldexp(1.0f + static_cast<float>(mantissa) / 1024.0f, static_cast<int>(exponent) - 15);
}

// Does not compare the pixel count with width x height; it records the master's size, and
// export_hdr_file refuses the image if the two differ.
HdrExportImage hdr_export_image(std::span<const engine::RgbF> master, uint32_t width,
                                uint32_t height, float peak, const HdrExport& encoding) {
  HdrExportImage image;
  image.width = width;
  image.height = height;
  image.pixel_count = master.size();
  image.encoding = encoding;
  image.samples.resize(master.size());
  // A transfer that is neither PQ nor HLG is encoded as linear.
  const colour::HdrEncoding enc{encoding.transfer == HdrTransfer::kPq ? colour::HdrTransfer::kPq
                                : encoding.transfer == HdrTransfer::kHlg
                                    ? colour::HdrTransfer::kHlg
                                    : colour::HdrTransfer::kLinear,
                                colour_gamut(encoding.gamut)};
  // The samples are sized beforehand and each chunk writes only its own range, so the workers need
  // no lock. The last chunk is cut short: 40000 pixels end with 32768 to 39999.
  constexpr std::size_t kChunk = 16384;
  (void)base::parallel_for(base::chunk_count(master.size(), kChunk), [&](std::size_t c) {
    const std::size_t end = std::min(master.size(), (c + 1) * kChunk);
    for (std::size_t i = c * kChunk; i < end; ++i)
      image.samples[i] = colour::encode_hdr_pixel(master[i], enc, peak);
  });
  return image;
}

base::Result<WriterOutput> export_hdr_file(const fs::path& destination, const HdrExportImage& image,
                                           const CameraFacts& camera, const ExportLimits& limits,
                                           const ExportMetadata& metadata,
                                           const std::shared_ptr<PartialFileList>& partial) {
  if (raw::is_raw_file_extension(destination)) return refuse(std::string(kRawDestination));
  const ExportFileType type = export_file_type_from_path(destination);
  if (type != ExportFileType::kTiff && type != ExportFileType::kJpegXl) {
    return refuse("An HDR export is a TIFF or JPEG XL: name it .tif, .tiff or .jxl");
  }
  // The writers below take the dimensions and the samples separately, so both counts must agree
  // with them. An empty image is refused as well.
  if (image.pixel_count != uint64_t{image.width} * image.height ||
      image.samples.size() != image.pixel_count || image.pixel_count == 0) {
    return base::fail(base::ErrorKind::kInvalid, "HDR export has the wrong size");
  }
  const HdrTransfer transfer = image.encoding.transfer;
  if (type == ExportFileType::kJpegXl && transfer == HdrTransfer::kLinear) {
    return base::fail(base::ErrorKind::kInvalid, "Linear HDR is written as TIFF only");
  }
  TREVANOKE_ASSIGN_OR_RETURN(OpenTemp temp, create_temp_beside(destination, partial));
  // HDR images are marked as uncalibrated (0xFFFF) with no Interoperability entries; the gamut and
  // transfer are described by the ICC profile or the JPEG XL colour instead.
  ExportExif exif = finish_export_exif(metadata.exif, camera, image.width, image.height, 0xFFFF, {},
                                       metadata.resolution, metadata.camera);
  if (type == ExportFileType::kTiff) {
    // The gamut and transfer are passed as their enum numbers, so reordering either enum would
    // select a different profile.
    TREVANOKE_ASSIGN_OR_RETURN(std::vector<uint8_t> icc,
                               decode::hdr_icc_profile(static_cast<uint8_t>(image.encoding.gamut),
                                                       static_cast<uint8_t>(transfer)));
    ExportSink sink(temp.file);
    exif = tiff_export_exif(std::move(exif));
    // Linear light is stored as floats because it can exceed 1.0, the graphics white; to_u16 would
    // clip all such highlights.
    if (transfer == HdrTransfer::kLinear) {
      std::vector<float> samples(image.samples.size() * 3);
      for (std::size_t i = 0; i < image.samples.size(); ++i)
        for (int c = 0; c < 3; ++c) samples[3 * i + c] = image.samples[i][c];
      TREVANOKE_TRY(write_tiff(sink, image.width, image.height, std::span<const float>(samples),
                               std::move(icc), exif, metadata.xmp, metadata.resolution));
    } else {
      const std::vector<uint16_t> samples = signal_u16(image);
      TREVANOKE_TRY(write_tiff(sink, image.width, image.height, std::span<const uint16_t>(samples),
                               std::move(icc), exif, metadata.xmp, metadata.resolution));
    }
    return finish_temp(std::move(temp), {});
  }

  const uint8_t primaries = jxl_primaries(image.encoding.gamut);
  // Linear was refused above, so what is not HLG here is PQ.
  const uint8_t jxl_transfer = transfer == HdrTransfer::kHlg ? 18 : 16;
  // HLG gets a fixed target, because the curve in hdr_peak_nits decodes PQ only; a PQ image has
  // its own peak measured.
  const float target = transfer == HdrTransfer::kHlg ? 1000.0f : hdr_peak_nits(image);
  JxlCodestream codestream;
  // Both branches encode the same 16-bit signal; limits.quality matters only in the lossy one.
  if (limits.jpeg_xl_lossy) {
    const std::vector<uint16_t> signal = signal_u16(image);
    TREVANOKE_ASSIGN_OR_RETURN(
        codestream, lossy_hdr_codestream(image.width, image.height, signal, primaries, jxl_transfer,
                                         target, jxl_distance_from_quality(limits.quality)));
  } else {
    const std::vector<uint16_t> signal = signal_u16(image);
    TREVANOKE_ASSIGN_OR_RETURN(
        codestream,
        encode_jxl_codestream(image.width, image.height, std::span<const uint16_t>(signal),
                              jxl_hdr_colour(primaries, jxl_transfer, target), false, 0.0f));
  }
  TREVANOKE_TRY(write_jxl_file(temp, codestream, std::move(exif), metadata));
  return finish_temp(std::move(temp), {});
}

// ---- Entry ----

namespace {

// Takes the writer's result as it came, so a failed export returns its error here and the
// destination is left alone.
base::Result<ExportResult> persist(base::Result<WriterOutput> written, const fs::path& destination,
                                   bool refuse_existing) {
  if (!written) return std::unexpected(std::move(written).error());
  const ExportResult result = written->result;
  // refuse_existing is passed on to the move as well, because a file may have appeared at the
  // destination since the check made before encoding.
  TREVANOKE_TRY(base::persist_temp_file(std::move(written->file), destination, refuse_existing));
  // Released only once the move has succeeded, so the path stays listed for as long as the
  // temporary file may exist under it. After a failed move the guard's destructor removes the
  // entry.
  if (written->guard) written->guard->release();
  return result;
}

}  // namespace

base::Result<ExportResult> export_sdr_photo(const fs::path& destination, const fs::path& source,
                                            const ExportImage& image, const CameraFacts& camera,
                                            const ExportLimits& limits,
                                            const ExportMetadata& metadata, bool refuse_existing,
                                            const std::shared_ptr<PartialFileList>& partial) {
  // Runs before the writer so that a destination that will not do is refused without the cost of
  // an encoding.
  TREVANOKE_TRY(check_export_destination(destination, source, refuse_existing));
  TREVANOKE_TRY(check_export_limits(limits));
  return persist(export_sdr_file(destination, image, camera, limits, metadata, partial),
                 destination, refuse_existing);
}

base::Result<ExportResult> export_photo(const fs::path& destination, const fs::path& source,
                                        const ExportPayload& payload, const CameraFacts& camera,
                                        const ExportLimits& limits, const ExportMetadata& metadata,
                                        bool refuse_existing,
                                        const std::shared_ptr<PartialFileList>& partial) {
  // Handled before the destination check because export_sdr_photo makes that check itself.
  if (const auto* sdr = std::get_if<ExportImage>(&payload)) {
    return export_sdr_photo(destination, source, *sdr, camera, limits, metadata, refuse_existing,
                            partial);
  }
  TREVANOKE_TRY(check_export_destination(destination, source, refuse_existing));
  if (const auto* hdr = std::get_if<HdrExportImage>(&payload)) {
    return persist(export_hdr_file(destination, *hdr, camera, limits, metadata, partial),
                   destination, refuse_existing);
  }
  // The payload has three alternatives and two have been ruled out, so this is the gain map. A new
  // alternative needs its own branch above, or std::get would throw for it.
  const auto& gain_map = std::get<GainMapExport>(payload);
  return persist(export_gain_map_file(destination, gain_map, camera, limits, metadata, partial),
                 destination, refuse_existing);
}

}  // namespace trevanoke::exports

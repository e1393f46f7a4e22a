// The application's bridge to the engine facade: engine start-up and the photo file kinds, the
// photo facts of a folder scan, a photo's recipe from its edit sliders, previews with the
// decoded-photo cache, thumbnails, covers and analysis images, exports, and the PhotoEngine the
// photo library and the image protocol call.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/memory.h"
#include "app/metadata/photo_packets.h"
#include "app/payloads.h"
#include "app/raw_engine/thumbnail_files.h"
#include "app/services.h"
#include "trevanoke/base/image.h"
#include "trevanoke/base/product.h"
#include "trevanoke/core/engine_context.h"
#include "trevanoke/core/export_checks.h"
#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/view_render.h"
#include "trevanoke/decode/metadata.h"
#include "trevanoke/decode/partial_file.h"
#include "trevanoke/export/watermark.h"

namespace pelquora::app::raw_engine {

namespace core = trevanoke::core;

// ---- Start-up and file kinds ----

inline constexpr std::string_view kBuildId = trevanoke::base::kProductBuildId;

// Thumbnails and analysis images the engine renders at a time on every core. Each decodes its
// photo and renders it on every core, so a few at once keep the cores busy; more only hold more
// decodes at once (a screenful of thumbnails of 4K raw video frames held gigabytes). A thumbnail
// among others renders on its share of the processors instead (base::run_with_threads) and is
// not counted here: the thumbnail permits and the memory budget bound those.
inline constexpr uint64_t kEngineImageRenders = 3;

struct RawEngine {
  std::shared_ptr<const core::EngineContext> context;
  std::shared_ptr<const core::RawDefaults> defaults;
  // The application's data folder: its DNG setting says where a DNG's XMP is read from.
  std::filesystem::path data_dir;
  // Shared by the copies of this engine.
  std::shared_ptr<RenderLimiter> image_renders =
      std::make_shared<RenderLimiter>(kEngineImageRenders);
};

// Creates both folders, then the context (a second time without the GPU when the first
// attempt fails); "could not initialize trevanoke-core context: {facade message}" when both do.
// Without `fit_camera_looks` no camera look is fitted in the background.
std::expected<RawEngine, std::string> init_raw_engine(const std::filesystem::path& data_dir,
                                                      const std::filesystem::path& cache_dir,
                                                      bool fit_camera_looks = true);

bool is_raw_photo_path(const std::filesystem::path& path);
bool is_supported_photo_path(const std::filesystem::path& path);

// ---- EXIF ----

// EXIF is read through trevanoke/decode's read_photo_exif_lists (trevanoke/interop's readers of
// every photo container) and trevanoke/interop's facts.

// The photo's EXIF orientation (tag 274, first IFD then Exif IFD): rounded and clamped to
// 0..65535, 1 when it cannot be read.
uint16_t read_exif_orientation_for_recipe(const std::filesystem::path& path);

// ---- Photo facts ----

// "YYYY:MM:DD HH:MM:SS" by byte positions, as UTC seconds; none when a field does not parse.
std::optional<int64_t> capture_time_from_text(std::string_view text);
// "1/250s", "2.5s"; empty for a time at or below 0.
std::string shutter_text(double exposure_time);

// The camera's name as shown: the model alone when it begins with the maker's first word
// ("Canon EOS 30D", "NIKON D750"), else maker and model.
std::string joined_camera(std::string_view make, std::string_view model);

// The facts a folder's scan lists of a photo, read from its metadata (core::open_photo_metadata):
// a raw that records no as-shot white balance is also measured as its opening measures it
// (core::measure_listed_white_balance), once the image budget has room for its development.
PhotoFacts read_photo_facts(const RawEngine& engine, const std::filesystem::path& path,
                            bool is_raw);

// ---- Recipes ----

std::string rewrap_engine_error(const core::Error& error);
std::string engine_setting_error(core::Adjustment code, float value, const core::Error& error);
std::expected<void, std::string> set_adjustment_if_finite(const core::OpenedPhoto& photo,
                                                          trevanoke::model::Recipe& recipe,
                                                          core::Adjustment code, float value);
std::expected<trevanoke::model::Recipe, std::string> roundtrip_saved_recipe(
    const trevanoke::model::Recipe& recipe);
// The recipe with the Camera Raw settings of the photo's XMP applied (its sidecar or embedded
// packet, as load_photo_xmp offers them, a DNG's where the engine's DNG setting keeps its marks:
// photo_xmp); none without a packet, without develop settings or when the engine refuses them.
// Failures are silent: the recipe then carries no XMP settings. With a decoded photo, settings
// the XMP gives as Auto are measured on it.
std::optional<trevanoke::model::Recipe> apply_photo_xmp(
    const RawEngine& engine, const core::OpenedPhoto& photo, const trevanoke::model::Recipe& recipe,
    const core::DecodedPhoto* decoded = nullptr);
// Whether the photo's XMP asks for settings measured on the photo (Auto tone or Auto white
// balance), which only a render of the photo shows.
bool photo_xmp_asks_for_auto(const RawEngine& engine, const std::filesystem::path& path,
                             bool is_raw);
// The photo's XMP packets as every render, export and develop write of the engine reads them: a
// DNG's where the DNG setting of the engine's data folder keeps its marks (or, inside a write of
// the photo, where the write keeps them: metadata::reading_dng_mode).
metadata::LoadedXmp photo_xmp(const RawEngine& engine, const std::filesystem::path& path,
                              bool is_raw);
// The starting recipe, the XMP settings, then every slider row, the colour bands and the crop.
// The renders pass the photo they decoded, so that the XMP's Auto settings are measured; the
// callers that decode nothing (the metadata writer, the export checks) leave Auto settings to
// the settings reader's rules. A slider row whose value the XMP's Auto setting measured is not
// laid over the measurement while the slider still holds what the photo's XMP state gave for
// it (the stored value, or the as-shot balance): the photo shows its Auto look until the user
// moves that slider.
// The Auto settings of a photo's XMP as measured on one decoded photo, kept beside it: the packet
// and the recipe they were applied to, and the recipe the measurement gave. A render whose
// packet and starting recipe are the same takes the measured recipe instead of measuring again.
struct XmpMeasurement {
  std::mutex mutex;
  std::string packet;
  trevanoke::model::Recipe base;
  std::optional<trevanoke::model::Recipe> measured;
};
std::expected<trevanoke::model::Recipe, std::string> build_photo_recipe(
    const RawEngine& engine, const core::OpenedPhoto& photo, const EditSliders& sliders,
    const core::DecodedPhoto* decoded = nullptr, XmpMeasurement* measurement = nullptr);

// ---- Images ----

// 8-bit RGB, three bytes a pixel, rows top to bottom without padding.
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bytes;
};

inline constexpr int kPreviewQuality = 88;
inline constexpr int kThumbnailQuality = 82;
inline constexpr std::string_view kInvalidRgba = "invalid RGBA buffer dimensions";

std::expected<RgbImage, std::string> rgba_to_rgb(uint32_t width, uint32_t height,
                                                 const std::vector<uint8_t>& rgba);
std::expected<JpegBytes, std::string> encode_rgb_jpeg(const RgbImage& image, int quality,
                                                      std::size_t reserve);
std::expected<JpegBytes, std::string> encode_preview_jpeg(uint32_t width, uint32_t height,
                                                          const std::vector<uint8_t>& rgba,
                                                          int quality);

// The scaling rule: with L > 0 below the long side, round(w·L/max) × round(h·L/max), each at
// least 1, by a triangle filter; otherwise unchanged.
RgbImage scale_to_long_edge(const RgbImage& image, uint32_t long_edge);
// The image resized to W × H by the same triangle filter (an empty size leaves it as it is).
RgbImage scale_rgb_image(const RgbImage& image, uint32_t width, uint32_t height);
// The EXIF orientation's transform (2 to 8); other values leave the image as it is.
RgbImage apply_exif_orientation(const RgbImage& image, uint32_t orientation);
// The EXIF orientation of a raw flip code (1→2, 2→4, 3→3, 4→5, 5→8, 6→6, 7→7, else 1).
uint32_t exif_orientation_of_raw_code(uint32_t code);
// The orientation to apply to an embedded preview: its own EXIF Orientation 2..8, else the raw
// code's, except that a quarter-turn code with a preview already of the turned shape gives 1.
uint32_t jpeg_exif_orientation(std::span<const uint8_t> jpeg, uint32_t preview_width,
                               uint32_t preview_height, uint32_t raw_width, uint32_t raw_height,
                               uint32_t raw_code);

// The memory scale_to_long_edge and apply_exif_orientation hold for an image of width × height
// brought to the long edge.
uint64_t scaling_bytes(uint64_t width, uint64_t height, uint32_t long_edge);

// What the engine's decode of a photo for a picture at the long edge holds at its height, from
// the size its file declares (a raw's sensor, from its metadata; a rendered file's image, from
// its header, decoded reduced to the long edge): the file's bytes as its decode reads them, the
// decoded samples and the working image. `kept` is the part the decoded photo itself holds
// afterwards (its working image). With `full`, a raw's full-size decode; else its quick one.
// None when the file's header cannot be read; nothing at all (zero bytes) for a raw whose opening
// refuses it from its head. With an `area` of a raw's image (core::frame_area), the decode of
// the part of its sensor that holds it (decode::developed_area), where the decode narrows to one.
struct EngineDecodeCost {
  uint64_t bytes = 0;
  uint64_t kept = 0;
  uint32_t width = 0, height = 0;
};
std::optional<EngineDecodeCost> engine_decode_cost(
    const std::filesystem::path& path, bool is_raw, uint32_t long_edge, bool full = false,
    const std::optional<trevanoke::raw::Rect>& area = std::nullopt);

// What an export holds at its height: the decode (`decode`, at full size or reduced), and the
// render of the output (the photo's full size, or brought to the long edge) with its 8-bit rows,
// about two working images of it.
uint64_t export_work_bytes(const EngineDecodeCost& decode, uint32_t long_edge);

// What a render of a decoded photo at a long edge holds beside the decode: the render's own
// planes at the output's size, its 8-bit copy and the encoder's.
uint64_t view_render_bytes(uint32_t long_edge);

// The room of a picture of `bytes` made from a decode of the photo (thumbnails, previews,
// covers, analysis images, a raw's full decode for the loupe). A photo is weighed alike at every
// size: work that needs more than the whole budget at the scale asked (a raw's samples decoded
// whole, as a DNG's one compressed strip is; a HEIC or AVIF, which libheif and libavif decode
// at their full size whatever the size asked; an image that large asked for) cannot be made
// smaller, so it runs alone when the machine's free memory holds it, as its export does, and is
// refused with the memory it needs otherwise.
MemoryBudget::Reserved reserve_picture_work(uint64_t bytes, MemoryBudget::Priority priority,
                                            const trevanoke::base::CancelFlag* cancel = nullptr);

// The fast paths: a raw file's embedded preview, a rendered file decoded directly; each scaled
// and turned upright, within the image budget (image_work_budget). None when the path does not
// apply.
std::optional<RgbImage> embedded_preview_image(const std::filesystem::path& path,
                                               uint32_t long_edge);
std::optional<RgbImage> rendered_fast_image(const std::filesystem::path& path, uint32_t long_edge);

// The inputs of an engine-rendered thumbnail's recipe, for the name of its kept file: the edit's
// sliders (none: the photo's starting recipe), the photo's XMP packets and the engine's raw-default
// rules, so that a changed edit, XMP or default makes a new thumbnail.
std::string engine_thumbnail_recipe_key(const RawEngine& engine, const std::filesystem::path& path,
                                        bool is_raw, const EditSliders* sliders);
// The thumbnail: for an unedited photo whose XMP asks for no Auto setting the embedded preview
// or a direct decode, else the engine's render; both kept in `files` when given.
std::expected<JpegBytes, ImageError> render_thumbnail_image(const RawEngine& engine,
                                                            const std::filesystem::path& path,
                                                            const EditSliders& sliders, bool is_raw,
                                                            bool edited, uint32_t long_edge,
                                                            const ThumbnailFiles* files = nullptr);
// The long edges the AI jobs ask their analysis images at. The cull analyses at 480 pixels, as
// the analysis image's rule says; the cull job's own description names 1024, which is not
// followed (the crop job's size).
inline constexpr uint32_t kCullAnalysisLongEdge = 480;
inline constexpr uint32_t kCropAnalysisLongEdge = 1024;

// The image the AI jobs analyse: the fast path first, else the engine's render of the starting
// recipe; edits are never applied.
std::expected<RgbImage, std::string> render_analysis_image(const RawEngine& engine,
                                                           const std::filesystem::path& path,
                                                           bool is_raw, uint32_t long_edge);

// The neutral analysis render (PhotoEngine::render_neutral_analysis_image): the camera-default
// recipe chosen with no profile list (the user's raw defaults and the photo's profiles play no
// part) with the as-shot white balance, colour noise reduction and sharpening 0 and the
// lens-profile correction off, validated; the photo opened and developed (without highlight
// recovery) under one of two process-wide permits and with its room in the image budget (a
// rendered file decoded at the long edge), then rendered at the long edge.
std::expected<NeutralAnalysisImage, std::string> render_neutral_analysis_image(
    const RawEngine& engine, const std::filesystem::path& path, uint32_t long_edge,
    const trevanoke::base::CancelFlag* cancel);

// The process-wide limit of two full developments for analysis: a counting permit that waits
// while both are out.
class AnalysisDevelopPermit {
 public:
  static constexpr int kLimit = 2;
  AnalysisDevelopPermit();
  ~AnalysisDevelopPermit();
  AnalysisDevelopPermit(const AnalysisDevelopPermit&) = delete;
  AnalysisDevelopPermit& operator=(const AnalysisDevelopPermit&) = delete;
  // The permits out now, for tests.
  static int held();
};

// ---- Previews and the decoded-photo cache ----

// The decoded photos of the latest previews, so that the next preview of a photo (a slider
// moved, the loupe back on it) renders without decoding it again. Each decode keeps the
// reservation of the image budget its pixels took, so the cache holds what the budget allows:
// when a request waits for room, the least recently used decodes go (MemoryBudget::Keeper).
class DecodedPhotoCache final : public MemoryBudget::Keeper {
 public:
  static constexpr std::size_t kLimit = 4;
  struct Pair {
    std::shared_ptr<const core::OpenedPhoto> opened;
    std::shared_ptr<const core::DecodedPhoto> decoded;
    // The budget's reservation of what the decode holds, given back when the last copy of the
    // pair goes (the cache's and every render's).
    std::shared_ptr<const MemoryBudget::Reservation> memory;
    // The XMP's Auto measurement on this decode.
    std::shared_ptr<XmpMeasurement> measurement = std::make_shared<XmpMeasurement>();
    // The render photo of `decoded`, made once with the pair: the preview workspaces know a photo
    // by its identity, so every preview of this decode reuses its sampling and measurements.
    // None when the decode has no pixels (its renders then report why).
    std::shared_ptr<const trevanoke::engine::RenderPhoto> render_photo;

    Pair() = default;
    Pair(std::shared_ptr<const core::OpenedPhoto> opened,
         std::shared_ptr<const core::DecodedPhoto> decoded,
         std::shared_ptr<XmpMeasurement> measurement = std::make_shared<XmpMeasurement>());
  };
  // A large entry serves every request; a small one only small ones; a rendered photo's decode
  // reduced to a long side only requests up to that long edge. A hit moves to the front.
  std::optional<Pair> lookup(const std::string& path, bool large, uint32_t long_edge = 0);
  // `long_side`: the decode's long side when it is a rendered photo's reduced one, else 0.
  void insert(const std::string& path, bool large, Pair pair, uint32_t long_side = 0);
  void clear();
  // Drops every entry of the file, large and small.
  void evict(const std::filesystem::path& path);
  std::size_t size() const;
  // Empties the cache when the folder generation moved since its entries were made.
  void follow_generation(uint64_t generation);

  // The reservations of the kept decodes, and the least recently used of them let go
  // (MemoryBudget::Keeper).
  uint64_t kept_bytes() const override;
  bool let_go(uint64_t bytes) override;

  DecodedPhotoCache();
  DecodedPhotoCache(const DecodedPhotoCache&) = delete;
  DecodedPhotoCache& operator=(const DecodedPhotoCache&) = delete;
  // Stops the background decodes and waits for them.
  ~DecodedPhotoCache();
  // Makes the photo's full-size decode on a thread of its own (one at a time for a path), once
  // the image budget has room for it, and keeps it as the photo's large entry with `quick`'s
  // Auto measurement, so that its previews show the same develop; nothing is kept when the
  // folder changed meanwhile or it fails (the next large request tries again).
  void develop_full_in_background(const std::filesystem::path& path, const Pair& quick);
  // Waits for the background decodes started so far.
  void wait_for_background();

 private:
  struct Entry {
    std::filesystem::path path;
    bool large = false;
    uint32_t long_side = 0;
    Pair pair;
  };
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  uint64_t generation_ = 0;
  std::vector<std::filesystem::path> developing_;
  trevanoke::base::CancelFlag stop_;
  // Last, so that the background decodes end before the entries they fill go.
  std::mutex background_mutex_;
  std::vector<std::future<void>> background_;
};

inline constexpr uint32_t kLargePreview = 2400;

// The render workspaces of previews, kept between requests instead of one built and dropped per
// render: the stage caches, pyramid and measurement copies of the photo on screen then serve its
// next render, each stage reused while its fingerprint says its input is unchanged. A workspace
// is lent to one render at a time, the one that last rendered the same photo first; at most
// kLimit idle ones are kept (as many as previews render at once: a photo paged away from keeps
// its caches while it is the previous one). Their caches hold photos weakly: a photo the
// decoded-photo cache drops takes its entries with it at the next render.
// An idle workspace keeps the reservation of the image budget that its render took (its caches
// hold what the render made), and goes when a request waits for that room
// (MemoryBudget::Keeper).
class PreviewWorkspaces final : public MemoryBudget::Keeper {
 public:
  static constexpr std::size_t kLimit = 2;
  using Workspace = std::unique_ptr<core::RenderWorkspace>;
  PreviewWorkspaces();
  ~PreviewWorkspaces();
  PreviewWorkspaces(const PreviewWorkspaces&) = delete;
  PreviewWorkspaces& operator=(const PreviewWorkspaces&) = delete;
  // The idle workspace that last rendered `key`, else a new one. The room it kept goes back:
  // the render that takes it holds its own.
  Workspace take(const core::EngineContext& context, const std::string& key);
  void give_back(const std::string& key, Workspace workspace, MemoryBudget::Reservation memory);
  std::size_t idle() const;
  // The reservations of the idle workspaces, and the least recently used of them let go.
  uint64_t kept_bytes() const override;
  bool let_go(uint64_t bytes) override;
  // The 8-bit RGB buffer of the last preview encoded, for the next one of that many bytes to be
  // converted into (empty for another size, the kept one then let go); and the buffer given back
  // once its preview is encoded.
  std::vector<uint8_t> take_rgb(std::size_t bytes);
  void keep_rgb(std::vector<uint8_t> bytes);

 private:
  struct Idle {
    std::string key;
    Workspace workspace;
    MemoryBudget::Reservation memory;
  };
  mutable std::mutex mutex_;
  std::deque<Idle> idle_;  // most recently used first
  std::vector<uint8_t> rgb_;
};

// The finished JPEGs of the latest previews: a request identical to one already answered (the
// same file in the same folder opening, the same edit revision and sliders, size and before
// state) gets its bytes without a render. Any change of the edit is another key, so a changed
// recipe never gets an earlier picture. At most kLimit are kept, the least recently used going.
class PreviewJpegs {
 public:
  static constexpr std::size_t kLimit = 8;
  struct Key {
    std::string path;
    uint64_t generation = 0;
    uint64_t rev = 0;
    EditSliders sliders;  // default for a before preview, which shows no edit
    uint32_t long_edge = 0;
    bool before = false;
    friend bool operator==(const Key&, const Key&) = default;
  };
  std::optional<JpegBytes> find(const Key& key);
  void store(Key key, JpegBytes jpeg);
  // Drops every preview of the file (it changed on disk).
  void evict(const std::filesystem::path& path);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<Key, std::shared_ptr<const JpegBytes>>> entries_;  // most recent first
};

// With `stand_in`, it is told whether the picture is a large preview's stand-in from the quick
// decode (the full decode's picture follows in later requests).
std::expected<JpegBytes, ImageError> render_preview_image(
    const RawEngine& engine, DecodedPhotoCache& cache, PathLocks& locks,
    const std::atomic<uint64_t>& folder_generation, uint64_t generation,
    const std::filesystem::path& path, const EditSliders& sliders, uint32_t long_edge, bool before,
    const trevanoke::base::CancelFlag* cancel = nullptr, PreviewWorkspaces* workspaces = nullptr,
    bool* stand_in = nullptr);

// ---- Exports ----

// What the export writer is handed for one photo (every member borrowed for the call).
struct ExportedPhotoRequest {
  const trevanoke::model::Recipe& recipe;
  const core::DecodedPhoto& decoded;
  // The opened photo, whose camera data (profile library, fitted camera look) the writer reads.
  const core::OpenedPhoto& opened;
  const std::filesystem::path& source;
  const core::AiDenoiseCheck& ai_denoise;
  const core::ExportSettings& settings;
  const std::filesystem::path& destination;
  const core::EngineContext& context;
  const core::ExportGpu& gpu;
  // The watermark of this export and where its fonts and pictures come from; the bridge's
  // exports carry none. The notes of a watermark left out go to `notes` when it is given.
  std::optional<trevanoke::exports::WatermarkSettings> watermark = std::nullopt;
  trevanoke::exports::WatermarkContext watermark_context = {};
  std::vector<std::string>* notes = nullptr;
};

// The steps of an export that belong to other parts of the system, one seam each. The defaults:
// the facade's full-quality transient decode, the facade's Upright resolution and the export
// writer (write_export_file).
struct ExportServices {
  std::function<core::Result<std::shared_ptr<const core::DecodedPhoto>>(const core::OpenedPhoto&)>
      decode_photo;
  std::function<void(trevanoke::model::Recipe&, const core::DecodedPhoto&)> resolve_upright;
  std::function<core::Status(const ExportedPhotoRequest&)> write_exported_photo;
};
const ExportServices& default_export_services();

// The export writer: checks, metadata selection, the export render, EXIF and XMP, then the file
// written beside the destination and moved onto it (an existing destination is refused).
core::Status write_export_file(const ExportedPhotoRequest& request);

// Opens the source, builds its recipe from the sliders, builds and checks the options, the
// destination's file type, the destination, AI Denoise and the settings, all before anything is
// decoded; then decodes at full quality, rebuilds the recipe on the decoded photo (so that the
// XMP's Auto settings are measured, as the previews show them), brings its Upright up to date and
// hands it to the writer. Errors: "open {}: {}", the recipe's own error, "export {}: {}".
// The long edge applies only with resize on and a length above 0; quality is held to 50..100.
std::expected<void, std::string> export_photo_with_engine(
    const RawEngine& engine, const std::filesystem::path& source, const EditSliders& sliders,
    const std::filesystem::path& dest, bool resize, uint32_t long_edge, uint8_t quality,
    const ExportServices& services = default_export_services());

// An export after its first step: opened, checked against the destination as it stood, decoded
// and with its recipe measured on the decode; what the writer is handed but the destination.
struct PreparedPhotoExport {
  std::string what;  // "export" or "export 16-bit TIFF", for the errors
  std::filesystem::path source;
  std::shared_ptr<const core::OpenedPhoto> opened;
  trevanoke::model::Recipe recipe;  // built from the sliders, as the settings were checked
  core::ExportSettings settings;
  core::AiDenoiseCheck ai_denoise;
  std::shared_ptr<const core::DecodedPhoto> decoded;
  trevanoke::model::Recipe written;  // measured on the decode, with its Upright brought up to date
  // The image budget's room of the decode and the export's render, held until it is written.
  std::shared_ptr<const MemoryBudget::Reservation> memory;
};
// export_photo_with_engine in two steps, for a job that decodes the next photo while the current
// one is written: everything up to the writer, then (the destination's checks made again, for a
// destination that may have been chosen since) the writer. The errors are those of
// export_photo_with_engine.
std::expected<PreparedPhotoExport, std::string> prepare_photo_export(
    const RawEngine& engine, const std::filesystem::path& source, const EditSliders& sliders,
    const std::filesystem::path& dest, bool resize, uint32_t long_edge, uint8_t quality,
    const ExportServices& services = default_export_services());
std::expected<void, std::string> write_prepared_export(
    const RawEngine& engine, const PreparedPhotoExport& prepared, const std::filesystem::path& dest,
    const ExportServices& services = default_export_services());
// The external editor's copy: full size, quality 92, the given colour space (an OutputSpace
// code), the custom metadata selection without develop settings; "export 16-bit TIFF {}: {}".
std::expected<void, std::string> export_editor_tiff(
    const RawEngine& engine, const std::filesystem::path& source, const EditSliders& sliders,
    const std::filesystem::path& dest, uint8_t color_space,
    const ExportServices& services = default_export_services());

// ---- The PhotoEngine of the application ----

std::shared_ptr<const PhotoEngine> make_photo_engine(RawEngine engine);
// export_photo_with_engine as the application's PhotoExporter (resize on when the long edge is
// above 0).
std::shared_ptr<const PhotoExporter> make_photo_exporter(RawEngine engine);

}  // namespace pelquora::app::raw_engine

// The interfaces through which the application reaches subsystems built above or beside its
// core (the engine bridge, the AI profiles, the system opener, the vision engine, the photo
// library, the image protocol and the external-edit watch), the Services record that start-up
// builds from them and every command is given, and the factory that start-up asks for them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/image_protocol.h"
#include "app/payloads.h"
#include "trevanoke/base/cancel.h"
#include "trevanoke/faces/face_model.h"

namespace pelquora::app {

struct AppState;
class EventSink;

namespace library {
// The photo library's database (app/library); the core only holds it for the library.
class Library;
}  // namespace library

namespace metadata {
// The engine readers of the photo metadata code (app/metadata); the core only holds it.
class MetadataEngine;
}  // namespace metadata

// The facts of one photo as the engine reads them; what cannot be read keeps its default.
struct PhotoFacts {
  CaptureFacts capture;
  uint32_t width = 0;
  uint32_t height = 0;
  float as_shot_temperature = 0;
  float as_shot_tint = 0;
  bool opened_as_rendered = false;
  // The note of a raw photo's starting develop settings (core::DefaultRecipe::note): how its
  // white balance was chosen when the file records none, or the first note of its camera's
  // defaults; none when they have nothing to say.
  std::optional<std::string> start_note;
};

// A photo's state as its XMP stores it.
struct XmpPhotoState {
  EditSliders edits;
  std::string label;
  int32_t rating = 0;
  int32_t flag = 0;
  bool edited = false;
  // The settings used change the render beyond the sliders (a camera profile, lens corrections,
  // spot removal, ...): the photo stays edited whatever its sliders.
  bool renders_beyond_sliders = false;
  // The settings used set an explicit raw white balance temperature.
  bool custom_white_balance = false;
  bool xmp_synced = false;
  // The files this state was read from, as they were when read.
  XmpStamps stamps;
  // Why the photo's XMP could not be read (its marks and edits are then the defaults, and no
  // write replaces it); when it was read, the spots, red eyes and masks of its edit that the
  // render leaves out, with their reasons ("Spot 2: No source"); else empty.
  std::string xmp_error;
};

using JpegBytes = std::vector<uint8_t>;
// 8-bit RGB, three bytes a pixel, rows top to bottom without padding.
using AnalysisImage = trevanoke::faces::RgbImage;

// A raw photo rendered with the neutral recipe, with what its opened metadata says.
struct NeutralAnalysisImage {
  AnalysisImage image;
  std::string make;
  std::string model;
  // The engine develops the photo with neutral white-balance gains (a monochrome sensor).
  bool white_balance_fixed = false;
};

// Why a picture of a photo could not be made: the file's fault (a damaged file, a kind of file
// the engine does not decode, a file that is gone) or the application's own. The image protocol
// answers them 422, 415, 404 and 500, with the message as the reason the page shows.
struct ImageError {
  // kNoMemory: the memory budget gave the work no room (it needs more than the whole budget, or
  // its wait ended on a cancel or the application's stop).
  enum class Kind : uint8_t {
    kApplication,
    kUnsupportedFile,
    kDamagedFile,
    kMissingFile,
    kNoMemory
  };
  Kind kind = Kind::kApplication;
  std::string message;

  ImageError() = default;
  // A plain text is the application's failure.
  ImageError(std::string text) : message(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  ImageError(const char* text) : message(text) {}             // NOLINT(google-explicit-constructor)
  ImageError(Kind k, std::string text) : kind(k), message(std::move(text)) {}
  bool file_fault() const { return kind != Kind::kApplication && kind != Kind::kNoMemory; }
  friend bool operator==(const ImageError& e, std::string_view text) { return e.message == text; }
  friend std::ostream& operator<<(std::ostream& out, const ImageError& e) {
    return out << e.message;
  }
};

// The engine bridge as the photo library uses it: photo facts, the XMP state and the renderers.
class PhotoEngine {
 public:
  virtual ~PhotoEngine() = default;
  virtual PhotoFacts read_photo_facts(AppState& state, const std::filesystem::path& path,
                                      bool is_raw) const = 0;
  virtual XmpPhotoState read_xmp_photo_state(const std::filesystem::path& path, bool as_shot_known,
                                             float as_shot_temperature,
                                             float as_shot_tint) const = 0;
  // A JPEG at the long edge, or why there is none (its text shown as it is).
  virtual std::expected<JpegBytes, ImageError> render_thumbnail_image(AppState& state,
                                                                      const PhotoEntry& photo,
                                                                      uint32_t long_edge) const = 0;
  // `generation` is the folder generation read before the render permit. A render whose flag
  // is set (a newer request for the same view arrived) stops with "Render superseded".
  virtual std::expected<JpegBytes, ImageError> render_preview_image(
      AppState& state, uint64_t generation, const PhotoEntry& photo, uint32_t long_edge,
      bool before, const trevanoke::base::CancelFlag* cancel) const = 0;
  // The 8-bit RGB image the AI jobs analyse at `long_edge`, the photo's file without its edits
  // (a raw file's embedded preview, a rendered file decoded directly, else the engine's render);
  // or why there is none. Without an engine there is none.
  virtual std::expected<AnalysisImage, std::string> render_analysis_image(
      const PhotoEntry& photo, uint32_t long_edge) const {
    (void)photo;
    (void)long_edge;
    return std::unexpected(std::string("no photo engine is running"));
  }
  // The neutral analysis render of a raw photo the AI auto-adjust and training analyse: the photo
  // developed with its camera defaults and as-shot white balance, without colour noise reduction,
  // sharpening or lens-profile correction, no longer than `long_edge`; at most two such
  // developments run at a time in the process. Errors: "cancelled", "could not open RAW {}: {}",
  // "invalid neutral recipe for {}: {}", "could not decode sensor of {}: {}", "could not render
  // neutral preview of {}: {}". Without an engine there is none.
  virtual std::expected<NeutralAnalysisImage, std::string> render_neutral_analysis_image(
      const std::filesystem::path& path, uint32_t long_edge,
      const trevanoke::base::CancelFlag* cancel) const {
    (void)path;
    (void)long_edge;
    (void)cancel;
    return std::unexpected(std::string("no photo engine is running"));
  }
  // Drops the decoded copies of a file that changed on disk, so the next render decodes it again.
  virtual void evict_decoded_photo(const std::filesystem::path& path) const { (void)path; }
  // Removes from a shoot folder being opened what the metadata saves of a process cut off (a
  // crash, a kill) left in it; what a save still at work holds stays.
  virtual void remove_abandoned_saves(const std::filesystem::path& folder) const { (void)folder; }
};

// The AI culling and profile subsystem as the photo library uses it.
class AiServices {
 public:
  virtual ~AiServices() = default;
  // The cull summary rebuilt from the photos' own cull results.
  virtual std::optional<CullSummary> rebuild_cull_summary(
      const std::vector<PhotoEntry>& photos) const = 0;
  // Makes the profile the active one; failures are the callee's to swallow.
  virtual void activate_profile(AppState& state, const std::string& profile_id) const = 0;
};

// An export of one photo after its first step (see PhotoExporter::prepare_export).
class PreparedExport {
 public:
  virtual ~PreparedExport() = default;
  // Develops the photo and writes it to `dest`, the destination's checks made for it.
  virtual std::expected<void, std::string> write(const std::filesystem::path& dest) = 0;
};

// The export of one photo through the engine: the photo developed with its edits and written to
// `dest` (a JPEG for a ".jpg" destination); long edge 0 is the full size.
class PhotoExporter {
 public:
  virtual ~PhotoExporter() = default;
  virtual std::expected<void, std::string> export_photo(const std::filesystem::path& source,
                                                        const EditSliders& edits,
                                                        const std::filesystem::path& dest,
                                                        uint32_t long_edge,
                                                        uint8_t quality) const = 0;
  // export_photo in two steps, for a job that decodes the next photo while the current one is
  // developed and written: the photo opened, checked against `dest` as it stands and decoded;
  // then written by the result, to the destination then chosen, with export_photo's errors.
  // This exporter must outlive the result. By default the whole export waits for the second step.
  virtual std::expected<std::unique_ptr<PreparedExport>, std::string> prepare_export(
      const std::filesystem::path& source, const EditSliders& edits,
      const std::filesystem::path& dest, uint32_t long_edge, uint8_t quality) const {
    (void)dest;
    class Deferred final : public PreparedExport {
     public:
      Deferred(const PhotoExporter& exporter, std::filesystem::path source, EditSliders edits,
               uint32_t long_edge, uint8_t quality)
          : exporter_(exporter),
            source_(std::move(source)),
            edits_(std::move(edits)),
            long_edge_(long_edge),
            quality_(quality) {}
      std::expected<void, std::string> write(const std::filesystem::path& to) override {
        return exporter_.export_photo(source_, edits_, to, long_edge_, quality_);
      }

     private:
      const PhotoExporter& exporter_;
      std::filesystem::path source_;
      EditSliders edits_;
      uint32_t long_edge_;
      uint8_t quality_;
    };
    return std::make_unique<Deferred>(*this, source, edits, long_edge, quality);
  }
  // The external editor's copy: a full-size 16-bit TIFF (for a ".tif" destination) in the
  // colour space of the code (0 sRGB, 1 Adobe RGB, 2 ProPhoto RGB), without develop settings.
  virtual std::expected<void, std::string> export_editor_tiff(const std::filesystem::path& source,
                                                              const EditSliders& edits,
                                                              const std::filesystem::path& dest,
                                                              uint8_t color_space) const {
    return std::unexpected(std::string("export is not available in this build"));
  }
};

// The desktop's opener.
class SystemOpener {
 public:
  virtual ~SystemOpener() = default;
  // Opens a folder with the system's default handler.
  virtual std::expected<void, std::string> open_folder(const std::string& folder) const = 0;
};

// The local vision engine (model files, download, model server).
class VisionService {
 public:
  virtual ~VisionService() = default;
  virtual void cancel_download() = 0;
  // Marks the engine as closing and ends the model server process, waiting for it to exit.
  virtual void shutdown() = 0;
  // Stops the model server when no request is in flight and it has been idle for the engine's
  // idle limit (the watch thread asks every 30th pass).
  virtual void stop_if_idle() {}
};

// The answers of the image protocol `pelquora-img`.
class ImageProtocol {
 public:
  virtual ~ImageProtocol() = default;
  // Runs on the blocking pool; answers through the responder exactly once (also later, from
  // another thread).
  virtual void serve(std::shared_ptr<AppState> state, ImageRequest request,
                     ImageResponder responder) = 0;
  // A folder scan installed the shoot of this folder generation in the session.
  virtual void folder_opened(std::shared_ptr<AppState> state, uint64_t generation) {
    (void)state;
    (void)generation;
  }
};

// The body of the thread "pelquora-external-watch"; it lives until the process ends.
class ExternalEditWatch {
 public:
  virtual ~ExternalEditWatch() = default;
  virtual void run(std::shared_ptr<AppState> state, std::shared_ptr<EventSink> events) = 0;
  // A folder scan installed the shoot of this folder generation: its photos' files are watched
  // from now on, so that one another program rewrites is shown anew.
  virtual void watch_shoot(uint64_t generation, const std::vector<PhotoEntry>& photos) {
    (void)generation;
    (void)photos;
  }
  // A request found the photo's file changed: its refresh comes with the next pass, without
  // waiting for the file to settle.
  virtual void file_changed(uint64_t generation, const std::string& photo_id) {
    (void)generation;
    (void)photo_id;
  }
};

// What the subsystems built into the program give the application. Filled once by start-up
// and read-only afterwards; an empty member means the part is not built in (the photo library
// then uses its own defaults for the engine, AI and opener members).
struct Services {
  std::shared_ptr<const PhotoEngine> engine;
  std::shared_ptr<const AiServices> ai;
  std::shared_ptr<const SystemOpener> opener;
  std::shared_ptr<VisionService> vision;
  std::shared_ptr<library::Library> library;
  std::shared_ptr<ImageProtocol> images;
  std::shared_ptr<ExternalEditWatch> external_edit_watch;
  // The metadata writer's and XMP state reader's engine, over the engine context start-up
  // created; the metadata commands use it (the basic one, reading file headers only, without).
  std::shared_ptr<const metadata::MetadataEngine> metadata;
  // The engine's export of one photo (gallery publishing); empty without the engine.
  std::shared_ptr<const PhotoExporter> exporter;
};

// How start-up asks for the services, in this order; the composition of the program implements
// it. The defaults stand for a build without the part.
class ServiceFactory {
 public:
  virtual ~ServiceFactory() = default;
  // Starts the engine facade and the services that need no data (engine, AI, opener, images).
  // It creates the data and cache folders; the failure is its own text.
  virtual std::expected<void, std::string> start_engine(const std::filesystem::path& data_dir,
                                                        const std::filesystem::path& cache_dir,
                                                        Services& services) const;
  virtual void start_vision(const std::filesystem::path& data_dir, Services& services) const;
  // Opens the library database into `services`; gives what the opening has to tell the user
  // (for example a damaged file moved aside).
  virtual std::expected<std::vector<std::string>, std::string> open_library(
      const std::filesystem::path& data_dir, Services& services) const;
};

}  // namespace pelquora::app

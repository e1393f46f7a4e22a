// The engine's export of one photo as the application's PhotoExporter.
#include "app/raw_engine/raw_engine.h"

namespace pelquora::app::raw_engine {

namespace {

// An export opened and decoded, written through the engine it was prepared with.
class Prepared final : public PreparedExport {
 public:
  Prepared(const RawEngine& engine, PreparedPhotoExport prepared)
      : engine_(engine), prepared_(std::move(prepared)) {}
  std::expected<void, std::string> write(const std::filesystem::path& dest) override {
    return write_prepared_export(engine_, prepared_, dest);
  }

 private:
  // Held by reference, so the exporter whose engine this is must outlive the prepared export; the
  // pointer handed to the caller does not keep that exporter alive.
  const RawEngine& engine_;
  PreparedPhotoExport prepared_;
};

class EnginePhotoExporter final : public PhotoExporter {
 public:
  explicit EnginePhotoExporter(RawEngine engine) : engine_(std::move(engine)) {}
  std::expected<void, std::string> export_photo(const std::filesystem::path& source,
                                                const EditSliders& edits,
                                                const std::filesystem::path& dest,
                                                uint32_t long_edge,
                                                uint8_t quality) const override {
    // The edge goes in twice, as a flag and as a number: 2048 passes true and 2048, while 0 passes
    // false and 0, so zero means no long edge was asked for.
    return export_photo_with_engine(engine_, source, edits, dest, long_edge > 0, long_edge,
                                    quality);
  }
  std::expected<std::unique_ptr<PreparedExport>, std::string> prepare_export(
      const std::filesystem::path& source, const EditSliders& edits,
      const std::filesystem::path& dest, uint32_t long_edge, uint8_t quality) const override {
    auto prepared =
        prepare_photo_export(engine_, source, edits, dest, long_edge > 0, long_edge, quality);
    // A failed preparation returns its error text here, so a successful result always holds a
    // non-null object ready for write().
    if (!prepared) return std::unexpected(prepared.error());
    return std::make_unique<Prepared>(engine_, std::move(*prepared));
  }
  std::expected<void, std::string> export_editor_tiff(const std::filesystem::path& source,
                                                      const EditSliders& edits,
                                                      const std::filesystem::path& dest,
                                                      uint8_t color_space) const override {
    // The namespace must be spelled out: inside this method the bare name finds the member, which
    // hides the free function taking the engine.
    return raw_engine::export_editor_tiff(engine_, source, edits, dest, color_space);
  }

 private:
  RawEngine engine_;
};

}  // namespace

// Callers share one exporter through a pointer to const, which is why the export methods are
// const; the engine is moved in and lives as long as the exporter.
std::shared_ptr<const PhotoExporter> make_photo_exporter(RawEngine engine) {
  return std::make_shared<EnginePhotoExporter>(std::move(engine));
}

}  // namespace pelquora::app::raw_engine

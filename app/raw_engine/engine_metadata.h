// The photo metadata code's engine backed by the engine facade: raw headers from the raw layer's
// identification with ranged reads, photos opened through trevanoke/core, and the develop part
// of a whole packet written from the photo's recipe.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "app/metadata/metadata_engine.h"
#include "app/raw_engine/raw_engine.h"

namespace pelquora::app::raw_engine {

class EngineMetadataEngine final : public metadata::MetadataEngine {
 public:
  // Over an engine already started (start-up's, shared with the photo engine).
  explicit EngineMetadataEngine(RawEngine engine);

  std::optional<metadata::RawHeaderFacts> read_raw_header(
      const std::filesystem::path& path) const override;
  std::expected<metadata::OpenedPhotoFacts, std::string> open_photo(
      const std::filesystem::path& path) const override;
  std::expected<trevanoke::interop::XmpDevelopParts, std::string> develop_parts(
      const std::filesystem::path& path, const metadata::OpenedPhotoFacts& photo,
      const EditSliders& sliders, bool incremental_white_balance, const metadata::ShownFrame& frame,
      const trevanoke::interop::XmpPacketFields& fields) const override;

 private:
  RawEngine engine_;
};

// The develop part of a whole packet for a recipe: the Camera Raw pairs of the packet writer's
// packet_develop_settings (so the fields' crop override applies), the look and the four tone
// curves. `frame` gives the quarter turns the settings are written under; the full size is the
// photo's, exchanged when incremental_white_balance is set and the turns are odd. A fitted camera
// profile is written as trevanoke:FittedProfile; with `opened`, an Adobe lens-profile choice
// records the imported profile it resolves to among the photo's candidates (without, the
// recipe's own identity).
trevanoke::interop::XmpDevelopParts develop_parts_of_recipe(
    const trevanoke::model::Recipe& recipe, const metadata::OpenedPhotoFacts& photo,
    bool incremental_white_balance, const metadata::ShownFrame& frame,
    const trevanoke::interop::XmpPacketFields& fields,
    const trevanoke::core::OpenedPhoto* opened = nullptr);

}  // namespace pelquora::app::raw_engine

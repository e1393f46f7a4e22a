/*
 * Answers the metadata code's questions about a photo from the raw engine, and turns a recipe into
 * the develop part of an XMP packet. Each query opens the photo again by its path; the engine
 * handed over at construction is the one thing kept between calls. For a packet, the opened photo
 * and the sliders give a recipe, and a round-tripped copy of it is split into settings, look,
 * point colours and tone curves. That split is a free function because the export writer also
 * calls it, with a recipe it already holds. Start-up builds the metadata engine, the exporter and
 * the photo engine from one engine.
 */
#include "app/raw_engine/engine_metadata.h"

#include <cmath>
#include <tuple>
#include <utility>

#include "app/raw_engine/engine_service.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/interop/crs_writer.h"
#include "trevanoke/interop/fitted_profile.h"
#include "trevanoke/interop/look_source.h"
#include "trevanoke/lens/lcp_store.h"
#include "trevanoke/model/param_helpers.h"

namespace pelquora::app::raw_engine {

namespace fs = std::filesystem;
namespace interop = trevanoke::interop;
using trevanoke::model::Recipe;

namespace {

interop::CurvePoints curve_points(const trevanoke::model::Curve& curve) {
  interop::CurvePoints out;
  out.reserve(curve.points.size());
  for (const auto& p : curve.points) out.emplace_back(p.x, p.y);
  return out;
}

// The EXIF code the settings writer reads as this many clockwise quarter turns.
uint32_t exif_code_of_turns(uint8_t turns) {
  // Only the low two bits count, so 5 turns read as 1 and give code 6, and 4 turns read as 0 and
  // give 1. The mirrored EXIF codes never come out of here.
  switch (turns & 3) {
    case 1:
      return 6;
    case 2:
      return 3;
    case 3:
      return 8;
    default:
      return 1;
  }
}

// The look the recipe's profile carries: its name, UUID and amount, and when the look came from
// an XMP text, its source (flags, parameters and curves; its tables go with the settings).
std::optional<interop::XmpLook> look_of(const Recipe& recipe) {
  if (!recipe.profile || !recipe.profile->enhanced) return std::nullopt;
  const auto& enhanced = *recipe.profile->enhanced;
  interop::XmpLook look;
  look.name = recipe.profile->name;
  look.uuid = enhanced.uuid;
  look.supports_amount = enhanced.amount.has_value();
  float amount = 1.0f;
  // Held to hundredths so that "%g" gives a short text: 0.756 becomes 0.76 and is written "0.76",
  // a full amount is written "1". A profile without an amount keeps 1 whatever the recipe's
  // profile_amount says.
  if (look.supports_amount) amount = std::round(recipe.profile_amount * 100.0f) / 100.0f;
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(amount));
  look.amount = text;
  look.monochrome = recipe.effects.monochrome || enhanced.monochrome;
  // A look with no cached source still goes out with its name, UUID and amount; `source` then
  // stays unset.
  if (const auto source = interop::look_source_cache(recipe.profile)) {
    look.source = interop::XmpLook::Source{source->flags, source->parameters, source->curves};
  }
  return look;
}

// The encoded tables of a look that is not Adobe's, written among the settings so that the look
// reads back from the packet alone.
std::vector<interop::CrsPair> look_tables_of(const Recipe& recipe) {
  std::vector<interop::CrsPair> out;
  // Reads the same cache entry as look_of, which takes the flags, parameters and curves but not
  // the tables. An empty result is normal and adds no settings.
  if (const auto source = interop::look_source_cache(recipe.profile)) {
    for (const auto& [key, value] : source->tables) out.push_back({key, value});
  }
  return out;
}

}  // namespace

interop::XmpDevelopParts develop_parts_of_recipe(const Recipe& recipe,
                                                 const metadata::OpenedPhotoFacts& photo,
                                                 bool incremental_white_balance,
                                                 const metadata::ShownFrame& frame,
                                                 const interop::XmpPacketFields& fields,
                                                 const core::OpenedPhoto* opened) {
  interop::CrsWritePhoto write;
  write.encode_fitted_profile = [](const trevanoke::model::CameraProfile& profile) {
    return std::optional<std::string>(interop::encode_fitted_profile(profile));
  };
  if (opened != nullptr && opened->lens_profile_candidates) {
    // Both captures are initialised here, so the callback does not go through `opened` when the
    // settings writer calls it. Without candidates the callback stays unset.
    write.stored_lens_profile =
        [candidates = opened->lens_profile_candidates,
         facts = core::model_facts_of(*opened)](const trevanoke::model::LensProfileChoice& choice) {
          return trevanoke::lens::stored_lens_profile_to_write(choice, *candidates, facts);
        };
  }
  write.orientation = exif_code_of_turns(frame.quarter_turns);
  uint32_t width = photo.width, height = photo.height;
  // A rendered photo opens upright; the settings writer works on the stored frame.
  if (incremental_white_balance && (frame.quarter_turns & 1)) std::swap(width, height);
  // Both sizes are the whole frame; a crop override comes in through `fields` instead. With
  // incremental_white_balance, an upright 4000 by 6000 photo at one turn is given as 6000 by 4000,
  // and at two turns unchanged.
  write.full_size = {width, height};
  write.crop_size = {width, height};
  interop::XmpDevelopParts parts;
  for (interop::CrsPair& pair : interop::packet_develop_settings(recipe, write, fields)) {
    if (pair.key == "AlreadyApplied") continue;  // the packet writer writes its own
    parts.settings.push_back(std::move(pair));
  }
  parts.look = look_of(recipe);
  parts.look_settings = look_tables_of(recipe);
  std::tie(parts.point_colors, parts.color_variance) =
      trevanoke::model::write_crs_point_colors(recipe.point_colors);
  // Position tells the curves apart: the recipe's main curve first, then channels 0, 1 and 2.
  parts.tone_curves = {curve_points(recipe.curve), curve_points(recipe.effects.channels[0]),
                       curve_points(recipe.effects.channels[1]),
                       curve_points(recipe.effects.channels[2])};
  return parts;
}

EngineMetadataEngine::EngineMetadataEngine(RawEngine engine) : engine_(std::move(engine)) {}

std::optional<metadata::RawHeaderFacts> EngineMetadataEngine::read_raw_header(
    const fs::path& path) const {
  auto raw = trevanoke::decode::open_partial_raw(path);
  // A file the raw layer cannot open is left to the base class's reader, so failure here is not
  // yet an empty answer.
  if (!raw) return MetadataEngine::read_raw_header(path);
  const trevanoke::raw::RawInfo& info = raw->info;
  metadata::RawHeaderFacts facts;
  // Each side falls back on its own: a visible width of 0 takes the sensor's width even where the
  // visible height is known.
  facts.width = info.visible_width ? info.visible_width : info.sensor_width;
  facts.height = info.visible_height ? info.visible_height : info.sensor_height;
  facts.orientation = info.flip;
  // Checked after the fallback, so facts returned from this function's own reading never have a
  // zero side.
  if (facts.width == 0 || facts.height == 0) return MetadataEngine::read_raw_header(path);
  return facts;
}

// The writer reads facts and settings alone: a rendered photo's pixels are not decoded (nor taken
// back to scene light) for them.
std::expected<metadata::OpenedPhotoFacts, std::string> EngineMetadataEngine::open_photo(
    const fs::path& path) const {
  auto opened = core::open_photo_for_settings(engine_.context, path);
  if (!opened) return std::unexpected(rewrap_engine_error(opened.error()));
  const core::OpenedPhoto& photo = **opened;
  metadata::OpenedPhotoFacts facts;
  facts.width = photo.summary.width;
  facts.height = photo.summary.height;
  facts.not_raw = photo.is_rendered();
  facts.lens = photo.summary.lens;
  return facts;
}

std::expected<interop::XmpDevelopParts, std::string> EngineMetadataEngine::develop_parts(
    const fs::path& path, const metadata::OpenedPhotoFacts& facts, const EditSliders& sliders,
    bool incremental_white_balance, const metadata::ShownFrame& frame,
    const interop::XmpPacketFields& fields) const {
  // `facts` carries only sizes, kind and lens, so the photo is opened again for its recipe and its
  // lens-profile candidates.
  auto opened = core::open_photo_for_settings(engine_.context, path);
  if (!opened)
    return std::unexpected("open " + path.string() + ": " + rewrap_engine_error(opened.error()));
  auto recipe = build_photo_recipe(engine_, **opened, sliders);
  if (!recipe) return std::unexpected(recipe.error());
  // The parts are written from this copy, not from the recipe as built; if the round trip fails,
  // no parts are given.
  auto copy = roundtrip_saved_recipe(*recipe);
  if (!copy) return std::unexpected(copy.error());
  // The photo is lent as a plain pointer for this call alone; `opened` owns it until the return.
  return develop_parts_of_recipe(*copy, facts, incremental_white_balance, frame, fields,
                                 opened->get());
}

std::expected<EngineServices, std::string> start_engine_services(const fs::path& data_dir,
                                                                 const fs::path& cache_dir) {
  auto engine = init_raw_engine(data_dir, cache_dir);
  if (!engine) return std::unexpected(engine.error());
  EngineServices out;
  out.metadata = std::make_shared<EngineMetadataEngine>(*engine);
  out.exporter = make_photo_exporter(*engine);
  // Moves the engine out, so it has to stay last: the metadata engine and the exporter above are
  // made from `*engine` while it is still whole.
  out.photos = make_photo_engine(std::move(*engine));
  return out;
}

}  // namespace pelquora::app::raw_engine

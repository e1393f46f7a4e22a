/*
 * Plans one render from the stage table and runs its planar passes. Building a StagePlan prepares
 * the StageSetup first, then keeps the table's stages of the render's kind, asking each for its
 * footprint and adding up the borders. run_planar later walks the kept entries over one pass, in
 * table order, and stops at the first cancel or error.
 */
#include "trevanoke/engine/render/stages/stage.h"

#include <cstdlib>
#include <limits>

#include "trevanoke/engine/local/sharpening.h"
#include "trevanoke/engine/pixel/render_cancel.h"

namespace trevanoke::engine::stages {

StageSetup StageSetup::of(const model::Recipe& recipe, RenderKind kind, float pixel_scale,
                          uint8_t space) {
  StageSetup setup;
  setup.recipe = &recipe;
  setup.kind = kind;
  setup.pixel_scale = pixel_scale;
  setup.radius_pixels = pixel_scale * sharpening::Sharpener::from_recipe(recipe).sigma;
  setup.space = space;
  return setup;
}

StagePlan::StagePlan(const model::Recipe& recipe, RenderKind kind, float pixel_scale, uint8_t space)
    : setup_(StageSetup::of(recipe, kind, pixel_scale, space)) {
  for (const Stage* stage : render_stages()) {
    if ((stage->kinds & kind_bit(kind)) == 0) continue;
    // The table is the program's own: more stages than the plan holds is a coding fault.
    if (count_ == entries_.size()) std::abort();
    Entry& entry = entries_[count_++];
    entry.stage = stage;
    if (stage->footprint != nullptr) entry.footprint = stage->footprint(setup_);
    // Summed in 64 bits so that the cap below sees the true sum: a stage may already report the
    // largest uint32 border. Borders of 3 for sharpening and 2 for masked noise give 5.
    const uint64_t sum = uint64_t{border_} + entry.footprint.border;
    border_ = static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
  }
}

uint32_t StagePlan::border_of(std::string_view name) const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (entries_[i].stage->name == name) return entries_[i].footprint.border;
  }
  return 0;
}

base::Status StagePlan::run_planar(const PlanarPass& pass) const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (entries_[i].stage->process == nullptr) continue;
    if (is_cancelled(pass.cancel)) return std::unexpected(render_superseded());
    TREVANOKE_TRY(entries_[i].stage->process(setup_, pass));
  }
  return {};
}

}  // namespace trevanoke::engine::stages

/*
 * Supplies the production answers behind the tone stage and builds the record that owns them. The
 * local-contrast methods turn a source into one map grid kept on that source, then compute the
 * stage map, base levels or rule curves from it, so repeated calls share the grid. Absent curves
 * travel as null pointers, and a null base curve makes the bin evaluator drop that term. The peers
 * answer geometry, lens and profile questions, and the record wires both groups into the tone
 * services by reference, which makes its member order and lifetime matter.
 */
#include "trevanoke/engine/render/engine_services.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/develop/scene_tone_stage.h"
#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/geometry/sampler_setup.h"
#include "trevanoke/engine/local/clarity.h"
#include "trevanoke/engine/local/effects.h"
#include "trevanoke/engine/local/local_tone_curve.h"
#include "trevanoke/engine/local/local_tone_filters.h"
#include "trevanoke/engine/local/local_tone_stage.h"
#include "trevanoke/engine/local/map_grid.h"
#include "trevanoke/engine/local/sharpening.h"
#include "trevanoke/engine/pixel/colour_mixer.h"
#include "trevanoke/engine/pixel/defringe.h"
#include "trevanoke/engine/pixel/profile_hdr_tone.h"
#include "trevanoke/engine/pixel/profile_pixel.h"
#include "trevanoke/engine/render/stage_fingerprint.h"
#include "trevanoke/engine/tone/local_tone.h"
#include "trevanoke/model/profile_matrix.h"

namespace trevanoke::engine {

// ---- the local-contrast code behind the tone stage

namespace {

// The source's map grid: its own levels and filtered base (the same log levels and filter depth
// a new grid would compute), its measurement rectangle as the region and its Exposure; made
// once and kept with the source.
std::shared_ptr<const MapGrid> grid_of(const LocalToneSource& source) {
  // A kept grid is returned as it stands, so changes to the source's levels, base, rectangle or
  // exposure after the first call do not reach it. The slot holds an untyped pointer, and this
  // cast relies on nothing but a MapGrid being stored there.
  if (auto kept = source.local_contrast_parts.get()) {
    return std::static_pointer_cast<const MapGrid>(kept);
  }
  auto grid = std::make_shared<MapGrid>();
  grid->width = source.width;
  grid->height = source.height;
  grid->exposure = source.exposure;
  grid->luminance = source.luminance;
  grid->logs = source.levels;
  grid->base = source.base;
  if (source.rect) {
    // The far edges are clamped to the source size: on a source 100 wide, a rectangle from x 10 to
    // 120 becomes 10 to 100.
    CellRect r{static_cast<std::size_t>(source.rect->x0), static_cast<std::size_t>(source.rect->y0),
               std::min<std::size_t>(static_cast<std::size_t>(source.rect->x1), source.width),
               std::min<std::size_t>(static_cast<std::size_t>(source.rect->y1), source.height)};
    // The region is set only for a true part of the source. A rectangle that covers everything
    // after clamping, or one left with no width or height, leaves the region unset.
    const bool whole = r.x0 == 0 && r.y0 == 0 && r.x1 == source.width && r.y1 == source.height;
    if (!whole && r.x0 < r.x1 && r.y0 < r.y1) grid->region = r;
  }
  // The local pointer is moved into the slot, so the result has to be read back from there.
  source.local_contrast_parts.set(std::shared_ptr<const void>(std::move(grid)));
  return std::static_pointer_cast<const MapGrid>(source.local_contrast_parts.get());
}

// Wraps the accelerator's filter in the callable form the stage expects; no accelerator gives an
// empty offer. The lambda holds a raw pointer, so the accelerator must stay alive for as long as
// the offer can be called.
LaplacianOffer offer_of(const LocalToneAccelerator* accelerator) {
  if (accelerator == nullptr) return {};
  return [accelerator](std::span<const float> values, std::size_t width, std::size_t height,
                       std::size_t levels, bool sym) {
    return accelerator->filter(values, static_cast<std::uint32_t>(width),
                               static_cast<std::uint32_t>(height),
                               static_cast<std::uint32_t>(levels), sym);
  };
}

// Copies the curve into a shared object of its own, so the result does not depend on the lifetime
// of the rule it came from. An absent curve becomes null.
std::shared_ptr<const LocalToneCurve> curve_of(const std::optional<LevelCurve>& c) {
  if (!c) return nullptr;
  return std::make_shared<const LocalToneCurve>(LocalToneCurve{*c});
}

}  // namespace

// Converts packed levels to a plane, filters them and packs them again. On an empty size, a count
// that differs from width times height, a failed plane allocation or a failed filter, the input
// levels come back unchanged, so callers get no separate failure signal.
std::vector<float> EngineToneDetail::laplacian_filter(std::span<const float> levels,
                                                      std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t depth, bool flag) const {
  const std::size_t n = static_cast<std::size_t>(width) * height;
  if (n == 0 || levels.size() != n) return {levels.begin(), levels.end()};
  auto plane = base::PlaneF::create(width, height);
  if (!plane) return {levels.begin(), levels.end()};
  // Rows are copied one at a time through row(y), so the code does not depend on the plane's rows
  // being adjacent in memory.
  for (std::size_t y = 0; y < height; ++y) {
    std::copy_n(levels.begin() + static_cast<std::ptrdiff_t>(y * width), width, plane->row(y));
  }
  auto filtered = local_tone::laplacian_filter(plane->view(), depth, flag);
  if (!filtered) return {levels.begin(), levels.end()};
  std::vector<float> out(n);
  for (std::size_t y = 0; y < height; ++y) {
    std::copy_n(filtered->row(y), width, out.begin() + static_cast<std::ptrdiff_t>(y * width));
  }
  return out;
}

// Returns null when the source is empty or its levels and base do not both hold width times height
// values; otherwise gathers the grid, sliders and optional accelerator into one input record for
// the stage.
std::shared_ptr<const LocalToneMap> EngineToneDetail::local_tone_stage(
    const LocalToneSource& source, std::uint32_t developed_width, std::uint32_t developed_height,
    const LocalToneParams& params, const LocalToneAccelerator* accelerator) const {
  if (source.width == 0 || source.height == 0 ||
      source.levels.size() != static_cast<std::size_t>(source.width) * source.height ||
      source.base.size() != source.levels.size()) {
    return nullptr;
  }
  LocalToneStageInputs in;
  in.grid = grid_of(source);
  // A developed size of zero means the source's own size, and each side falls back separately.
  in.image_width = developed_width != 0 ? developed_width : source.width;
  in.image_height = developed_height != 0 ? developed_height : source.height;
  in.shadows = params.shadows;
  in.highlights = params.highlights;
  in.clarity = params.clarity;
  in.hdr_level = params.white;
  in.hdr = params.hdr;
  in.masks_tone = params.mask_flag;
  in.masks_clarity = params.mask_clarity;
  in.gpu = offer_of(accelerator);
  // The namespace qualifier is needed: the bare name would find this member function instead of
  // the free function.
  return engine::local_tone_stage(in);
}

// Evaluates the base at each cell's own level using the guided grid. A source whose sizes do not
// agree gets its stored base back instead.
std::vector<float> EngineToneDetail::local_tone_base_levels(const LocalToneSource& source) const {
  const std::size_t w = source.width, h = source.height;
  if (w == 0 || h == 0 || source.levels.size() != w * h || source.base.size() != w * h) {
    return source.base;
  }
  // Both grids are made before the parallel loop, so the workers only read them. Each worker
  // writes just its own row of the output, which is why no locking is needed.
  const std::shared_ptr<const MapGrid> grid = grid_of(source);
  const std::shared_ptr<const GuidedGrid> guided = local_tone_map_grid(*grid);
  std::vector<float> out(w * h);
  (void)base::parallel_for(h, [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      out[y * w + x] = local_base_at_level(*grid, *guided, 1.0f, 1.0f, static_cast<float>(x),
                                           static_cast<float>(y), source.levels[y * w + x]);
    }
  });
  return out;
}

// The four sets keep the index order of the rule curves, the same order map_shadows_curves picks
// from. An empty source gives empty rules.
LocalToneRules EngineToneDetail::local_tone_rules(const LocalToneSource& source) const {
  LocalToneRules out;
  if (source.width == 0 || source.height == 0) return out;
  const std::shared_ptr<const MapGrid> grid = grid_of(source);
  const std::shared_ptr<const RuleCurves> rc = rule_curves(*grid);
  for (std::size_t k = 0; k < 4; ++k) {
    out.sets[k] = {curve_of(rc->base[k]), curve_of(rc->pixel[k])};
  }
  // The pair table needs all four base curves at once; if one is missing, the sets are still
  // returned but the pair stays unset.
  if (rc->base[0] && rc->base[1] && rc->base[2] && rc->base[3]) {
    const local_tone_rule::Pair& pair =
        rule_output(*grid)->pairs({*rc->base[0], *rc->base[1], *rc->base[2], *rc->base[3]});
    LocalTonePairTable table;
    for (std::size_t c = 0; c < 4; ++c) {
      // Fractions arrive as a flat run of two per set: set 3 takes entries 6 and 7.
      table.fractions[c] = {pair.fraction[2 * c], pair.fraction[2 * c + 1]};
      table.targets[c] = pair.target[c];
      table.shifts[c] = pair.shift[c];
    }
    out.pair = table;
  }
  return out;
}

// Picks set 0 for the positive side and set 2 for the other. A map without a rule gives an empty
// set.
LocalToneCurveSet EngineToneDetail::map_shadows_curves(const LocalToneMap& map,
                                                       bool positive) const {
  if (!map.rule) return {};
  const std::size_t k = positive ? 0 : 2;
  return {curve_of(map.rule->base[k]), curve_of(map.rule->pixel[k])};
}

float EngineToneDetail::local_tone_bin_value(const LocalTonePairContext& c,
                                             std::size_t pixel) const {
  // The bin evaluator's sum, read through the context's curves in place.
  float sum = c.shift;
  // Adds one slider's share. With a pair, the base value moves toward the target by the fraction:
  // base 0.5, target 0.9 and fraction 0.25 give 0.6; a pixel curve value of 0.05 and weight 2 then
  // add 1.3. No base curve or an index past the base levels drops the whole term, while a missing
  // pixel curve only counts as zero.
  const auto term = [&](const LocalToneCurveSet& set, float fraction, float target, float weight) {
    if (!set.base || pixel >= c.base_levels.size()) return;
    float t = set.base->curve.at(c.base_levels[pixel]);
    if (c.pair) t = t + (target - t) * fraction;
    const float u =
        set.pixel && pixel < c.levels.size() ? set.pixel->curve.at(c.levels[pixel]) : 0.0f;
    sum += (t + u) * weight;
  };
  term(c.shadows, c.shadows_fraction, c.shadows_target, c.shadows_amount);
  term(c.highlights, c.highlights_fraction, c.highlights_target, c.highlights_amount);
  return sum;
}

void EngineToneDetail::write_local_tone_slots(const LocalToneMap&, LocalToneSlots&) const {}

// ---- the tone stage's peers

std::optional<LensModel> EngineTonePeers::lens_model(const TonePhoto& copy,
                                                     const model::Recipe& recipe) const {
  // Without the photo's facts there is nothing to build a lens model from, so the answer is empty.
  if (!copy.facts) return std::nullopt;
  LensPhoto lens;
  // The raw pointer is for reading; keep_alive shares ownership so the facts outlive it.
  lens.facts = copy.facts.get();
  lens.size = {copy.crop.width, copy.crop.height};
  lens.keep_alive = copy.facts;
  return build_lens_model(lens, recipe, default_lens_setup());
}

std::unique_ptr<CopyGeometry> EngineTonePeers::copy_geometry(const CopyFrame& frame,
                                                             std::uint32_t width,
                                                             std::uint32_t height,
                                                             const model::Recipe& recipe,
                                                             const LensModel*) const {
  // The requested size serves both as the frame's size and as the output size.
  const DefaultCropFrame f{
      {frame.x0, frame.y0, frame.sx, frame.sy}, {width, height}, frame.quarter_turns};
  return std::make_unique<CopyGeometryView>(build_geometry(f, {width, height}, recipe, 0));
}

bool EngineTonePeers::uses_builtin_lens_correction(const model::Recipe&, const TonePhoto&) const {
  return false;
}

Matrix3 EngineTonePeers::profile_matrix_for_white(const model::CameraProfile& profile,
                                                  float temperature, float tint) const {
  return model::profile_matrix_for_white(profile, temperature, tint);
}

std::uint8_t EngineTonePeers::fitted_open_gamut(const model::CameraProfile&) const {
  return 0;
}

bool EngineTonePeers::accepts_hdr_tone(const model::CameraProfile& profile) const {
  // A high dynamic range profile is accepted outright; for others the answer depends on whether a
  // model can be fitted to the tone, so the fit runs only when the first test fails.
  return profile.dynamic_range == model::ProfileDynamicRange::kHigh ||
         fit_hdr_tone_model(profile.tone).has_value();
}

// ---- the record

EngineServices::EngineServices(std::shared_ptr<const SamplingServices> sampling)
    : sampling_(sampling ? std::move(sampling) : std::make_shared<const EngineSamplingServices>()),
      peers_(*sampling_),
      tone_(peers_, &detail_) {}

const EngineServices& engine_services() {
  // Initialised once even with concurrent first calls. The object is deliberately left on the
  // heap, so no destructor runs at exit and references stay valid while other statics are torn
  // down.
  static const EngineServices* services = new EngineServices();
  return *services;
}

}  // namespace trevanoke::engine

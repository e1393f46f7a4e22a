/*
 * Answers the tone stage's requests by computing some itself and handing the rest to two borrowed
 * collaborators: the detail object for local contrast and the peers for geometry, lenses, sampling
 * and profiles. A null detail selects a stand-alone implementation that leaves levels unfiltered
 * and returns empty results. For tone measurement, an adapter over one request feeds warped copies
 * of the photo to the measuring code and calls back into these services. That adapter remembers
 * the photo behind the main copy, so the order in which its methods are called affects the neutral
 * set-up.
 */
#include "trevanoke/engine/render/engine_tone_services.h"

#include <algorithm>

#include "trevanoke/engine/colour/camera_calibration.h"
#include "trevanoke/engine/colour/colour_stage.h"
#include "trevanoke/engine/local/dehaze.h"
#include "trevanoke/engine/tone/dehaze_measurement.h"
#include "trevanoke/engine/tone/local_tone.h"
#include "trevanoke/engine/tone/measurement_warp.h"
#include "trevanoke/engine/tone/sdr_rendition.h"
#include "trevanoke/engine/tone/tone_measurement.h"
#include "trevanoke/engine/tone/tone_range_workers.h"

namespace trevanoke::engine {
namespace {

// The tone measurement's copies taken from one request: the ready-made ones, or reductions of
// the photo with its stored lens corrections, warped into the geometry recipe's output.
class RequestCopies final : public ToneMeasureServices {
 public:
  // The geometry recipe is derived once, so the main and small copies are warped by the same
  // geometry. The request and services are held by reference and must outlive this object.
  RequestCopies(const ToneRequest& request, const model::Recipe& recipe,
                const ToneServices& services)
      : request_(request), geometry_(geometry_recipe(request, recipe)), services_(services) {}

  ToneCopy measurement_copy() const override {
    // Also records the resulting photo in copy_photo_, which neutral_scene_setup reads later; the
    // member is mutable because this method is const.
    return warped(measurement_copy_for(request_, geometry_, services_), &copy_photo_);
  }
  std::shared_ptr<const base::Image3F> second_copy() const override {
    const ToneRequest& r = request_;
    // A second copy counts only when both ready-made copies exist and are different objects. The
    // comparison is of pointers, not pixels. No reduction is made in its place, and its pixels are
    // handed out without warping.
    if (!r.measurement_copy || !r.second_copy || r.measurement_copy == r.second_copy) {
      return nullptr;
    }
    return r.second_copy->pixels;
  }
  ToneCopy small_copy() const override {
    // A ready-made small copy is preferred over reducing the photo, but either one goes through
    // the warp. Passing null for the keep slot leaves the main copy's photo in place for the
    // neutral set-up.
    SharedPhoto copy = request_.small_copy;
    if (!copy) copy = reduced_measurement_copy(request_, geometry_, services_, 128, false);
    return warped(copy, nullptr);
  }
  PixelStages neutral_pixel_stages(const model::Recipe& recipe) const override {
    // The calibration comes through the services rather than straight from the recipe, so the
    // neutral stages use the same matrix and shadow tint as other callers of calibration_matrix.
    const auto [calibration, tint] = services_.calibration_matrix(recipe);
    return engine::neutral_pixel_stages(recipe, calibration, tint);
  }
  NeutralSetup neutral_scene_setup(const model::Recipe& recipe, const ToneCopy&) const override {
    // The copy argument is not used: the photo is the one measurement_copy remembered. If that has
    // not run, or produced no photo, the request's full photo is used instead, so calling this
    // first gives a set-up read from a different photo.
    const SharedPhoto& photo = copy_photo_ ? copy_photo_ : request_.photo;
    // With no photo at all, the recipe is passed through with a default set-up, and only the
    // neutral pixel stages are computed.
    if (!photo) return {recipe, {}, neutral_pixel_stages(recipe)};
    NeutralSceneSetup n = engine::neutral_scene_setup(*photo, recipe, services_);
    return {std::move(n.recipe), n.setup, std::move(n.stages)};
  }

 private:
  // A null copy gives an empty ToneCopy and leaves the keep slot untouched. Otherwise the slot
  // receives the photo the warp returned, whether or not it reports any warping.
  ToneCopy warped(const SharedPhoto& copy, SharedPhoto* keep) const {
    ToneCopy out;
    if (!copy) return out;
    WarpResult warp = warp_measurement_copy(copy, geometry_, services_);
    if (keep != nullptr) *keep = warp.copy;
    out.pixels = warp.copy->pixels;
    out.crop = warp.copy->crop;
    out.rendered = warp.copy->rendered;
    // The inside box and mask are filled only when a warp took place; their absence tells the
    // reader there is no such limit to apply. The mask is moved out of the warp result, so it
    // cannot be read from there afterwards.
    if (warp.warped) {
      out.inside_box = PixelRect{warp.left, warp.top, warp.right, warp.bottom};
      out.inside_mask = std::make_shared<const std::vector<std::uint8_t>>(std::move(warp.inside));
    }
    return out;
  }

  const ToneRequest& request_;
  model::Recipe geometry_;
  const ToneServices& services_;
  // The warped 512-pixel copy, whose photo the neutral scene set-up reads.
  mutable SharedPhoto copy_photo_;
};

const NoToneDetail& no_detail() {
  // Static storage, because services built without a detail object keep a reference to this one
  // beyond their constructor.
  static const NoToneDetail none;
  return none;
}

}  // namespace

// ---- no local-contrast code

std::vector<float> NoToneDetail::laplacian_filter(std::span<const float> levels, std::uint32_t,
                                                  std::uint32_t, std::uint32_t, bool) const {
  // Returns a copy of the input with nothing filtered, so the number of levels is unchanged.
  return {levels.begin(), levels.end()};
}
std::shared_ptr<const LocalToneMap> NoToneDetail::local_tone_stage(
    const LocalToneSource&, std::uint32_t, std::uint32_t, const LocalToneParams&,
    const LocalToneAccelerator*) const {
  // A null map is the answer for no local tone, the same one EngineToneDetail gives for an
  // unusable source.
  return nullptr;
}
std::vector<float> NoToneDetail::local_tone_base_levels(const LocalToneSource& source) const {
  return source.base;  // without a map grid: the filtered levels themselves
}
LocalToneRules NoToneDetail::local_tone_rules(const LocalToneSource&) const {
  return {};
}
LocalToneCurveSet NoToneDetail::map_shadows_curves(const LocalToneMap&, bool) const {
  return {};
}
float NoToneDetail::local_tone_bin_value(const LocalTonePairContext&, std::size_t) const {
  return 0.0f;
}
void NoToneDetail::write_local_tone_slots(const LocalToneMap&, LocalToneSlots&) const {}

// ---- the services

EngineToneServices::EngineToneServices(const TonePeerServices& peers,
                                       const ToneDetailServices* detail)
    : peers_(peers), detail_(detail != nullptr ? *detail : no_detail()) {}

// The callback lets the colour stage ask the peers whether a profile accepts HDR tone without
// knowing about them. It captures this, so the services must be alive whenever it runs.
PixelStages EngineToneServices::colour_stage(const model::Recipe& recipe, bool rendered,
                                             bool contrast_table) const {
  return colour_stage_setup(
      recipe, rendered, contrast_table, nullptr,
      [this](const model::CameraProfile& p) { return peers_.accepts_hdr_tone(p); });
}

std::pair<Matrix3, float> EngineToneServices::calibration_matrix(
    const model::Recipe& recipe) const {
  const Calibration c = recipe_calibration(recipe);
  return {c.matrix, c.shadow_tint};
}

SceneToneCurve EngineToneServices::build_scene_tone_curve(const std::array<float, 4>& keys,
                                                          float whites, float blacks, float darkest,
                                                          float black, bool default_black,
                                                          bool measured) const {
  // The qualifier selects the free function; the bare name would resolve to this method.
  base::Result<GlobalTone> tone =
      engine::build_scene_tone_curve({keys[0], keys[1], keys[2], keys[3]}, whites, blacks, darkest,
                                     black, default_black, measured);
  // Levels that are not numbers (a photo nothing could be measured on) get the default curve.
  return flatten_scene_tone(tone ? std::move(*tone) : default_scene_tone_curve());
}

// Follows the same path as build_scene_tone_curve but starts from slider values, and a failure
// falls back to the HDR default curve instead of the ordinary one.
SceneToneCurve EngineToneServices::scene_tone_curve_for_sliders(float whites, float highlight,
                                                                float blacks, float darkest,
                                                                float black,
                                                                bool default_black) const {
  base::Result<GlobalTone> tone = engine::scene_tone_curve_for_sliders(
      whites, highlight, blacks, darkest, black, default_black);
  return flatten_scene_tone(tone ? std::move(*tone) : default_hdr_scene_tone_curve());
}

Vec3 EngineToneServices::scene_tone_pixel_gain(const ProfileRenderSetup&,
                                               const SceneToneTables& record, const Vec3& colour,
                                               float x, float y, float amount) const {
  // The render is looked up according to whether the record came from the sliders. The profile
  // set-up argument plays no part here.
  const std::shared_ptr<const SceneToneRender> render =
      scene_render_of(record, record.from_sliders);
  // An empty record (no curve built yet) has no scene tone to apply.
  if (!render) return {colour[0] * amount, colour[1] * amount, colour[2] * amount};
  return engine::scene_tone_pixel_gain(*render, colour, x, y, amount, nullptr);
}

ProfileRenderSetup EngineToneServices::scene_response_context(const model::Recipe& recipe,
                                                              const TonePhoto& photo) const {
  return engine::negative_response_context(recipe, photo);
}

// ---- local contrast and detail: the narrow interface

std::vector<float> EngineToneServices::laplacian_filter(std::span<const float> levels,
                                                        std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t depth, bool flag) const {
  // This and the following methods down to write_local_tone_slots pass their arguments on
  // unchanged, so the results depend entirely on the detail object chosen at construction. Checks
  // on sizes and missing curves belong there, not here.
  return detail_.laplacian_filter(levels, width, height, depth, flag);
}
std::shared_ptr<const LocalToneMap> EngineToneServices::local_tone_stage(
    const LocalToneSource& source, std::uint32_t developed_width, std::uint32_t developed_height,
    const LocalToneParams& params, const LocalToneAccelerator* accelerator) const {
  return detail_.local_tone_stage(source, developed_width, developed_height, params, accelerator);
}
std::vector<float> EngineToneServices::local_tone_base_levels(const LocalToneSource& source) const {
  return detail_.local_tone_base_levels(source);
}
LocalToneRules EngineToneServices::local_tone_rules(const LocalToneSource& source) const {
  return detail_.local_tone_rules(source);
}
LocalToneCurveSet EngineToneServices::map_shadows_curves(const LocalToneMap& map,
                                                         bool positive) const {
  return detail_.map_shadows_curves(map, positive);
}
float EngineToneServices::local_tone_bin_value(const LocalTonePairContext& context,
                                               std::size_t pixel) const {
  return detail_.local_tone_bin_value(context, pixel);
}
void EngineToneServices::write_local_tone_slots(const LocalToneMap& map,
                                                LocalToneSlots& out) const {
  detail_.write_local_tone_slots(map, out);
}

// ---- geometry, camera profiles and the render driver: their owners

std::optional<LensModel> EngineToneServices::lens_model(const TonePhoto& copy,
                                                        const model::Recipe& recipe) const {
  // From here to fitted_open_gamut the peers decide. An empty lens model is a valid answer and is
  // passed on as it is.
  return peers_.lens_model(copy, recipe);
}
std::unique_ptr<CopyGeometry> EngineToneServices::copy_geometry(const CopyFrame& frame,
                                                                std::uint32_t width,
                                                                std::uint32_t height,
                                                                const model::Recipe& recipe,
                                                                const LensModel* lens) const {
  return peers_.copy_geometry(frame, width, height, recipe, lens);
}
const SamplingServices& EngineToneServices::sampling() const {
  // The reference belongs to the peers, so it is good only as long as what they borrow.
  return peers_.sampling();
}
bool EngineToneServices::uses_builtin_lens_correction(const model::Recipe& recipe,
                                                      const TonePhoto& photo) const {
  return peers_.uses_builtin_lens_correction(recipe, photo);
}
Matrix3 EngineToneServices::profile_matrix_for_white(const model::CameraProfile& profile,
                                                     float temperature, float tint) const {
  return peers_.profile_matrix_for_white(profile, temperature, tint);
}
std::uint8_t EngineToneServices::fitted_open_gamut(const model::CameraProfile& profile) const {
  return peers_.fitted_open_gamut(profile);
}
// ---- tone measurement

ToneMeasurement EngineToneServices::measure_tone(const ToneRequest& request,
                                                 const model::Recipe& recipe,
                                                 const ProfileRenderSetup& setup,
                                                 std::shared_ptr<const ToneBase> base) const {
  // The adapter lives on the stack and refers to the request and to these services, so it is valid
  // only during this call. The measuring code pulls copies and neutral set-ups from it on demand.
  const RequestCopies copies(request, recipe, *this);
  return engine::measure_tone(recipe, setup, std::move(base), copies);
}

// Finds the value of rank k, counting from 1, over the listed indices. The heap keeps the k
// smallest values and its root is the largest of them: for 5, 1, 4, 2 and k 2 it keeps 1 and 2 and
// returns 2. No indices or a rank of zero gives no value.
std::optional<float> EngineToneServices::kth_smallest(
    const std::function<float(std::size_t)>& value, std::span<const std::size_t> indices,
    std::size_t k) const {
  if (indices.empty() || k == 0) return std::nullopt;
  return bounded_heap_of(BoundedHeap::Keep::kSmallest, indices.size(), k,
                         [&](std::size_t i) { return value(indices[i]); })
      .root();
}

// Ranks like kth_smallest, but over a rectangle whose far edges are exclusive, without building an
// index list. The width is that of the whole picture, not of the rectangle.
std::optional<float> EngineToneServices::kth_smallest_in_rect(
    const std::function<float(std::size_t)>& value, std::size_t width, const PixelRect& rect,
    std::size_t k) const {
  // Rejecting an empty rectangle first also keeps w above zero, which the division in the lambda
  // relies on.
  if (rect.x1 <= rect.x0 || rect.y1 <= rect.y0 || k == 0) return std::nullopt;
  const std::uint64_t w = rect.x1 - rect.x0;
  const std::uint64_t n = w * (rect.y1 - rect.y0);
  // The running number i becomes a row and column inside the rectangle, then a picture index. With
  // picture width 10, x from 2 to 5 and y from 1 to 3, w is 3 and n is 6; i 4 is row 1, column 1,
  // giving 2 * 10 + 2 + 1 = 23.
  return bounded_heap_of(
             BoundedHeap::Keep::kSmallest, n, k,
             [&](std::size_t i) { return value((rect.y0 + i / w) * width + rect.x0 + i % w); })
      .root();
}

}  // namespace trevanoke::engine

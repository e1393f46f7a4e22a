#include "trevanoke/engine/tone/profile_render_setup.h"

#include <algorithm>
#include <string_view>

#include "trevanoke/engine/pixel/white_balance_matrix.h"
#include "trevanoke/engine/tone/sdr_rendition.h"
#include "trevanoke/model/profile_matrix.h"

namespace trevanoke::engine {
namespace {

constexpr std::string_view kStandardName = "Trevanoke Standard";

bool standard_profile(const model::CameraProfile& p) {
  if (p.name == kStandardName) return true;
  return p.enhanced && p.enhanced->base_name == kStandardName;
}

}  // namespace

std::uint8_t fitted_open_gamut(const model::CameraProfile& profile) {
  // Set exactly for a matrix-only profile whose forward matrix follows from its colour matrix
  // (the built-in standard profile and the fitted looks laid on it): their colours are clamped
  // into the gamut along the line to their largest channel.
  return model::fitted_matrix_profile_data(profile) ? 1 : 0;
}

ProfileRenderSetup profile_render_setup(const TonePhoto& photo, const model::Recipe& recipe) {
  ProfileRenderSetup s = negative_response_context(recipe, photo);
  // A profile without colour matrices (one that carries only a tone curve, say) says nothing of
  // the camera's colour: the photo's own matrix stands, never an identity.
  s.camera = recipe.profile && recipe.profile->color1
                 ? model::profile_matrix_for_white(*recipe.profile, recipe.temperature, recipe.tint)
                 : photo.camera;
  s.open_gamut = 0;
  if (!photo.rendered) {
    s.camera_clip = {kNoClip, kNoClip, kNoClip};
    if (recipe.profile && !recipe.profile->hue1 && standard_profile(*recipe.profile)) {
      s.open_gamut = fitted_open_gamut(*recipe.profile);
    }
    return s;
  }
  const float t = recipe.incremental_temperature, tint = recipe.incremental_tint;
  Matrix3 adaptation = colour::kIdentity3;
  Vec3 clip = {kNoClip, kNoClip, kNoClip};
  if (!(t == 0.0f && tint == 0.0f)) {
    const WhiteBalanceMatrix wb = white_balance_matrix_for_temperature(t, tint, true);
    adaptation = wb.matrix;
    for (int k = 0; k < 3; ++k) clip[k] = 6.0f * std::max(wb.coverage[k], 0.0625f);
  }
  s.camera = colour::mat3_mul(s.camera, adaptation);
  for (int k = 0; k < 3; ++k)
    s.camera_clip[k] = recipe.hdr.enabled ? kNoClip : std::min(clip[k], kNoClip);
  return s;
}

}  // namespace trevanoke::engine

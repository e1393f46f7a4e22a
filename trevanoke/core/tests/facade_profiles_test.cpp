// The facade's camera-profile answers that the develop settings model relies on: HDR editing of
// a raw is refused for a profile whose tone curve the HDR tone model cannot extend.
#include "trevanoke/core/facade_profiles.h"

#include <gtest/gtest.h>

#include <memory>

#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/model/default_tone_curve.h"
#include "trevanoke/model/hdr_support.h"

namespace trevanoke::core {
namespace {

TEST(FacadeProfiles, HdrEditingFollowsTheToneFit) {
  const model::ProfileServices& profiles = facade_profile_services();
  model::Recipe r;
  r.hdr.enabled = true;
  model::CameraProfile p;
  p.name = "Test";
  p.tone = model::default_tone_curve();
  r.profile = std::make_shared<const model::CameraProfile>(p);
  EXPECT_TRUE(model::check_hdr_raw_edit(r, false, profiles).has_value());
  // A curve far brighter than any measured one in the shadows cannot be extended above white.
  p.tone = {{0, 0}, {0.01f, 0.3f}, {1, 1}};
  r.profile = std::make_shared<const model::CameraProfile>(p);
  const auto refused = model::check_hdr_raw_edit(r, false, profiles);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find(
                "This profile's tone curve is unlike the curves HDR rendering was measured with"),
            std::string::npos)
      << refused.error().message;
  // An HDR profile renders its own curve: no fit is asked of it.
  p.dynamic_range = model::ProfileDynamicRange::kHigh;
  r.profile = std::make_shared<const model::CameraProfile>(p);
  EXPECT_TRUE(model::check_hdr_raw_edit(r, false, profiles).has_value());
}

}  // namespace
}  // namespace trevanoke::core

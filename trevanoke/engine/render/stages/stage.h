// The render's stage table: every step of a render in its order, each declaring the footprint
// it reads around a pixel (the border on each side, whether it changes the image's size, and
// how it treats its pixels), its parameters prepared once per render, and its pass over the
// planar pixels of the render's expanded region. The renders plan their borders from the table
// and the finish walks it; a new pixel effect is one stage file and one line of the table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"
#include "trevanoke/engine/local/detail_masks.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine::stages {

// The renders that walk the table. A stage belongs to some of them.
enum class RenderKind : uint8_t {
  kQuality,      // the quality render: exports, measurements, full-size and region previews
  kReduced,      // a preview from a reduced copy of the photo
  kHdrMaster,    // the CPU HDR master
  kMeasurement,  // the measurement render: no finish
};
constexpr uint8_t kind_bit(RenderKind kind) {
  return static_cast<uint8_t>(1u << static_cast<uint8_t>(kind));
}
inline constexpr uint8_t kAllKinds = 0x0f;

// How a stage treats its pixels.
enum class ChannelMode : uint8_t {
  kPhoto,      // the whole photo, before any output pixel exists
  kCreates,    // output pixels made from the photo's samples
  kInPlace,    // output pixels changed where they are
  kResamples,  // a new image of another size
};

// What a stage reads around an output pixel for one render.
struct Footprint {
  uint32_t border = 0;   // pixels on each side
  bool resizes = false;  // the stage gives an image of another size
  ChannelMode channels = ChannelMode::kInPlace;
};

// The parameters every stage reads, prepared once per render: the recipe as rendered, the
// render's kind, its pixel scale, the sharpening radius in output pixels and the output space.
struct StageSetup {
  const model::Recipe* recipe = nullptr;
  RenderKind kind = RenderKind::kQuality;
  float pixel_scale = 1.0f;
  float radius_pixels = 0.0f;
  uint8_t space = 0;  // the OutputSpace code

  // The set-up of a render of the recipe at the pixel scale: the radius is the recipe's
  // sharpening sigma times the scale.
  static StageSetup of(const model::Recipe& recipe, RenderKind kind, float pixel_scale,
                       uint8_t space);
};

// One pass of the finish over the planar pixels of the expanded region: where they lie in the
// output the effects are placed on, the masks' local values (none without masks), whether the
// detail stages run (the driver's rule: the GPU did not sharpen, and sharpening or a mask's
// local detail asks for them) and the cancel flag.
struct PlanarPass {
  base::ImageView3<float> image;
  const LocalMasks* masks = nullptr;
  uint32_t origin_x = 0, origin_y = 0;
  uint32_t out_width = 0, out_height = 0;
  bool detail = false;
  const base::CancelFlag* cancel = nullptr;
};

// A stage: its name, the renders it belongs to, its footprint for a render, and its pass over
// the planar pixels (none for the stages the driver runs itself: the clean-up, the tone set-up,
// the develop and the resize make or replace the buffer, and the HDR master's defringe and
// effects work on its interleaved and linear pixels).
struct Stage {
  std::string_view name;
  uint8_t kinds = kAllKinds;
  Footprint (*footprint)(const StageSetup&) = nullptr;
  base::Status (*process)(const StageSetup&, const PlanarPass&) = nullptr;
};

// The table: every stage in the render's order.
std::span<const Stage* const> render_stages();

// The table walked for one render: the stages of its kind with their footprints. The recipe is
// borrowed; it must outlive the plan.
class StagePlan {
 public:
  StagePlan(const model::Recipe& recipe, RenderKind kind, float pixel_scale, uint8_t space);

  const StageSetup& setup() const { return setup_; }
  // The border the render samples around its region: the stages' borders added up (each
  // stage reads its border of what the one before it made), saturating.
  uint32_t border() const { return border_; }
  // One stage's border in this render (0 when the stage is not in it).
  uint32_t border_of(std::string_view name) const;
  // The planar stages of the render run in order over the pass; "Render superseded" and the
  // stages' own errors.
  base::Status run_planar(const PlanarPass& pass) const;

 private:
  struct Entry {
    const Stage* stage = nullptr;
    Footprint footprint;
  };
  StageSetup setup_;
  std::array<Entry, 16> entries_{};
  std::size_t count_ = 0;
  uint32_t border_ = 0;
};

}  // namespace trevanoke::engine::stages

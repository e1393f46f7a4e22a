// The lens correction a DNG records, through the facade's renderer: a real camera DNG (the
// Blackmagic Pocket Cinema 4K sample) given an OpcodeList3 by exiftool, with a strong vignetting
// opcode and a barrel warp. The corrected render lifts the corners, moves the content near them
// and leaves the centre; the recipe's switch for the file's own correction turns it off again.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>

#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/view_render.h"
#include "trevanoke/decode/tests/peer_tools.h"
#include "trevanoke/engine/geometry/sampler_setup.h"
#include "trevanoke/raw/tests/dng_opcode_blocks.h"

namespace trevanoke::core {
namespace {

namespace fs = std::filesystem;
constexpr const char* kSource = "../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng";
constexpr uint32_t kEdge = 400;

std::shared_ptr<const EngineContext> context() {
  static auto ctx = create_engine_context({}).value();
  return ctx;
}

struct Frame {
  uint32_t w = 0, h = 0;
  trevanoke::base::UninitVector<float> s;
  float luma(uint32_t x, uint32_t y) const {
    const float* p = &s[(static_cast<std::size_t>(y) * w + x) * 3];
    return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
  }
  // How much the pattern of a square differs from another frame's, brightness aside.
  double pattern_change(const Frame& o, uint32_t x, uint32_t y, uint32_t n) const {
    const double ma = mean(x, y, n), mb = o.mean(x, y, n);
    double sum = 0;
    for (uint32_t j = y; j < y + n; ++j)
      for (uint32_t i = x; i < x + n; ++i) sum += std::fabs(luma(i, j) / ma - o.luma(i, j) / mb);
    return sum / (static_cast<double>(n) * n);
  }
  // The mean luma of a square of side n at (x, y).
  double mean(uint32_t x, uint32_t y, uint32_t n) const {
    double sum = 0;
    for (uint32_t j = y; j < y + n; ++j)
      for (uint32_t i = x; i < x + n; ++i) sum += luma(i, j);
    return sum / (static_cast<double>(n) * n);
  }
};

struct Photo {
  std::shared_ptr<const DecodedPhoto> decoded;
  model::Recipe recipe;
};

// The sample with the opcode list written into its raw IFD by exiftool, opened and decoded.
const Photo* photo() {
  static const std::optional<Photo> p = []() -> std::optional<Photo> {
    if (!fs::exists(kSource) || !decode::testing::tool_exists("exiftool")) return std::nullopt;
    const fs::path dir = fs::temp_directory_path() / ("lens_render_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path dng = dir / "opcodes.dng";
    fs::copy_file(kSource, dng, fs::copy_options::overwrite_existing);
    fs::permissions(dng, fs::perms::owner_write, fs::perm_options::add);
    const std::vector<std::uint8_t> list3 =
        raw::testing::opcode_list({raw::testing::vignette({1.5, 0, 0, 0, 0}, 0.5, 0.5),
                                   raw::testing::warp({{1, -0.08, 0, 0}}, 0.5, 0.5)});
    {
      std::ofstream out(dir / "list3.bin", std::ios::binary);
      out.write(reinterpret_cast<const char*>(list3.data()),
                static_cast<std::streamsize>(list3.size()));
    }
    // The Blackmagic file keeps its raw image in IFD0.
    if (decode::testing::run_tool({"exiftool", "-q", "-overwrite_original",
                                   "-IFD0:OpcodeList3#<=" + (dir / "list3.bin").string(),
                                   dng.string()}) != 0) {
      return std::nullopt;
    }
    auto opened = open_photo(context(), dng);
    if (!opened) return std::nullopt;
    auto decoded = decode_photo(**opened, false, false);
    auto recipe = default_recipe_for_photo(**opened, *set_raw_defaults(context(), {}));
    fs::remove_all(dir);
    if (!decoded || !recipe) return std::nullopt;
    return Photo{*decoded, recipe->recipe};
  }();
  return p ? &*p : nullptr;
}

Frame render(const Photo& p, const model::Recipe& recipe) {
  auto f = render_view(*context(), *p.decoded, recipe, ViewLongEdge{kEdge});
  EXPECT_TRUE(f) << (f ? "" : f.error().alternate());
  if (!f) return {};
  return {f->width, f->height, std::get<FloatRgbPixels>(f->pixels).samples};
}

TEST(LensRender, TheFilesOpcodeCorrectionLiftsTheCornersAndTheRecipeSwitchesItOff) {
  const Photo* p = photo();
  if (p == nullptr) GTEST_SKIP() << "the Blackmagic sample or exiftool is absent";
  const auto& d = p->decoded->photo->description;
  ASSERT_TRUE(d.builtin_lens_correction);
  EXPECT_EQ(d.builtin_lens_correction->name, "DNG opcodes");
  ASSERT_TRUE(d.builtin_lens_correction->vignetting && d.builtin_lens_correction->distortion);

  // Four stops down, so that no corner is white before the lift (the camera table's baseline
  // exposure brightens this camera's renders).
  model::Recipe dim = p->recipe;
  dim.exposure -= 4.0f;
  model::Recipe off = dim;
  off.lens_file_correction = false;
  const Frame corrected = render(*p, dim);
  const Frame plain = render(*p, off);
  ASSERT_EQ(corrected.w, plain.w);
  ASSERT_EQ(corrected.h, plain.h);
  ASSERT_GT(corrected.w, 100u);
  const uint32_t n = 24, w = corrected.w, h = corrected.h;
  // The corners are lifted by the vignetting gain (2.5 at the corner before the fill; less in
  // the display values a bright corner shows).
  for (const auto& [x, y] :
       {std::pair{0u, 0u}, std::pair{w - n, 0u}, std::pair{0u, h - n}, std::pair{w - n, h - n}}) {
    EXPECT_GT(corrected.mean(x, y, n), plain.mean(x, y, n) + 0.05) << x << " " << y;
  }
  // The centre barely changes; the content near the corners moves (the per-pixel difference
  // there is far above the brightness change alone).
  const double centre_ratio =
      corrected.mean(w / 2 - n / 2, h / 2 - n / 2, n) / plain.mean(w / 2 - n / 2, h / 2 - n / 2, n);
  EXPECT_NEAR(centre_ratio, 1.0, 0.12);
  const double centre_change = corrected.pattern_change(plain, w / 2 - n / 2, h / 2 - n / 2, n);
  const double corner_change = corrected.pattern_change(plain, w / 8, h / 8, n);
  EXPECT_GT(corner_change, 2.0 * centre_change) << corner_change << " " << centre_change;
  // Switched off, the render is the uncorrected one: the same recipe with no stored correction.
  model::Recipe no_lens = off;
  no_lens.lens_builtin = false;
  const Frame none = render(*p, no_lens);
  double diff = 0;
  for (std::size_t i = 0; i < none.s.size(); ++i) diff += std::fabs(none.s[i] - plain.s[i]);
  EXPECT_LT(diff / static_cast<double>(none.s.size()), 1e-4);
}

// A context's lens set-up is the one its workspaces render through; without one, the default.
TEST(LensRender, WorkspacesSampleThroughTheContextsLensSetup) {
  EngineOptions options;
  options.lens_setup = engine::make_lens_setup(nullptr);
  auto with = create_engine_context(options);
  ASSERT_TRUE(with);
  const RenderWorkspace own(**with, false);
  EXPECT_EQ(own.services.lens_setup, (*with)->lens_setup.get());
  const RenderWorkspace plain(*context(), false);
  EXPECT_EQ(plain.services.lens_setup, &engine::default_lens_setup());
}

}  // namespace
}  // namespace trevanoke::core

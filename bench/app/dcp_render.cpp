// One render of a raw photo through a DCP camera profile, for the side-by-side colour check with
// rawtherapee-cli applying the same DCP (bench/app/dcp_peer.sh): the photo's default recipe
// with the DCP as its profile (with "standard" in its place, the default recipe's own profile,
// "Trevanoke Standard"), the view at a long edge, written as a binary PPM in 8-bit sRGB.
//   dcp_render RAW DCP|standard LONG_EDGE OUT.ppm
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <vector>

#include "trevanoke/core/engine_context.h"
#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/view_render.h"
#include "trevanoke/model/dcp.h"

namespace core = trevanoke::core;
namespace model = trevanoke::model;

namespace {

int fail(const char* step, const std::string& message) {
  std::fprintf(stderr, "dcp_render: %s: %s\n", step, message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: dcp_render RAW DCP LONG_EDGE OUT.ppm\n");
    return 2;
  }
  const std::filesystem::path raw = argv[1];
  const bool standard = std::string_view(argv[2]) == "standard";
  std::ifstream dcp_file(argv[2], std::ios::binary);
  const std::vector<std::uint8_t> dcp{std::istreambuf_iterator<char>(dcp_file),
                                      std::istreambuf_iterator<char>()};
  auto profile = standard ? trevanoke::base::Result<model::CameraProfile>(model::CameraProfile{})
                          : model::camera_profile_from_dcp(dcp);
  if (!profile) return fail("profile", profile.error().message);
  const auto long_edge = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));

  const auto cache = std::filesystem::temp_directory_path() / "pelquora-dcp-render-cache";
  std::filesystem::remove_all(cache);
  auto context = core::create_engine_context(core::set_engine_cache({}, cache, "bench"));
  if (!context) return fail("engine", context.error().display());
  auto opened = core::open_photo(*context, raw);
  if (!opened) return fail("open", opened.error().display());
  auto decoded = core::decode_photo(**opened, true, true);
  if (!decoded) return fail("decode", decoded.error().display());
  auto defaults = core::set_raw_defaults(*context, {});
  auto recipe = core::default_recipe_for_photo(**opened, *defaults);
  if (!recipe) return fail("recipe", recipe.error().display());
  // No DCP of the photo's own camera may be at hand (RawTherapee ships none for the EOS 30D; the
  // 20D has the same sensor): the profile is applied under the photo's camera name.
  if (!standard) {
    profile->camera = (*opened)->info.make + " " + (*opened)->info.model;
    recipe->recipe.profile = std::make_shared<const model::CameraProfile>(std::move(*profile));
  } else if (recipe->recipe.profile) {
    // A recipe without a profile renders through "Trevanoke Standard"; one with a profile of its
    // own would not be the render this check is for.
    return fail("recipe",
                "the photo's default recipe names the profile " + recipe->recipe.profile->name);
  }
  auto frame =
      core::render_view(**context, **decoded, recipe->recipe, core::ViewLongEdge{long_edge});
  if (!frame) return fail("render", frame.error().display());
  const auto rgba = core::to_rgba8(frame->pixels);
  std::ofstream out(argv[4], std::ios::binary);
  out << "P6\n" << frame->width << " " << frame->height << "\n255\n";
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
    out.write(reinterpret_cast<const char*>(&rgba[i]), 3);
  std::filesystem::remove_all(cache);
  if (!out) return fail("write", argv[4]);
  return 0;
}

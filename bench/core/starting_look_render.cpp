// A raw photo's starting look as a photographer first sees it, for the comparison with the
// camera's own JPEG and the peers (bench/core/starting_look_peers.py): the photo opened in an
// engine context with a cache of its own, its starting recipe (which queues its camera-look
// fit), the fit waited for, the photo opened a second time and rendered at full size with the
// starting recipe it gets then, written as 8-bit sRGB PPM. Prints the starting profile and white
// balance to standard error. When the photo has a fitted look, the render with it chosen in place
// of the starting profile is written beside OUT with "-fitted" before its extension.
//   starting_look_render RAW OUT.ppm
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "trevanoke/core/camera_look/camera_look_cache.h"
#include "trevanoke/core/engine_context.h"
#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/view_render.h"

namespace core = trevanoke::core;

namespace {

int fail(const char* step, const std::string& message) {
  std::fprintf(stderr, "starting_look_render: %s: %s\n", step, message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: starting_look_render RAW OUT.ppm\n");
    return 2;
  }
  const std::filesystem::path raw = argv[1];
  const std::filesystem::path out = argv[2];
  const auto cache = std::filesystem::temp_directory_path() /
                     ("pelquora-starting-look-" + std::to_string(::getpid()));
  std::filesystem::remove_all(cache);
  int status = 0;
  {
    auto context = core::create_engine_context(core::set_engine_cache({}, cache, "bench"));
    if (!context) return fail("engine", context.error().display());
    auto defaults = core::set_raw_defaults(*context, {});
    auto first = core::open_photo(*context, raw);
    if (!first) return fail("open", first.error().display());
    if (auto start = core::default_recipe_for_photo(**first, *defaults); !start) {
      return fail("recipe", start.error().display());
    }
    if ((*context)->camera_looks) (*context)->camera_looks->wait_idle();

    auto opened = core::open_photo(*context, raw);
    if (!opened) return fail("open", opened.error().display());
    auto start = core::default_recipe_for_photo(**opened, *defaults);
    if (!start) return fail("recipe", start.error().display());
    auto decoded = core::decode_photo(**opened, true, true);
    if (!decoded) return fail("decode", decoded.error().display());
    auto frame = core::render_view(**context, **decoded, start->recipe, core::ViewFull{});
    if (!frame) return fail("render", frame.error().display());
    const std::vector<std::uint8_t> rgb = core::to_rgb8(frame->pixels);
    std::ofstream file(out, std::ios::binary);
    file << "P6\n" << frame->width << " " << frame->height << "\n255\n";
    file.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    if (!file) status = fail("write", out.string());
    // The fitted look, when the photo has one, chosen by hand in place of the starting profile:
    // written beside the output with "-fitted" before its extension.
    bool fitted = false;
    for (const auto& p : core::photo_profile_library(**opened).profiles) {
      if (!p || p->name != "Camera Look (fitted)") continue;
      fitted = true;
      trevanoke::model::Recipe looked = start->recipe;
      looked.profile = p;
      auto look_frame = core::render_view(**context, **decoded, looked, core::ViewFull{});
      if (!look_frame) return fail("render", look_frame.error().display());
      const std::vector<std::uint8_t> look_rgb = core::to_rgb8(look_frame->pixels);
      std::filesystem::path look_out = out;
      look_out.replace_filename(out.stem().string() + "-fitted" + out.extension().string());
      std::ofstream look_file(look_out, std::ios::binary);
      look_file << "P6\n" << look_frame->width << " " << look_frame->height << "\n255\n";
      look_file.write(reinterpret_cast<const char*>(look_rgb.data()),
                      static_cast<std::streamsize>(look_rgb.size()));
      if (!look_file) status = fail("write", look_out.string());
    }
    std::fprintf(stderr, "starting_look_render: %s: %s, %.0f K, tint %.0f%s%s%s\n",
                 raw.filename().c_str(),
                 start->recipe.profile ? start->recipe.profile->name.c_str() : "no profile",
                 start->recipe.temperature, start->recipe.tint,
                 fitted ? "; Camera Look (fitted) listed" : "; no fitted look",
                 start->note ? "; " : "", start->note ? start->note->c_str() : "");
  }
  std::filesystem::remove_all(cache);
  return status;
}

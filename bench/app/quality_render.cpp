// One full-size render of a raw photo as an export would make it, for the side-by-side run with
// darktable-cli and rawtherapee-cli (bench/engine/quality_peers.sh): open, full-quality decode
// kept out of every cache, the photo's default recipe, the full-size view, 8-bit sRGB and a
// quality-95 JPEG written to the output path. Prints the time of each step to standard error.
//   quality_render RAW OUT.jpg
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/memory.h"
#include "app/raw_engine/raw_engine.h"
#include "trevanoke/core/engine_context.h"
#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/view_render.h"

namespace core = trevanoke::core;
namespace bridge = pelquora::app::raw_engine;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int fail(const char* step, const std::string& message) {
  std::fprintf(stderr, "quality_render: %s: %s\n", step, message.c_str());
  return 1;
}

}  // namespace

// The allocator as the application sets it up.
PELQUORA_RESTART_WITH_HUGE_PAGES;

int main(int argc, char** argv) {
  pelquora::app::finish_huge_page_restart();
  pelquora::app::bound_allocator_arenas();
  pelquora::app::return_large_blocks_when_freed();
  if (argc != 3) {
    std::fprintf(stderr, "usage: quality_render RAW OUT.jpg\n");
    return 2;
  }
  const std::filesystem::path raw = argv[1];
  const std::filesystem::path out = argv[2];
  const auto cache = std::filesystem::temp_directory_path() / "pelquora-quality-render-cache";
  std::filesystem::remove_all(cache);

  const auto start = Clock::now();
  // The GPU device is looked for beside the open and the decode: a running application has
  // found it by its first preview, so an export there never waits for the search. The context
  // is never destroyed (the process ends with _Exit), as an early search requires.
  core::EngineOptions options = core::set_engine_cache({}, cache, "bench");
  options.open_gpu_early = true;
  auto context = core::create_engine_context(std::move(options));
  if (!context) return fail("engine", context.error().display());
  auto opened = core::open_photo(*context, raw);
  if (!opened) return fail("open", opened.error().display());
  const double t_open = ms_since(start);

  auto t = Clock::now();
  auto decoded = core::decode_photo(**opened, true, true);
  if (!decoded) return fail("decode", decoded.error().display());
  const double t_decode = ms_since(t);

  t = Clock::now();
  auto defaults = core::set_raw_defaults(*context, {});
  auto recipe = core::default_recipe_for_photo(**opened, *defaults);
  if (!recipe) return fail("recipe", recipe.error().display());
  auto frame = core::render_view(**context, **decoded, recipe->recipe, core::ViewFull{});
  if (!frame) return fail("render", frame.error().display());
  const double t_render = ms_since(t);

  t = Clock::now();
  bridge::RgbImage rgb{frame->width, frame->height, core::to_rgb8(frame->pixels)};
  // Nothing reads the float frame again: it goes before the encode.
  frame->pixels = core::FramePixels();
  auto jpeg = bridge::encode_rgb_jpeg(rgb, 95, 0);
  if (!jpeg) return fail("encode", jpeg.error());
  std::ofstream file(out, std::ios::binary);
  file.write(reinterpret_cast<const char*>(jpeg->data()),
             static_cast<std::streamsize>(jpeg->size()));
  file.close();
  if (!file) return fail("write", out.string());
  const double t_encode = ms_since(t);

  std::fprintf(stderr,
               "quality_render: %u x %u: open %.0f ms, decode %.0f ms, render %.0f ms, "
               "8-bit and JPEG %.0f ms, total %.0f ms\n",
               frame->width, frame->height, t_open, t_decode, t_render, t_encode, ms_since(start));
  std::filesystem::remove_all(cache);
  // The export is done once its file is written, as the application reports it; the photo, the
  // frame and the pools are memory and threads the system takes back at once, so the process
  // ends without tearing them down one by one.
  std::fflush(nullptr);
  std::_Exit(0);
}

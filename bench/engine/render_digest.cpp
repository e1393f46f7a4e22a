// Digests of real renders, for checking that a change to the engine leaves every pixel as it
// was: each photo at several preview long edges and at full size, with the default develop and
// with a recipe that turns on the tone, local-contrast, detail and effect stages. Prints one
// line a render (photo, recipe, view, size, FNV-1a of the float samples' bits); compare the
// output of two builds with diff.
//   render_digest [PHOTO...]
#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "trevanoke/core/engine_context.h"
#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/render_photo.h"
#include "trevanoke/core/view_render.h"
#include "trevanoke/engine/render/quality_render.h"

namespace core = trevanoke::core;
namespace model = trevanoke::model;

namespace {

// Running hash: the order of the add calls is part of the result, so the same bytes fed in another
// order give another digest. Start a fresh object for each image.
struct Fnv {
  uint64_t h = 1469598103934665603ull;
  void add(uint8_t b) {
    h ^= b;
    // Unsigned multiplication wraps modulo 2^64, which C++ defines, so overflow here is part of
    // the hash.
    h *= 1099511628211ull;
  }
  // Hashes the bit pattern and not the numeric value, so 0.0f and -0.0f give different digests, as
  // does a change in the lowest mantissa bit.
  void add(float v) {
    const auto bits = std::bit_cast<uint32_t>(v);
    // Shifting takes the low byte first whatever the machine's byte order: 1.0f is 0x3f800000 and
    // feeds 00, 00, 80, 3f. The cast to uint8_t selects the byte overload; a bare uint32_t would
    // be ambiguous between the two.
    for (int i = 0; i < 4; ++i) add(static_cast<uint8_t>(bits >> (8 * i)));
  }
};

// Covers the samples alone, not the frame's width or height, which is why main prints the size
// beside the digest. A frame holds either floats or RGBA bytes, and std::get throws if it is
// neither.
uint64_t fnv1a(const core::FramePixels& pixels) {
  Fnv h;
  if (const auto* f = std::get_if<core::FloatRgbPixels>(&pixels)) {
    for (float v : f->samples) h.add(v);
  } else {
    for (uint8_t b : std::get<core::Rgba8Pixels>(pixels).bytes) h.add(b);
  }
  return h.h;
}

// Takes the recipe by value, so the caller's default recipe stays as it was and can be rendered
// beside this one.
model::Recipe busy(model::Recipe r) {
  // Exposure is raised from the photo's own starting value, for example 0.5 to 0.8; the settings
  // below replace whatever the start recipe held.
  r.exposure += 0.3f;
  r.contrast = 0.2f;
  r.highlights = -0.4f;
  r.shadows = 0.3f;
  r.whites = 0.1f;
  r.blacks = -0.1f;
  r.saturation = 0.15f;
  r.vibrance = 0.2f;
  r.noise_luma = 0.3f;
  r.noise_chroma = 0.4f;
  r.sharpening = 0.6f;
  r.effects.clarity = 0.3f;
  r.effects.texture = 0.25f;
  r.effects.dehaze = 0.15f;
  r.effects.vignette = -0.3f;
  r.effects.grain = 0.2f;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> photos;
  for (int i = 1; i < argc; ++i) photos.emplace_back(argv[i]);
  // The built-in list applies only when no path is given; one argument replaces it completely.
  if (photos.empty()) {
    photos = {"/usr/share/doc/rawtran/IMG_5952.CR2",
              PELQUORA_SHARED_DIR "/rawsamples/Canon_EOS-D30.CRW",
              PELQUORA_SHARED_DIR "/rawsamples/Kodak_DC50_DC0008L.KDC",
              PELQUORA_SHARED_DIR "/rawsamples/Blackmagic_PocketCinema4K_12bit.dng",
              "/usr/share/backgrounds/mate/nature/Garden.jpg"};
  }
  auto context = core::create_engine_context({});
  if (!context) {
    // Errors of the setup go to stderr, which keeps stdout to the lines that are compared.
    std::fprintf(stderr, "render_digest: %s\n", context.error().display().c_str());
    return 1;
  }
  const std::vector<core::View> views = {core::ViewLongEdge{256}, core::ViewLongEdge{640},
                                         core::ViewLongEdge{1024}, core::ViewLongEdge{1800},
                                         core::ViewFull{}};
  // Counts photos that cannot be opened or decoded. A missing photo or a failed single render
  // prints its line and leaves the exit status alone.
  int failures = 0;
  for (const auto& path : photos) {
    if (!std::filesystem::exists(path)) {
      // Only the file name is printed, so two runs on copies in different directories still
      // compare equal.
      std::printf("%s missing\n", path.filename().c_str());
      continue;
    }
    auto opened = core::open_photo(*context, path);
    if (!opened) {
      std::printf("%s open failed: %s\n", path.filename().c_str(),
                  opened.error().display().c_str());
      ++failures;
      continue;
    }
    auto defaults = core::set_raw_defaults(*context, {});
    auto start = core::default_recipe_for_photo(**opened, *defaults);
    auto decoded = core::decode_photo(**opened, true, true);
    if (!start || !decoded) {
      std::printf("%s decode failed\n", path.filename().c_str());
      ++failures;
      continue;
    }
    const std::pair<const char*, model::Recipe> recipes[] = {{"default", start->recipe},
                                                             {"busy", busy(start->recipe)}};
    for (const auto& [name, recipe] : recipes) {
      for (const auto& view : views) {
        auto frame = core::render_view(**context, **decoded, recipe, view);
        // The list of views holds just these two alternatives, so the std::get on the second
        // branch cannot throw. Another kind of view in the list needs its own label here.
        std::string label = std::holds_alternative<core::ViewFull>(view)
                                ? std::string("full")
                                : std::to_string(std::get<core::ViewLongEdge>(view).long_edge);
        if (!frame) {
          std::printf("%s %s %s failed: %s\n", path.filename().c_str(), name, label.c_str(),
                      frame.error().display().c_str());
          continue;
        }
        std::printf("%s %s %s %ux%u %016llx\n", path.filename().c_str(), name, label.c_str(),
                    frame->width, frame->height,
                    static_cast<unsigned long long>(fnv1a(frame->pixels)));
        // Flushing after each render keeps the finished lines if a later render crashes while the
        // output goes to a file or pipe.
        std::fflush(stdout);
      }
      // The quality render the exports and measurements run, beside the preview renderer.
      auto photo = core::render_photo_of(**decoded);
      if (!photo) continue;
      for (uint32_t long_edge : {1024u, 0u}) {
        // A new workspace for each size, so nothing held in one can carry over into the next
        // digest.
        core::RenderWorkspace workspace;
        auto pixels = trevanoke::engine::render_pixels(*photo, recipe, long_edge, std::nullopt,
                                                       nullptr, workspace.services);
        if (!pixels) {
          std::printf("%s %s quality-%u failed: %s\n", path.filename().c_str(), name, long_edge,
                      pixels.error().message.c_str());
          continue;
        }
        // Hashes pixel by pixel with the channels together, in storage order. These lines carry no
        // image size.
        Fnv h;
        for (const auto& p : pixels->pixels)
          for (float v : p) h.add(v);
        std::printf("%s %s quality-%u %016llx\n", path.filename().c_str(), name, long_edge,
                    static_cast<unsigned long long>(h.h));
        std::fflush(stdout);
      }
    }
  }
  return failures == 0 ? 0 : 1;
}

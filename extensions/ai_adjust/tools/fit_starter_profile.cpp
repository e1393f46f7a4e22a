// Fits the built-in "Natural & Clean (Starter)" profile: the nature wallpapers of
// mate-backgrounds, each cut into scenes and re-lit with a spread of exposure and colour-cast
// changes, paired with the sliders of a normalising rule (mean linear luminance brought part of
// the way to 0.18, warmth part of the way to neutral), and a Stage 1 ridge model fitted on them.
// Usage: fit_starter_profile OUTPUT.pqprofile
#include <cmath>
#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "extensions/ai_adjust/photo_identity.h"
#include "extensions/ai_adjust/profile_document.h"
#include "extensions/ai_adjust/tests/wallpaper_photos.h"
#include "extensions/ai_adjust/training_pipeline.h"

namespace ai = pelquora::ai_adjust;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fit_starter_profile OUTPUT.pqprofile\n");
    return 2;
  }
  const auto photos = ai::testing::wallpaper_photos();
  if (photos.empty()) {
    std::fprintf(stderr, "mate-backgrounds and libjpeg-turbo-progs must be installed\n");
    return 1;
  }
  std::mt19937 rng(20261227);
  std::uniform_real_distribution<float> stops(-1.5f, 1.5f), cast(-0.4f, 0.4f);
  std::vector<ai::TrainingSample> samples;
  for (std::size_t p = 0; p < photos.size(); ++p) {
    const auto photo = ai::testing::load_photo_preview(photos[p], 384);
    if (!photo) {
      std::fprintf(stderr, "could not decode %s\n", photos[p].c_str());
      return 1;
    }
    const auto scenes = ai::testing::scenes_of(*photo);
    for (std::size_t s = 0; s < scenes.size(); ++s) {
      for (int v = 0; v < 4; ++v) {
        // The first variant of each scene keeps the photo's own light.
        const float e = v == 0 ? 0.0f : stops(rng);
        const float c = v == 0 ? 0.0f : cast(rng);
        const ai::NeutralPreview relit = ai::testing::relight(scenes[s], e, c);
        const ai::FeatureVector f = ai::extract_features(relit);
        if (std::fabs(f[31]) >= 2.5f || std::fabs(f[32]) >= 2.5f) continue;
        const ai::testing::LookOffsets off = ai::testing::look_offsets(relit);
        ai::TrainingSample sample;
        sample.key = ai::sample_key(fmt::format("{}:{}:{}", photos[p].filename().string(), s, v));
        sample.features.assign(f.begin(), f.end());
        sample.targets[0] = std::clamp(-0.6f * off.exposure, -1.5f, 1.5f);
        sample.targets[11] =
            std::clamp(ai::kNeutralTemperatureMired + 25.0f * off.warmth,
                       ai::kNeutralTemperatureMired - 50.0f, ai::kNeutralTemperatureMired + 50.0f);
        sample.has_raw_wb = true;
        samples.push_back(std::move(sample));
      }
    }
  }
  ai::PelquoraProfile profile;
  profile.id = "natural-and-clean-starter";
  profile.name = "Natural & Clean (Starter)";
  profile.author = "Pelquora Editor";
  profile.notes =
      "Built-in starter: brings exposure and white balance part of the way to a neutral, "
      "evenly lit look. Fitted on re-lit nature photographs; train your own profile to learn "
      "your style.";
  auto trained = ai::train_from_samples(profile, {}, samples, std::nullopt);
  if (!trained) {
    std::fprintf(stderr, "%s\n", trained.error().c_str());
    return 1;
  }
  ai::PelquoraProfile starter = std::move(trained->profile);
  // A starter ships its model without the samples; fixed times keep the file reproducible.
  starter.samples.clear();
  starter.sample_count = 0;
  starter.created_unix = starter.updated_unix = 1766793600;
  if (auto ok = ai::save_profile_json(argv[1], starter); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 1;
  }
  std::printf(
      "%zu samples, lambda %g, kernel blend %g, validation MAE exposure %g temperature %g\n",
      samples.size(), double{starter.stage1->lambda}, double{starter.stage1->kernel_blend},
      double{starter.stage1->val_mae[0]}, double{starter.stage1->val_mae[11]});
  return 0;
}

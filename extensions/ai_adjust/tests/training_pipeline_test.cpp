/*
 * Checks training from three sides: small synthetic samples pin down the merge, count, weighting
 * and error rules, temporary profile stores show what a run leaves on disk, and re-lit photographs
 * show whether a fitted model carries over to new pictures. The synthetic samples have three
 * features, so tests that need a failing fit change that length, and their stamps drive recency
 * and eviction. Tests on disk feed the profile returned or saved by one run into the next, because
 * its sample count must agree with the stored bank. Tests that need photographs skip themselves
 * when none are found.
 */
#include "extensions/ai_adjust/training_pipeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>

#include "extensions/ai_adjust/photo_identity.h"
#include "extensions/ai_adjust/sample_bank.h"
#include "extensions/ai_adjust/tests/wallpaper_photos.h"

namespace pelquora::ai_adjust {
namespace {

namespace fs = std::filesystem;

// A sample whose exposure target is a known linear function of its three features.
TrainingSample sample(const std::string& key, float x, uint64_t stamp = 0) {
  TrainingSample s;
  s.key = key;
  s.features = {x, std::sin(x), 0.5f * x};
  // The clamp acts only beyond |x| = 7.5: x = 5 gives 2, while x = 8 would give 3.2 and is held at
  // 3.
  s.targets[0] = std::clamp(0.4f * x, -3.0f, 3.0f);
  s.targets[kSliderCount - 2] = kNeutralTemperatureMired;
  s.hsl[0] = x;
  s.trained_unix = stamp;
  return s;
}
std::vector<TrainingSample> samples(std::size_t n, const std::string& prefix = "k") {
  std::vector<TrainingSample> out;
  for (std::size_t i = 0; i < n; ++i) {
    // The x values run from -8 to 8 and start again after 17 samples, so index 17 has the features
    // of index 0 but its own key. Samples from one call therefore never merge with each other; a
    // second call with the same prefix would collide with the first.
    out.push_back(sample(prefix + std::to_string(i), static_cast<float>(i % 17) - 8.0f));
  }
  return out;
}

PelquoraProfile profile_named(const std::string& name) {
  PelquoraProfile p;
  p.id = slugify_profile_id(name);
  p.name = name;
  return p;
}

// The guard compares the count in the profile with the bank alone: 80 stored against 120 trained
// is refused even though new samples come along, since those cannot replace what is missing.
TEST(TrainFromSamples, RefusesABankThatLostSamplesTheProfileWasTrainedOn) {
  PelquoraProfile p = profile_named("Wedding Look");
  p.sample_count = 120;
  const auto r = train_from_samples(p, samples(80), samples(5, "new"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "\"Wedding Look\" was trained on 120 photos, but only 80 training samples are stored "
            "locally. Import its companion .pqbank file or rebuild via Step 1: Initial Training "
            "so earlier photos are not lost.");
  // A count of zero switches the guard off, so the same 80 samples now train. It also lets the
  // empty call below get past the guard and reach the error about having nothing to train on.
  p.sample_count = 0;
  EXPECT_TRUE(train_from_samples(p, samples(80), samples(5, "new"), std::nullopt));
  EXPECT_EQ(train_from_samples(p, {}, {}, std::nullopt).error(),
            "No valid edited samples were found to train on.");
}

// The new samples are first reduced among themselves: "d" = 4 takes place 0, "b" = 5 place 1, and
// "d" = 6 overwrites place 0. The bank then gives up its own "b", leaving a and c, and the reduced
// new samples follow as d and b. The duplicate "d" counts once as added and "b" once as updated.
TEST(TrainFromSamples, MergesByKeyWithTheLaterCopyWinning) {
  std::vector<TrainingSample> bank{sample("a", 1), sample("b", 2), sample("c", 3)};
  std::vector<TrainingSample> fresh{sample("d", 4), sample("b", 5), sample("d", 6)};
  const auto r = train_from_samples(profile_named("P"), bank, fresh, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> keys;
  for (const auto& s : r->samples) keys.push_back(s.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "d", "b"}));
  EXPECT_EQ(r->samples[2].features[0], 6.0f);  // the second "d", at the first one's place
  EXPECT_EQ(r->added, 1u);
  EXPECT_EQ(r->updated, 1u);
  EXPECT_EQ(r->profile.stage, ProfileStage::kStage1);
  EXPECT_EQ(r->profile.sample_count, 4u);
  EXPECT_TRUE(r->profile.stage1);
  EXPECT_FALSE(r->profile.stage2);
  EXPECT_GT(r->profile.updated_unix, 0u);
  EXPECT_EQ(r->profile.created_unix, r->profile.updated_unix);
  // Four samples are below the embedding limit, so the profile carries the whole merged set in the
  // same order.
  EXPECT_EQ(r->profile.samples, r->samples);
}

// One sample more than the limit is enough to show which end is cut: k0 goes, while the count
// still covers all 501 samples the model was fitted on.
TEST(TrainFromSamples, EmbedsOnlyTheLast500Samples) {
  const auto r = train_from_samples(profile_named("P"), {}, samples(501), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->profile.samples.size(), 500u);
  EXPECT_EQ(r->profile.samples.front().key, "k1");
  EXPECT_EQ(r->profile.samples.back().key, "k500");
  EXPECT_EQ(r->profile.sample_count, 501u);
}

// The threshold is tested in whole numbers, 5 * usable >= 4 * total. With 10 samples the right
// side is 40, so 8 usable embeddings just reach it and 7 do not.
TEST(TrainFromSamples, FitsStage2OnlyWhenFourFifthsHaveMatchingEmbeddings) {
  const EncoderInfo encoder{"encoder.onnx", "ABCDEF", 224};
  struct Case {
    std::size_t with_embedding;
    std::string digest;
    bool stage2;
  };
  const Case cases[] = {
      {7, "abcdef", false},  // 35 < 40
      {8, "abcdef", true},   // letter case is ignored
      {8, "", true},         // no digest matches any encoder
      {10, "other", false},  // another encoder's embeddings
  };
  for (const Case& c : cases) {
    std::vector<TrainingSample> set = samples(10);
    for (std::size_t i = 0; i < c.with_embedding; ++i) {
      set[i].vision_embedding = {0.1f * static_cast<float>(i), 1.0f};
      set[i].vision_encoder_sha256 = c.digest;
    }
    const auto r = train_from_samples(profile_named("P"), {}, set, encoder);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->profile.stage2.has_value(), c.stage2) << c.with_embedding << " " << c.digest;
    if (c.stage2) {
      EXPECT_EQ(r->profile.stage, ProfileStage::kStage2);
      EXPECT_EQ(r->profile.stage2->embedding_dim, 2u);
      EXPECT_EQ(r->profile.stage2->vision_weight, 1.5f);
      EXPECT_EQ(r->profile.stage2->encoder_sha256, "ABCDEF");
      // The Stage 2 input joins the 2 embedding values to the 3 features, so its scaler must hold
      // 5 means.
      EXPECT_EQ(r->profile.stage2->ridge.scaler.mean.size(), 5u);
    }
  }
  // Without an encoder an earlier Stage 2 model is dropped.
  PelquoraProfile p = profile_named("P");
  p.stage2 = Stage2Model{};
  const auto r = train_from_samples(p, {}, samples(4), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->profile.stage2);
}

TEST(TrainFromSamples, MismatchedFeatureLengthsAreTheFitsError) {
  std::vector<TrainingSample> bank = samples(3);
  // One sample now has four features while its neighbours have three. The fit reports this as an
  // error, which must come back to the caller as a failed result.
  bank[1].features.push_back(1.0f);
  EXPECT_FALSE(train_from_samples(profile_named("P"), bank, {}, std::nullopt));
}

// Stamps 1000 and 1059 lie 59 seconds apart, one short of the limit, so the weights stay equal. At
// 1060 the raw weights become 0.65 for the oldest, 1.35 for the newest and 0.65 for the unstamped
// sample; dividing by their mean of about 0.883 gives about 0.736, 1.528 and 0.736.
TEST(RecencyWeights, SpanTheOldestToTheNewestOnceStampsCoverAMinute) {
  std::vector<TrainingSample> set{sample("a", 0, 1000), sample("b", 0, 1059), sample("c", 0, 0)};
  for (float w : recency_weights(set)) EXPECT_EQ(w, 1.0f);
  set[1].trained_unix = 1060;
  const auto w = recency_weights(set);
  const double mean = (0.65 + 1.35 + 0.65) / 3.0;
  EXPECT_FLOAT_EQ(w[0], static_cast<float>(0.65 / mean));
  EXPECT_FLOAT_EQ(w[1], static_cast<float>(1.35 / mean));
  EXPECT_FLOAT_EQ(w[2], static_cast<float>(0.65 / mean));
}

// The outlier 300 does not move the median of 1, 2 and 300, which a mean would follow. With 500,
// 500 and 300 the median is 500, and only then does the clamp to 100 show.
TEST(HslBaseline, IsTheClampedWeightedMedianPerPosition) {
  std::vector<TrainingSample> set{sample("a", 1), sample("b", 2), sample("c", 300)};
  const HslValues b = hsl_baseline(set, std::vector<float>{1, 1, 1});
  EXPECT_EQ(b[0], 2.0f);
  set[0].hsl[0] = set[1].hsl[0] = 500.0f;
  EXPECT_EQ(hsl_baseline(set, std::vector<float>{1, 1, 1})[0], 100.0f);
  EXPECT_EQ(hsl_baseline({}, {}), HslValues{});
}

class TrainAndSave : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folders. The folder is emptied first because an earlier process with the same id may have
    // left files behind.
    base_ = fs::temp_directory_path() /
            fmt::format("pq-train-{}-{}", ::getpid(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    store_ = open_profile_store(base_, {});
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
  ProfileStore store_;
};

TEST_F(TrainAndSave, KeepsAllSamplesInTheBankAndTheLast500InTheDocument) {
  auto first =
      train_and_save_profile(store_, profile_named("Big"), samples(700, "a"), std::nullopt);
  ASSERT_TRUE(first) << first.error();
  // The second run starts from the profile the first one returned, whose count of 700 must be met
  // by the bank on disk. The run therefore passes only if the first one stored all 700 samples and
  // not just the 500 embedded ones.
  auto second = train_and_save_profile(store_, first->profile, samples(500, "b"), std::nullopt);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->added, 500u);
  const auto saved = parse_profile_json(profile_path(store_, "big"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->samples.size(), 500u);
  EXPECT_GE(saved->sample_count, 1200u);
  const auto bank = read_sample_bank(bank_path(store_, "big"));
  ASSERT_TRUE(bank) << bank.error();
  EXPECT_EQ(bank->size(), 1200u);
}

// The profile document and the bank are compared by digest before and after, so even a rewrite
// with changed content in one of the two would be noticed.
TEST_F(TrainAndSave, AFailedTrainingWritesNothing) {
  auto first = train_and_save_profile(store_, profile_named("Keep"), samples(20), std::nullopt);
  ASSERT_TRUE(first) << first.error();
  const auto document = file_sha256_hex(profile_path(store_, "keep"));
  const auto bank = file_sha256_hex(bank_path(store_, "keep"));
  std::vector<TrainingSample> bad = samples(1, "x");
  // Seven features against the three of the stored samples make the fit fail, which happens after
  // the bank was loaded and before anything is saved.
  bad[0].features.resize(7);
  EXPECT_FALSE(train_and_save_profile(store_, first->profile, bad, std::nullopt));
  EXPECT_EQ(file_sha256_hex(profile_path(store_, "keep")), document);
  EXPECT_EQ(file_sha256_hex(bank_path(store_, "keep")), bank);
  // A bank that can no longer be read is the run's error, not an empty bank.
  { std::ofstream(bank_path(store_, "keep"), std::ios::trunc) << "PQBANK01"; }
  // These samples would train well by themselves, so success here would mean that the unreadable
  // bank had been taken for an empty one and its samples lost.
  EXPECT_FALSE(train_and_save_profile(store_, first->profile, samples(3, "y"), std::nullopt));
}

// A bank at its cap (a small one here) still trains: the oldest samples are left out so that
// the bank stays within it, the profile counts what it was trained on, and it trains again.
TEST_F(TrainAndSave, ABankAtItsCapLeavesOutItsOldestSamples) {
  std::vector<TrainingSample> bank;
  for (uint64_t i = 0; i < 40; ++i) {
    bank.push_back(sample("old" + std::to_string(i), static_cast<float>(i % 9), 1000 + i));
  }
  // Two unstamped samples, from a bank older than the stamps, go first.
  bank[7].trained_unix = bank[30].trained_unix = 0;
  // The cap is exactly the size of the 40 stored samples, so the bank is full and a further sample
  // has to push another one out.
  store_.bank_max_bytes = sample_bank_bytes(bank);
  PelquoraProfile profile = profile_named("Full");
  profile.sample_count = bank.size();
  ASSERT_TRUE(write_sample_bank(bank_path(store_, "full"), bank));
  // Five new photos and a newer edit of an old one.
  std::vector<TrainingSample> fresh;
  for (int i = 0; i < 5; ++i)
    fresh.push_back(sample("new" + std::to_string(i), 0.5f * static_cast<float>(i), 5000));
  // This edit takes the place of the stored "old20", so it adds no sample, but it moves to the end
  // of the order with the new ones.
  fresh.push_back(sample("old20", 3, 5000));

  auto trained = train_and_save_profile(store_, profile, fresh, std::nullopt);
  ASSERT_TRUE(trained) << trained.error();
  EXPECT_EQ(trained->added, 5u);
  EXPECT_EQ(trained->updated, 1u);
  // Merging gives 39 untouched samples plus 6 new or edited ones, 45 in all. The two unstamped
  // ones, old7 and old30, go first, then old0, old1 and old2 with the lowest stamps, which brings
  // the bank back to 40.
  EXPECT_EQ(trained->left_out, 5u);
  const auto kept = read_sample_bank(bank_path(store_, "full"));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_LE(fs::file_size(bank_path(store_, "full")), store_.bank_max_bytes);
  std::vector<std::string> keys;
  for (const TrainingSample& s : *kept) keys.push_back(s.key);
  // The survivors keep their order: 34 old samples without the evicted ones and old20, then the
  // five new ones, then the edited old20.
  std::vector<std::string> expected;
  for (int i = 3; i < 40; ++i) {
    if (i != 7 && i != 30 && i != 20) expected.push_back("old" + std::to_string(i));
  }
  for (int i = 0; i < 5; ++i) expected.push_back("new" + std::to_string(i));
  expected.push_back("old20");
  EXPECT_EQ(keys, expected);
  // The count has to drop to what was kept. If it still included evicted samples, the next run
  // would find fewer in the bank than the profile claims and be refused.
  EXPECT_EQ(trained->profile.sample_count, kept->size());
  const auto saved = parse_profile_json(profile_path(store_, "full"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->sample_count, kept->size());

  // The next training, from the saved profile, is not refused for the samples left out.
  auto again = train_and_save_profile(store_, *saved, {sample("new5", 1, 6000)}, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  // The bank is full again with 40 samples, so the one new sample costs one old one.
  EXPECT_EQ(again->left_out, 1u);
  EXPECT_LE(fs::file_size(bank_path(store_, "full")), store_.bank_max_bytes);
}

// Real wallpapers re-lit by known exposure and colour-cast changes: the correcting sliders are
// known, and a profile trained on some photos must find them on photos it never saw.
class KnownRelation : public ::testing::Test {
 protected:
  // Photos are split as wholes: those at index 3, 7, 11 and so on are held out with all their
  // scenes and variants, so no crop of a training photo can turn up among the held-out samples.
  // With fewer than four photos nothing is held out and the tests skip.
  struct Made {
    std::vector<TrainingSample> train, held_out;
  };
  // Targets by a normalising rule: the exposure that brings the re-lit photo's mean linear
  // luminance to 0.18 and a temperature that takes out its warmth (red over blue); `curve`
  // bends the exposure target into a non-linear function of the same quantity.
  static Made make(bool curve) {
    Made made;
    const auto photos = testing::wallpaper_photos();
    // A fixed seed repeats the same light changes on each run, so the error limits below are not
    // tested against new random data every time.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> stops(-1.5f, 1.5f), cast(-0.4f, 0.4f);
    for (std::size_t p = 0; p < photos.size(); ++p) {
      const auto photo = testing::load_photo_preview(photos[p], 96);
      if (!photo) continue;
      const auto scenes = testing::scenes_of(*photo);
      // Each scene comes up three times, every time with its own light; a photo with all 14 scenes
      // gives 42 variants.
      for (std::size_t v = 0; v < 3 * scenes.size(); ++v) {
        const NeutralPreview& scene = scenes[v % scenes.size()];

        // Both numbers are drawn before the check that may drop the variant, so a dropped variant
        // does not shift the numbers later ones receive.
        const float e = stops(rng), c = cast(rng);
        TrainingSample s;
        s.key = fmt::format("{}-{}", p, v);
        const NeutralPreview relit = testing::relight(scene, e, c);
        const testing::LookOffsets off = testing::look_offsets(relit);
        const FeatureVector f = extract_features(relit);
        // A colour balance beyond what the features measure (their ratios stop at e^2.5) has
        // no true relation to learn.
        if (std::fabs(f[31]) >= 2.5f || std::fabs(f[32]) >= 2.5f) continue;
        s.features.assign(f.begin(), f.end());
        // Targets come from the re-lit picture as measured, not from the drawn e and c, because
        // clipping and the photo's own light also count. A measured offset of +1 stop gives -1 on
        // the straight rule; on the curved one +1 and -1 both give -0.4 and 0 gives -1, which no
        // straight line can follow.
        s.targets[0] = std::clamp(curve ? 0.6f * off.exposure * off.exposure - 1.0f : -off.exposure,
                                  -3.0f, 3.0f);
        // A warmth of 0.25 puts the target 10 above neutral.
        s.targets[11] = kNeutralTemperatureMired + 40.0f * off.warmth;
        s.has_raw_wb = true;
        (p % 4 == 3 ? made.held_out : made.train).push_back(std::move(s));
      }
    }
    return made;
  }
  // Returns the mean absolute error of the predictions and, as a yardstick, the error made by
  // always guessing the mean target of the set. Targets 1 and 3 have mean 2 and spread 1. The set
  // must not be empty, since both sums are divided by its size.
  static std::pair<double, double> error_and_spread(const RidgeModel& m,
                                                    const std::vector<TrainingSample>& set,
                                                    std::size_t slider) {
    double err = 0.0, mean = 0.0, spread = 0.0;
    for (const auto& s : set) mean += s.targets[slider];
    mean /= static_cast<double>(set.size());
    for (const auto& s : set) {
      err += std::fabs(predict_ridge(m, s.features)[slider] - s.targets[slider]);
      spread += std::fabs(s.targets[slider] - mean);
    }
    return {err / static_cast<double>(set.size()), spread / static_cast<double>(set.size())};
  }
};

TEST_F(KnownRelation, HeldOutPhotosGetTheirCorrectingSliders) {
  const Made made = make(false);
  if (made.held_out.empty()) GTEST_SKIP() << "mate-backgrounds or djpeg is not installed";
  const auto r = train_from_samples(profile_named("Known"), {}, made.train, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // These are the two sliders that `make` gives a relation to learn.
  for (std::size_t slider : {std::size_t{0}, std::size_t{11}}) {
    const auto [err, spread] = error_and_spread(*r->profile.stage1, made.held_out, slider);
    std::printf("slider %zu: held-out mean error %.3f, mean spread of the targets %.3f\n", slider,
                err, spread);
    // The model has to at least halve the error of a constant guess, a limit that scales with how
    // far the targets vary.
    EXPECT_LT(err, 0.5 * spread) << slider;
  }
}

TEST_F(KnownRelation, KernelRidgeDoesAtLeastAsWellAsLinearOnACurvedRelation) {
  const Made made = make(true);
  if (made.held_out.empty()) GTEST_SKIP() << "mate-backgrounds or djpeg is not installed";
  const auto r = train_from_samples(profile_named("Curved"), {}, made.train, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  const RidgeModel& blended = *r->profile.stage1;
  // Both models come from the same fit and differ only in the blend, so the difference in error is
  // due to the kernel part alone.
  RidgeModel linear = blended;
  linear.kernel_blend = 0.0f;
  const double kernel_err = error_and_spread(blended, made.held_out, 0).first;
  const double linear_err = error_and_spread(linear, made.held_out, 0).first;
  std::printf("curved exposure: kernel blend %.2f error %.3f, linear error %.3f\n",
              double{blended.kernel_blend}, kernel_err, linear_err);
  // Without this check a fit that chose a blend of zero would compare two identical models, and
  // the next line would pass without showing anything.
  EXPECT_GT(blended.kernel_blend, 0.0f);
  EXPECT_LE(kernel_err, linear_err);
}

}  // namespace
}  // namespace pelquora::ai_adjust

namespace pelquora::ai_adjust {
namespace {

// The shipped starter, found as the application finds it: in its resource folder.
TEST(StarterProfile, IsListedAndBringsExposureAndWarmthTowardsNeutral) {
  // The user folder is a fresh temporary path, so the single profile listed must come from the
  // resource folder.
  const ProfileStore store = open_profile_store(
      fs::temp_directory_path() / fmt::format("pq-starter-{}", ::getpid()), {PELQUORA_STARTER_DIR});
  const auto listed = list_all_profiles(store);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].is_starter);
  EXPECT_EQ(listed[0].profile.name, "Natural & Clean (Starter)");
  EXPECT_TRUE(is_builtin_profile(store, "natural-and-clean-starter"));
  const RidgeModel& model = *listed[0].profile.stage1;
  // The scaler must match the length of the feature vectors made below, or the predictions would
  // have no meaning; a mismatch ends the test here.
  ASSERT_EQ(model.scaler.mean.size(), kFeatureCount);
  // A model with the right sizes but all-zero weights would pass the checks above, so one real
  // weight is required. This part needs no photographs and therefore runs before the skip.
  const bool any_weight = std::ranges::any_of(model.linear_weights, [](const auto& row) {
    return std::ranges::any_of(row, [](float w) { return w != 0.0f; });
  });
  EXPECT_TRUE(any_weight);

  const auto photos = testing::wallpaper_photos();
  if (photos.empty()) GTEST_SKIP() << "mate-backgrounds or djpeg is not installed";
  const auto photo = testing::load_photo_preview(photos.back(), 384);
  ASSERT_TRUE(photo);
  auto predict = [&](float stops, float cast) {
    const FeatureVector f = extract_features(testing::relight(*photo, stops, cast));
    return predict_ridge(model, f);
  };
  // Only the direction is tested, not the amount: the same photo at +1 and -1 stop differs by two
  // stops of gain, and the brighter one must get the lower exposure.
  EXPECT_LT(predict(1.0f, 0.0f)[0], predict(-1.0f, 0.0f)[0]);    // darkens the brighter one
  EXPECT_GT(predict(0.0f, 0.3f)[11], predict(0.0f, -0.3f)[11]);  // cools the warmer one
}

}  // namespace
}  // namespace pelquora::ai_adjust

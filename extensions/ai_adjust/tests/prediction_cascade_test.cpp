/*
 * Checks how a slider prediction is chosen: Stage 3, then Stage 2, then Stage 1, then the
 * rule-based starter, each failure falling to the next with a note. The neural stage is passed in
 * as a callback, so the tests can make it fail, cancel or return fixed sliders without any
 * network. The starter's rules and the lookup of model files by name are tested on their own
 * first.
 */
#include "extensions/ai_adjust/prediction_cascade.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace pelquora::ai_adjust {
namespace {

namespace fs = std::filesystem;

// Starts from a fixed set of four features and overrides the listed ones, so a test changes only
// what it is about. The 0.48 at index 8 is the starter's exposure anchor: log2(0.48 / 0.48) is 0.
std::vector<float> features_with(std::initializer_list<std::pair<std::size_t, float>> set) {
  std::vector<float> f(96, 0.0f);
  f[4] = 0.1f;
  f[8] = 0.48f;
  f[12] = 0.9f;
  f[30] = 0.5f;
  for (auto [i, v] : set) f[i] = v;
  return f;
}

TEST(StarterPrediction, FollowsTheRulesAnchors) {
  // Half the anchor is one stop down: 0.55 * log2(0.48 / 0.24) = 0.55.
  EXPECT_NEAR(starter_prediction(features_with({{8, 0.24f}}))[0], 0.55f, 1e-6);
  // A skin share of 0.1 with lightness 0.5 moves the anchor from 0.48 to 0.57 and the measured
  // value from 0.30 to 0.43, giving about 0.22 instead of the larger lift the dark image alone
  // would get.
  EXPECT_NEAR(starter_prediction(features_with({{8, 0.30f}, {61, 0.1f}, {62, 0.5f}}))[0],
              0.55f * std::log2(0.57f / 0.43f), 1e-6);
  // Unlimited, this would be 0.55 * log2(9.6), about 1.79; the rule stops at 1.35.
  EXPECT_EQ(starter_prediction(features_with({{8, 0.05f}}))[0], 1.35f);
  const SliderValues high = starter_prediction(features_with({{12, 0.90f}}));
  EXPECT_NEAR(high[2], -33.6f, 1e-4);
  EXPECT_EQ(high[4], -6.0f);
  const SliderValues low = starter_prediction(features_with({{12, 0.80f}}));
  EXPECT_NEAR(low[2], -15.6f, 1e-4);
  EXPECT_NEAR(low[4], 7.2f, 1e-4);
  SliderValues few{};
  few[11] = kNeutralTemperatureMired;
  // A vector of 69 values is too short for the rules, so every slider is 0 except temperature,
  // where 0 mired would lie outside the slider's range.
  EXPECT_EQ(starter_prediction(std::vector<float>(69, 0.5f)), few);
}

TEST(ResolveModelFile, FindsPlainNamesInFolderOrder) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("pq-resolve-{}", ::getpid());
  fs::create_directories(dir / "a" / "net.onnx");  // a folder of that name does not count
  fs::create_directories(dir / "b");
  { std::ofstream(dir / "b" / "net.onnx") << "x"; }
  const std::vector<fs::path> folders{dir / "a", dir / "b"};
  EXPECT_EQ(resolve_model_file(" net.onnx ", folders), dir / "b" / "net.onnx");
  // Any folder part is refused, even where it would lead to a real file: from folder a,
  // "../b/net.onnx" names the file that exists in b.
  for (const char* bad : {"", "  ", "/etc/passwd", "../b/net.onnx", "./net.onnx", "missing.onnx"}) {
    EXPECT_EQ(resolve_model_file(bad, folders), std::nullopt) << bad;
  }
  fs::remove_all(dir);
}

TEST(PredictSliders, FallsThroughTheStagesWithTheFirstNote) {
  const std::vector<float> f = features_with({});
  const NeutralPreview preview;
  PelquoraProfile p;
  auto r = predict_sliders({}, p, preview, f, {}, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stage, PredictionStage::kStarter);
  EXPECT_EQ(r->white_balance, WhiteBalanceMode::kRelativeToAsShot);
  EXPECT_FALSE(r->note);

  p.stage1 = RidgeModel{};
  // The model has no weights, so its prediction is the baseline alone and 0.7 shows that Stage 1
  // answered.
  p.stage1->baseline[0] = 0.7f;
  p.stage2 = Stage2Model{};
  p.stage2->encoder_model = "encoder.onnx";
  // No model folders are passed, so the encoder cannot be found and Stage 2 gives way to Stage 1.
  r = predict_sliders({}, p, preview, f, {}, nullptr);
  EXPECT_EQ(r->stage, PredictionStage::kStage1);
  EXPECT_EQ(r->sliders[0], 0.7f);
  EXPECT_EQ(r->white_balance, WhiteBalanceMode::kNotPredicted);
  EXPECT_EQ(r->note,
            "Stage 2 vision encoder unavailable (vision encoder `encoder.onnx` not found); using "
            "Stage 1");

  p.stage3 = Stage3Model{};
  p.stage3->onnx_model = "net.onnx";
  NeuralStages failing;
  failing.predict_stage3 = [](const Stage3Model& m, auto, const auto&, auto) {
    return std::expected<SliderValues, std::string>(
        std::unexpected(fmt::format("ONNX model `{}` not found", m.onnx_model)));
  };
  r = predict_sliders(failing, p, preview, f, {}, nullptr);
  EXPECT_EQ(r->stage, PredictionStage::kStage1);
  // Stage 2 still fails in this call as well, but the note keeps the first failure, the one of the
  // highest stage.
  EXPECT_EQ(r->note, "Stage 3 ONNX unavailable (ONNX model `net.onnx` not found); using fallback");

  trevanoke::base::CancelFlag cancel;
  NeuralStages cancelling;
  // The flag is raised while Stage 3 runs. The result must then be empty: falling back to Stage 1,
  // which would succeed here, would hand a prediction to a caller that has cancelled.
  cancelling.predict_stage3 = [&](const Stage3Model&, auto, const auto&, auto) {
    cancel.cancel();
    return std::expected<SliderValues, std::string>(std::unexpected(std::string("terminated")));
  };
  EXPECT_FALSE(predict_sliders(cancelling, p, preview, f, {}, &cancel));
}

TEST(PredictSliders, AStage3ResultTakesItsResidualWithinTheLimits) {
  PelquoraProfile p;
  p.stage3 = Stage3Model{};
  p.stage3->trained_raw_wb = true;
  p.stage3->personal_residual = RidgeModel{};
  p.stage3->personal_residual->baseline[0] = 2.5f;
  p.stage3->personal_residual->baseline[11] = 40.0f;  // not learned: trained_raw_wb is false
  NeuralStages net;
  net.predict_stage3 = [](const Stage3Model&, auto, const auto&, auto) {
    SliderValues v{};
    v[0] = 1.0f;
    v[11] = 200.0f;
    return std::expected<SliderValues, std::string>(v);
  };
  const auto r = predict_sliders(net, p, NeutralPreview{}, features_with({}), {}, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stage, PredictionStage::kStage3);
  EXPECT_EQ(r->white_balance, WhiteBalanceMode::kAbsolute);
  // 1.0 from the network plus a residual of 2.5 is 3.5, clamped to exposure's maximum of 3.0.
  EXPECT_EQ(r->sliders[0], 3.0f);
  // Adding the residual's 40 would give 240, well inside the temperature range, so the clamp
  // cannot hide a wrong addition.
  EXPECT_EQ(r->sliders[11], 200.0f);
  EXPECT_FALSE(r->note);
}

}  // namespace
}  // namespace pelquora::ai_adjust

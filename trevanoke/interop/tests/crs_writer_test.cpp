// The Camera Raw settings writer: its order and number forms, the crop under each orientation,
// a recipe -> settings -> recipe round trip over random recipes, and exiftool reading what it
// writes.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <fmt/format.h>

#include "trevanoke/base/text.h"
#include "trevanoke/interop/crs_apply.h"
#include "trevanoke/interop/crs_writer.h"
#include "trevanoke/interop/xmp_text.h"
#include "trevanoke/model/adjustments.h"
#include "trevanoke/model/saved_recipe.h"
#include "trevanoke/model/tests/fake_profile_services.h"
#include "trevanoke/model/white_balance_choice.h"

namespace trevanoke::interop {
namespace {

namespace fs = std::filesystem;
using model::Recipe;

// Turns recipes into Camera Raw key and value pairs with write_crs_settings and checks them three
// ways: against expected text, by reading them back with apply_crs_settings, and through exiftool.
// Tests that look up single keys put the pairs in a map first, which also fails if the writer
// gives a key twice. RandomRecipe builds recipes from a seed for the round trip and for exiftool.
// Two further tests walk the settings table, so a new row is covered without a new test.
std::map<std::string, std::string> as_map(const std::vector<CrsPair>& pairs) {
  std::map<std::string, std::string> m;
  for (const CrsPair& p : pairs) EXPECT_TRUE(m.emplace(p.key, p.value).second) << p.key;
  return m;
}

// The crop size equals the full size, so the photo brings no crop of its own and the crop keys
// depend on the recipe or the override.
CrsWritePhoto photo_of(std::uint32_t orientation = 1) {
  CrsWritePhoto p;
  p.orientation = orientation;
  p.full_size = {6000, 4000};
  p.crop_size = {6000, 4000};
  return p;
}

TEST(CrsWriter, WritesTheDefaultRecipeInLightroomsForms) {
  const auto pairs = write_crs_settings(model::default_recipe(), photo_of());
  ASSERT_FALSE(pairs.empty());
  // Order is checked on the vector, because the map sorts by key and loses it.
  EXPECT_EQ(pairs.front(), (CrsPair{"ProcessVersion", "15.4"}));
  EXPECT_EQ(pairs.back(), (CrsPair{"HasSettings", "True"}));
  const auto m = as_map(pairs);
  EXPECT_FALSE(m.contains("CameraProfile"));
  EXPECT_EQ(m.at("WhiteBalance"), "Custom");
  EXPECT_EQ(m.at("Temperature"), "6500");
  // Zero has no sign but keeps its key's decimals, a positive radius gets a plus, and Temperature
  // is written without one.
  EXPECT_EQ(m.at("Exposure2012"), "0.00");
  EXPECT_EQ(m.at("SharpenRadius"), "+0.8");
  EXPECT_EQ(m.at("HasCrop"), "False");
  EXPECT_EQ(m.at("ConvertToGrayscale"), "False");
  EXPECT_EQ(m.at("GrainAmount"), "0");
  // These keys appear only when they have something to say: grain details need grain, vignette
  // details an amount, the gray mixer a monochrome recipe, and a panel's switch is written when
  // the panel is off.
  for (const char* absent : {"HDREditMode", "GrainSize", "GrainSeed", "PostCropVignetteMidpoint",
                             "GrayMixerRed", "EnableToneCurve", "trevanoke:FileLensCorrection"}) {
    EXPECT_FALSE(m.contains(absent)) << absent;
  }
}

TEST(CrsWriter, ValuesSwitchesAndPanels) {
  Recipe r = model::default_recipe();
  // Exposure is written with two decimals, so 0.333 becomes "+0.33"; contrast is written in whole
  // hundredths, so -0.25 becomes "-25".
  r.exposure = 0.333f;
  r.contrast = -0.25f;
  // One changed SDR value is enough to bring out the HDR keys although HDR stays off, hence
  // HDREditMode "0" beside the default limit of "+2.30".
  r.hdr.sdr.whites = 0.1f;
  // The set holds the panels that are switched off, and this single entry has to turn four Camera
  // Raw switches to "False".
  r.panels.insert(model::Panel::kMasks);
  r.effects.grain = 0.5f;
  r.effects.vignette = -0.2f;
  r.effects.vignette_style = model::VignetteStyle::kPaintOverlay;
  r.lens_file_correction = false;
  auto embedded = model::testing::named_profile("Embedded");
  r.profile = std::make_shared<const model::CameraProfile>(embedded);
  // With the embedded profile the white balance is written as shifts in whole numbers. Both 0.4
  // and -0.4 round to "0", without a minus sign, and the choice of "As Shot" follows the rounded
  // numbers, not the stored ones.
  r.incremental_temperature = 0.4f;
  r.incremental_tint = -0.4f;
  auto m = as_map(write_crs_settings(r, photo_of()));
  EXPECT_EQ(m.at("Exposure2012"), "+0.33");
  EXPECT_EQ(m.at("Contrast2012"), "-25");
  EXPECT_EQ(m.at("HDREditMode"), "0");
  EXPECT_EQ(m.at("HDRMaxValue"), "+2.30");
  EXPECT_EQ(m.at("SDRWhites"), "+10");
  for (const char* key :
       {"EnableMaskGroupBasedCorrections", "EnablePaintBasedCorrections",
        "EnableGradientBasedCorrections", "EnableCircularGradientBasedCorrections"}) {
    EXPECT_EQ(m.at(key), "False") << key;
  }
  EXPECT_EQ(m.at("GrainSeed"), "42");
  EXPECT_EQ(m.at("PostCropVignetteStyle"), "3");
  EXPECT_EQ(m.at("trevanoke:FileLensCorrection"), "0");
  EXPECT_EQ(m.at("CameraProfile"), "Embedded");
  EXPECT_EQ(m.at("WhiteBalance"), "As Shot");
  EXPECT_EQ(m.at("IncrementalTemperature"), "0");
  EXPECT_EQ(m.at("IncrementalTint"), "0");
  EXPECT_FALSE(m.contains("Temperature"));
  // 0.6 rounds to 1, so a single shift that is not zero once written is enough to turn "As Shot"
  // into "Custom".
  r.incremental_temperature = 0.6f;
  m = as_map(write_crs_settings(r, photo_of()));
  EXPECT_EQ(m.at("WhiteBalance"), "Custom");
  EXPECT_EQ(m.at("IncrementalTemperature"), "+1");
}

TEST(CrsWriter, UprightNumbersAndCropOverride) {
  Recipe r = model::default_recipe();
  r.upright.mode = model::UprightMode::kGuided;
  // Transforms and guides both get nine decimals but differ in their digits. A transform shows the
  // 32-bit value itself, 0.1f being about 0.1000000015, so "0.100000001"; a guide shows the short
  // decimal filled up with zeros, "0.100000000".
  r.upright.corrections = {{0.1f, 0, 0, 0, 1, 0, 0, 0, 1}};
  r.upright.guides = {model::UprightGuide{{0.1f, 0.2f}, {0.3f, 0.4f}}};
  // Pairs kept here are written back under their own key with their text unchanged.
  r.upright.lightroom = {{"UprightVersion", "151388160"}};
  // The recipe has no crop, so the crop keys below, HasCrop included, come from the third
  // argument.
  auto m = as_map(write_crs_settings(r, photo_of(6), CropRect{0.1f, 0.2f, 0.9f, 0.8f}));
  EXPECT_EQ(m.at("PerspectiveUpright"), "5");
  EXPECT_TRUE(m.at("UprightTransform_0").starts_with("0.100000001,0.000000000,"));
  EXPECT_EQ(m.at("UprightFourSegments_0"), "0.100000000,0.200000000,0.300000000,0.400000000");
  EXPECT_EQ(m.at("UprightVersion"), "151388160");
  // Orientation 6: the displayed (0.1, 0.2, 0.9, 0.8) is (0.2, 0.1, 0.8, 0.9) as stored.
  EXPECT_EQ(m.at("CropLeft"), "0.200000");
  // Under orientation 6 displayed x is 1 - stored y and displayed y is stored x. Stored left and
  // right are thus the displayed top and bottom, while stored top is 1 - 0.9 and stored bottom is
  // 1 - 0.1.
  EXPECT_EQ(m.at("CropTop"), "0.100000");
  EXPECT_EQ(m.at("CropRight"), "0.800000");
  EXPECT_EQ(m.at("CropBottom"), "0.900000");
  EXPECT_EQ(m.at("HasCrop"), "True");
}

// A random recipe on the grid of each key's written precision, built the way the reader
// builds values (file number × reciprocal of the scale), so reading back must give the very
// same 32-bit values.
struct RandomRecipe {
  std::mt19937 rng;
  explicit RandomRecipe(unsigned seed) : rng(seed) {}
  // Both ends are included, so equal bounds give that one number; the split points and defringe
  // ranges use this to scale a number already picked.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  bool coin() { return pick(0, 1) == 1; }
  // Dividing by the scale could round to a neighbouring float, which the exact comparison of the
  // round trip would report as a difference.
  float scaled(int lo, int hi, float scale) {
    return static_cast<float>(pick(lo, hi)) * (1.0f / scale);
  }
  // Goes through text so the value is the float the reader parses from the same digits: with two
  // decimals, 33 becomes "0.33" and then the nearest float to it.
  float decimal(int lo, int hi, int decimals) {
    const int n = pick(lo, hi);
    const double d = n / std::pow(10.0, decimals);
    return *base::parse_f32(fmt::format("{:.{}f}", d, decimals));
  }
  Recipe make() {
    Recipe r = model::default_recipe();
    auto& e = r.effects;
    r.temperature = static_cast<float>(pick(2000, 50000));
    r.tint = static_cast<float>(pick(-150, 150));
    r.exposure = decimal(-800, 800, 2);
    for (float* f : {&r.contrast, &r.highlights, &r.shadows, &r.whites, &r.blacks, &e.texture,
                     &e.clarity, &e.dehaze, &r.vibrance, &r.saturation}) {
      *f = scaled(-100, 100, 100);
    }
    // Half of the recipes keep the HDR defaults. In the other half HDR itself may still be off, so
    // its limit and SDR values have to survive that case too.
    if (coin()) {
      r.hdr.enabled = coin();
      r.hdr.limit = decimal(100, 800, 2);
      for (float* f :
           {&r.hdr.sdr.brightness, &r.hdr.sdr.contrast, &r.hdr.sdr.clarity, &r.hdr.sdr.highlights,
            &r.hdr.sdr.shadows, &r.hdr.sdr.whites, &r.hdr.sdr.blend}) {
        *f = scaled(-100, 100, 100);
      }
    }
    for (float& p : e.parametric) p = scaled(-100, 100, 100);
    r.curve_saturation = scaled(0, 200, 100);
    // Each split starts one above the previous, so the three strictly increase and no range is
    // empty: b is at most 70, which leaves c at least 71 to 99.
    const int a = pick(1, 40), b = pick(a + 1, 70), c = pick(b + 1, 99);
    e.splits = {scaled(a, a, 100), scaled(b, b, 100), scaled(c, c, 100)};
    // Sharpening runs to 150 in the file, and 150 stands for 1.0 in the recipe, unlike the
    // hundredths around it.
    r.sharpening = scaled(0, 150, 150);
    r.sharpening_radius = decimal(5, 30, 1);
    for (float* f : {&r.sharpening_detail, &r.sharpening_masking, &r.noise_luma, &e.luma_detail,
                     &e.luma_contrast, &r.noise_chroma, &e.chroma_detail, &e.chroma_smoothness}) {
      *f = scaled(0, 100, 100);
    }
    for (auto& colour : r.hsl) {
      for (float& v : colour) v = scaled(-100, 100, 100);
    }
    e.monochrome = coin();
    // The mixer is left at its defaults in a colour recipe, since its keys would not be written
    // and any value set here would be lost on the way back.
    if (e.monochrome) {
      for (float& g : e.gray_mix) g = scaled(-100, 100, 100);
    }
    for (auto& wheel : r.grading) {
      wheel = {scaled(0, 360, 360), scaled(0, 100, 100), scaled(-100, 100, 100)};
    }
    e.balance = scaled(-100, 100, 100);
    e.blending = scaled(0, 100, 100);
    e.global_grade = {scaled(0, 360, 360), scaled(0, 100, 100), scaled(-100, 100, 100)};
    for (auto& cal : e.calibration) cal = {scaled(-100, 100, 100), scaled(-100, 100, 100)};
    e.shadow_tint = scaled(-100, 100, 100);
    e.grain = scaled(0, 100, 100);
    // Without grain these three are not written, so they must stay at their defaults to compare
    // equal. The seed uses all 32 bits, so its text has to hold numbers above the signed range.
    if (e.grain > 0.0f) {
      e.grain_size = scaled(0, 100, 100);
      e.grain_roughness = scaled(0, 100, 100);
      e.grain_seed = static_cast<std::uint32_t>(rng());
    }
    e.vignette = scaled(-100, 100, 100);
    // Same condition as for grain: at zero vignette the details are not written and could not
    // return.
    if (e.vignette != 0.0f) {
      e.vignette_midpoint = scaled(0, 100, 100);
      e.vignette_roundness = scaled(-100, 100, 100);
      e.vignette_feather = scaled(0, 100, 100);
      e.vignette_highlights = scaled(0, 100, 100);
      e.vignette_style = static_cast<model::VignetteStyle>(pick(0, 2));
    }
    e.lens_vignette = scaled(-100, 100, 100);
    e.lens_vignette_midpoint = scaled(0, 100, 100);
    for (std::size_t i = 0; i < 2; ++i) {
      e.defringe[i] = scaled(0, 20, 20);
      // The upper end is always ten hundredths above the lower, so a range is never empty or
      // reversed; a pick of 50 gives 0.50 to 0.60.
      const int lo = pick(0, 50);
      e.defringe_ranges[i] = {scaled(lo, lo, 100), scaled(lo + 10, lo + 10, 100)};
    }
    r.lens_profile = coin();
    r.lens_file_correction = coin();
    r.lens_ca = coin();
    r.lens_distortion = scaled(0, 200, 100);
    r.lens_vignetting = scaled(0, 200, 100);
    r.lens_manual_distortion = scaled(-100, 100, 100);
    for (int i = 0; i < model::kPanelCount; ++i) {
      // Each panel is switched off with a chance of one in four, so recipes mix switches that are
      // written with ones left out.
      if (pick(0, 3) == 0) r.panels.insert(static_cast<model::Panel>(i));
    }
    auto& t = r.transform;
    for (float* f : {&t.vertical, &t.horizontal, &t.aspect}) *f = scaled(-100, 100, 100);
    t.rotate = decimal(-100, 100, 1);
    t.scale = scaled(50, 150, 100);
    // Parsed as a two-decimal number first and scaled afterwards, in the reader's order; rounding
    // to a float at another point could change the last bit.
    t.offset_x = decimal(-10000, 10000, 2) * (1.0f / 100.0f);
    t.offset_y = decimal(-10000, 10000, 2) * (1.0f / 100.0f);
    if (coin()) {
      r.upright.mode = static_cast<model::UprightMode>(pick(0, 4));
      for (int i = 0; i < 6; ++i) {
        std::array<float, 9> m{};
        // Three decimals survive the nine that are written: 0.1f goes out as "0.100000001", which
        // parses to 0.1f again.
        for (float& v : m) v = decimal(-1000, 1000, 3);
        m[0] = m[4] = m[8] = 1.0f;
        r.upright.corrections.push_back(m);
      }
      r.upright.lightroom = {{"UprightVersion", "151388160"}, {"UprightCenterMode", "0"}};
    }
    if (coin()) {
      // Sixty-fourths: exact in six decimals and under 1 - x, so every orientation's
      // mapping is exact too.
      const int left = pick(0, 30), top = pick(0, 30);
      // Left is at most 30 and the width 1 to 33, so the right edge is at most 63/64 and the crop
      // is never empty; the same holds for top and bottom.
      const int right = left + pick(1, 33), bottom = top + pick(1, 33);
      r.crop = {left / 64.0f, top / 64.0f, right / 64.0f, bottom / 64.0f};
    }
    r.constrain_crop = coin();
    return r;
  }
};

TEST(CrsWriter, RecipeToSettingsToRecipeIsExact) {
  model::testing::FakeProfileServices services;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    RandomRecipe gen(seed);
    Recipe want = gen.make();
    model::PhotoDetails facts;
    facts.full_size = {6000, 4000};
    facts.crop_size = {6000, 4000};
    // Runs through all eight orientations as the seed grows: seed 1 gives 2, seed 7 gives 8 and
    // seed 8 gives 1.
    facts.orientation = static_cast<std::uint32_t>(seed % 8 + 1);
    // Writer and reader need the same orientation and sizes, because one maps the crop to the
    // stored frame and the other maps it back.
    CrsWritePhoto photo = photo_of(facts.orientation);
    CrsSettings s;
    for (const CrsPair& p : write_crs_settings(want, photo)) s.settings.emplace(p.key, p.value);
    s.name = "Round trip";
    CrsApplyContext context{facts, services};
    auto got = apply_crs_settings(s, model::default_recipe(), context);
    ASSERT_TRUE(got) << seed << ": " << got.error().message;
    // The name comes from the settings object and the multipliers are worked out from the photo,
    // not from written keys. The wanted recipe therefore needs both filled in before the two can
    // be equal.
    want.preset_name = "Round trip";
    model::resolve_white_balance_multipliers(want, facts, services);
    EXPECT_TRUE(model::recipe_equals(*got, want)) << "seed " << seed;
    if (!model::recipe_equals(*got, want)) {
      // Comparing the saved text shows which value differs, which a plain true or false does not;
      // the loop then ends at the first failing seed.
      EXPECT_EQ(*model::write_saved_recipe(*got), *model::write_saved_recipe(want)) << seed;
      break;
    }
  }
}

// Every develop setting of the settings table that has a Camera Raw key, moved alone from the
// default recipe: the writer writes its key and the reader gives the value back. A setting added
// to the table and forgotten by the writer or the reader fails here by name.
TEST(CrsWriter, EverySettingOfTheTableTravelsAlone) {
  model::testing::FakeProfileServices services;
  int travelled = 0;
  for (const model::AdjustmentInfo& s : model::kAdjustments) {
    if (s.crs_key.empty()) continue;
    Recipe want = model::default_recipe();
    const float base = s.value(want);
    // A value a quarter of the way into the range, in the steps Camera Raw writes.
    const double step = std::pow(10.0, -s.crs_decimals) / s.display_scale;
    double v = s.min + 0.25 * (s.max - s.min);
    v = std::round(v / step) * step;
    // A value equal to the default would pass even if the reader ignored the key, so it moves on
    // by one step.
    if (static_cast<float>(v) == base) v += step;
    s.value(want) = static_cast<float>(v);
    // Grain's size and roughness are written only with some grain, the post-crop vignette's
    // midpoint and feather only with an amount, and the white balance's shifts only under a
    // rendered photo's embedded profile.
    if (s.code == model::Adjustment::GrainSize || s.code == model::Adjustment::GrainRoughness) {
      want.effects.grain = 0.5f;
    }
    if (s.code == model::Adjustment::VignetteMidpoint ||
        s.code == model::Adjustment::VignetteFeather) {
      want.effects.vignette = -0.5f;
    }
    const bool rendered = s.code == model::Adjustment::IncrementalTemperature ||
                          s.code == model::Adjustment::IncrementalTint;
    const auto embedded =
        std::make_shared<const model::CameraProfile>(model::testing::named_profile("Embedded"));
    if (rendered) want.profile = embedded;
    model::PhotoDetails facts;
    facts.full_size = {6000, 4000};
    facts.crop_size = {6000, 4000};
    CrsWritePhoto photo = photo_of();
    CrsSettings settings;
    const auto pairs = write_crs_settings(want, photo);
    for (const CrsPair& p : pairs) settings.settings.emplace(p.key, p.value);
    // Checked apart from the value, so a failure tells whether the writer or the reader forgot the
    // setting.
    EXPECT_TRUE(settings.settings.contains(std::string(s.crs_key)))
        << s.name << ": the writer leaves out " << s.crs_key;
    settings.name = "One setting";
    facts.rendered = rendered;
    CrsApplyContext context{facts, services};
    // The settings carry only the profile's name, so the profile itself must be in the context's
    // list for the reader to find.
    if (rendered) context.profiles.push_back(embedded);
    auto got = apply_crs_settings(settings, model::default_recipe(), context);
    ASSERT_TRUE(got) << s.name << ": " << got.error().message;
    // Compared within a few units in the last place, because v was computed in doubles and not by
    // the reader's own arithmetic.
    EXPECT_FLOAT_EQ(s.value(*got), s.value(want)) << s.name << " read back from " << s.crs_key;
    ++travelled;
  }
  // Three rows of the table have no Camera Raw key. A further row without one makes the count fall
  // short, so it cannot be skipped unnoticed.
  EXPECT_EQ(travelled, model::kAdjustmentCount - 3);
}

// The reader holds every setting of the settings table to the table's range: its ends are read,
// one step of Camera Raw's beyond either end is refused.
TEST(CrsApply, EverySettingOfTheTableIsReadWithinTheTablesRange) {
  model::testing::FakeProfileServices services;
  const auto embedded =
      std::make_shared<const model::CameraProfile>(model::testing::named_profile("Embedded"));
  for (const model::AdjustmentInfo& s : model::kAdjustments) {
    if (s.crs_key.empty()) continue;
    const bool rendered = s.code == model::Adjustment::IncrementalTemperature ||
                          s.code == model::Adjustment::IncrementalTint;
    model::PhotoDetails facts;
    facts.full_size = {6000, 4000};
    facts.crop_size = {6000, 4000};
    facts.rendered = rendered;
    // This step is in the units of the file, not the recipe's, so it is not divided by the display
    // scale: 1 for a whole number, 0.01 for two decimals.
    const double step = std::pow(10.0, -s.crs_decimals);
    const struct {
      double shown;
      bool read;
    } values[] = {{double(s.min) * s.display_scale, true},
                  {double(s.max) * s.display_scale, true},
                  {double(s.min) * s.display_scale - step, false},
                  {double(s.max) * s.display_scale + step, false}};
    // For a range of -1 to 1 shown in whole hundredths, -100 and 100 must be read and -101 and 101
    // refused.
    for (const auto& v : values) {
      CrsSettings settings;
      settings.settings.emplace(std::string(s.crs_key),
                                fmt::format("{:.{}f}", v.shown, int(s.crs_decimals)));
      // The absolute white balance is given as the writer gives it, with "Custom" beside the
      // number.
      if (s.code == model::Adjustment::Temperature || s.code == model::Adjustment::Tint) {
        settings.settings.emplace("WhiteBalance", "Custom");
      }
      CrsApplyContext context{facts, services};
      if (rendered) context.profiles.push_back(embedded);
      auto got = apply_crs_settings(settings, model::default_recipe(), context);
      if (v.read) {
        ASSERT_TRUE(got) << s.name << " " << v.shown << ": " << got.error().message;
        EXPECT_FLOAT_EQ(s.value(*got) * s.display_scale, static_cast<float>(v.shown)) << s.name;
      } else {
        // The message may dereference got because it is evaluated only when the expectation fails,
        // that is when got holds a recipe.
        EXPECT_FALSE(got) << s.name << " " << v.shown << " is read as "
                          << s.value(*got) * s.display_scale;
      }
    }
  }
}

// exiftool as an independent reader of the written settings.
TEST(CrsWriter, ExiftoolReadsTheWrittenValues) {
  if (std::system("exiftool -ver >/dev/null 2>&1") != 0) GTEST_SKIP() << "no exiftool";
  RandomRecipe gen(7);
  const Recipe r = gen.make();
  const auto pairs = write_crs_settings(r, photo_of());
  std::string attributes;
  for (const CrsPair& p : pairs) {
    // The packet declares only the crs namespace, so keys with the other prefix are left out here
    // and again in the comparison.
    if (p.key.starts_with("trevanoke:")) continue;
    attributes += fmt::format("\n   crs:{}=\"{}\"", p.key, escape_xml_attribute(p.value));
  }
  const std::string text = wrap_xmp_packet(
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"" +
      attributes + "/>\n");
  const fs::path file = fs::temp_directory_path() / fmt::format("pelquora-crs-{}.xmp", ::getpid());
  std::ofstream(file, std::ios::binary) << text;
  std::string out;
  // -n asks for plain numbers in place of descriptive words, and -args prints one "-Tag=value" per
  // line, the form parsed below.
  FILE* p = ::popen(("exiftool -n -args -XMP-crs:all " + file.string() + " 2>&1").c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  fs::remove(file);
  // "-Tag=value" lines; exiftool names tags by the crs property name with a capital letter.
  std::map<std::string, std::string> read;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    // A last line without a newline ends at the end of the text; at then moves past it and the
    // loop stops.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    const std::size_t eq = line.find('=');
    if (line.starts_with("-") && eq != std::string::npos) {
      // Cuts at the first equals sign, so a value may contain more of them. Names are folded to
      // lower case because their capitals need not match the written key's.
      read[base::ascii_lowercase(line.substr(1, eq - 1))] = line.substr(eq + 1);
    }
  }
  int compared = 0;
  for (const CrsPair& pair : pairs) {
    if (pair.key.starts_with("trevanoke:")) continue;
    auto it = read.find(base::ascii_lowercase(pair.key));
    if (it == read.end()) continue;  // exiftool renames a few tags
    ++compared;
    auto ours = base::parse_f64(pair.value);
    auto theirs = base::parse_f64(it->second);
    // Numbers are compared by value, so "+0.33" equals "0.33"; anything else is compared as text
    // without regard to case, so "True" equals "true".
    if (ours && theirs) {
      EXPECT_EQ(*ours, *theirs) << pair.key << " " << pair.value << " vs " << it->second;
    } else {
      EXPECT_TRUE(base::equals_ignore_ascii_case(pair.value, it->second))
          << pair.key << " " << pair.value << " vs " << it->second;
    }
  }
  // Pairs that exiftool does not report are skipped above, so without this minimum an empty output
  // would pass.
  EXPECT_GT(compared, 100);
}

}  // namespace
}  // namespace trevanoke::interop

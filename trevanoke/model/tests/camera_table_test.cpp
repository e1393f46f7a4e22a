// The built-in camera table: its rows and their form, the lookups with their fallbacks, the unit
// calibration and the baseline exposure with each of its terms.
#include <gtest/gtest.h>

#include <cmath>

#include "trevanoke/model/camera_table.h"

namespace trevanoke::model {
namespace {

TEST(CameraTable, BuiltInRows) {
  const auto& rows = camera_table();
  // Stops the test on a wrong count, so front() and back() never touch an empty table. Adding or
  // removing a row means changing this number.
  ASSERT_EQ(rows.size(), 280u);
  const CameraTableEntry& first = rows.front();
  EXPECT_EQ(first.make, "Canon");
  EXPECT_EQ(first.model, "EOS 100D");
  EXPECT_EQ(first.baseline_exposure, -0.1f);
  EXPECT_EQ(first.levels, (std::array<float, 3>{2047, 12277, 16383}));
  ASSERT_TRUE(first.unit_calibration.has_value());
  EXPECT_EQ(first.unit_calibration->preset, UnitCalibrationPreset::kDaylight);
  EXPECT_EQ(first.unit_calibration->reference, (std::array<float, 3>{2185, 1024, 1584}));
  EXPECT_EQ(first.source, CameraValueSource::kAdobeDng);
  EXPECT_EQ(rows.back().model, "ZV-E10M2");
  // No two rows share a make with a model or alias name.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Compares addresses, not contents: if an earlier row had the same make and name, the lookup
    // would return that row and fail here.
    std::vector<std::string> names = rows[i].aliases;
    names.push_back(rows[i].model);
    for (const std::string& n : names)
      EXPECT_EQ(find_camera_row(rows, rows[i].make, n), &rows[i]) << rows[i].make << " " << n;
  }
  const CameraTableEntry* xh1 = find_camera_row(rows, "Fujifilm", "X-H1");
  ASSERT_NE(xh1, nullptr);
  EXPECT_EQ(xh1->fujifilm_exposure_shift, ExposureShiftRule::kIgnored);
  const CameraTableEntry* a7m3 = find_camera_row(rows, "Sony", "ILCE-7M3");
  EXPECT_EQ(a7m3->lowest_iso, 100.0f);
  EXPECT_TRUE(a7m3->how.empty());
}

TEST(CameraTable, ParserRefusesBadForms) {
  // Holds the required keys and is accepted once valid keys follow. Text appended to it still
  // belongs to the same [[camera]] entry, so in the cases built on it the added line is what
  // causes the refusal.
  const std::string row =
      "[[camera]]\nmake = \"A\"\nmodel = \"B\"\nbaseline_exposure = 1\nsource = \"fitted\"\n"
      "checked = \"2024-01-01\"\nsample = \"x\"\n";
  auto ok = parse_camera_table(row + "levels = [1, 2, 3]\nlowest_iso = 100\n");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  // Keys left out get defaults: the shift rule is kFollowed and the alias list is empty.
  EXPECT_EQ(ok->at(0).fujifilm_exposure_shift, ExposureShiftRule::kFollowed);
  EXPECT_TRUE(ok->at(0).aliases.empty());
  EXPECT_EQ(ok->at(0).lowest_iso, 100.0f);
  for (const std::string& bad : std::vector<std::string>{
           row + "levels = [1, 2]\n",
           row + "levels = [1, 2, 3, 4]\n",
           row + "extra = 1\n",
           row + "unit_calibration = { preset = \"noon\", reference = [1, 1, 1] }\n",
           row + "unit_calibration = { preset = \"shade\" }\n",
           row + "fujifilm_exposure_shift = \"sometimes\"\n",
           "[[camera]]\nmake = \"A\"\nmodel = \"B\"\nbaseline_exposure = 1\nsource = \"adobe\"\n"
           "checked = \"x\"\nsample = \"x\"\n",
           row + "[other]\nx = 1\n",
           "[[camera]]\nmake = \"A\"\n",
           "not toml at all = = =",
       }) {
    EXPECT_FALSE(parse_camera_table(bad).has_value()) << bad;
  }
}

TEST(CameraTable, LookupsAndFallbacks) {
  const auto& rows = camera_table();
  // Make and model match without regard to case, and an alias leads to the row of its main model.
  // Spaces are not trimmed, as the lookup with a trailing blank shows.
  const CameraTableEntry* t6 = find_camera_row(rows, "CANON", "eos kiss x80");
  ASSERT_NE(t6, nullptr);
  EXPECT_EQ(t6->model, "EOS 1300D");
  EXPECT_EQ(find_camera_row(rows, "Canon", "EOS 1300D "), nullptr);

  EXPECT_EQ(camera_table_values("Canon", "EOS 5D Mark II").sraw_baseline_exposure, 0.65f);
  EXPECT_EQ(camera_table_values("Canon", "EOS 5D").sraw_baseline_exposure, 0.25f);
  EXPECT_EQ(camera_table_values("Nikon", "D1").baseline_exposure, 0.25f);
  EXPECT_EQ(camera_table_values("Nikon", "D1").fujifilm_exposure_shift,
            ExposureShiftRule::kFollowed);
  EXPECT_EQ(camera_table_values("Zeiss", "ZX1").baseline_exposure, 0.15f);
  const std::pair<const char*, float> medians[] = {
      {"Canon", 0.15f}, {"Fujifilm", 0.0f}, {"Hasselblad", -0.25f}, {"Leica", 0.1f},
      {"Nikon", 0.25f}, {"Olympus", 0.5f},  {"OM Digital", 0.325f}, {"Panasonic", 0.0f},
      {"Pentax", 0.5f}, {"Sony", 0.35f}};
  // A model without a row takes its make's value; the small tolerance allows for rounding in
  // values such as 0.325.
  for (const auto& [make, m] : medians)
    EXPECT_NEAR(camera_table_values(make, "No Such Body").baseline_exposure, m, 1e-6f) << make;
  // With no rows there is nothing to fall back on, and the result must be zero.
  EXPECT_TRUE(
      camera_table_values(std::span<const CameraTableEntry>(), "A", "B").baseline_exposure == 0.0f);
}

PhotoDetails raw(std::string make, std::string model) {
  PhotoDetails p;
  p.make = std::move(make);
  p.model = std::move(model);
  return p;
}

// Each push_back copies the photo, so p can be edited for the next case. Within a block the edits
// add up: a field set for one case stays set until it is changed.
TEST(CameraTable, BaselineExposureTerms) {
  struct Case {
    const char* what;
    PhotoDetails photo;
    float want;
  };
  std::vector<Case> cases;
  {
    PhotoDetails p = raw("Canon", "EOS 5D Mark II");
    p.exposure.small_raw = true;
    p.exposure.levels = std::array<std::uint32_t, 3>{1, 2, 3};  // small raws take no levels term
    cases.push_back({"sRAW with its own value", p, 0.65f});
    p.model = "EOS 5D";
    cases.push_back({"sRAW with the make's value", p, 0.25f});
  }
  {
    PhotoDetails p = raw("Canon", "EOS 100D");
    p.exposure.levels = std::array<std::uint32_t, 3>{2047, 12277, 16383};
    cases.push_back({"levels equal the row's", p, -0.1f});
    // The term compares the photo's levels with the row's, each as log2((second - first) / (third
    // - first)). Here 11000 - 2047 = 8953 against 12277 - 2047 = 10230, which lowers -0.1 by about
    // 0.192 to about -0.292.
    p.exposure.levels = std::array<std::uint32_t, 3>{2047, 11000, 16383};
    cases.push_back({"levels differ", p,
                     -0.1f + (std::log2(8953.0f / 14336.0f) - std::log2(10230.0f / 14336.0f))});
    // The divisor, third minus first, is zero here, so the term is dropped and the row's value
    // stands alone.
    p.exposure.levels = std::array<std::uint32_t, 3>{2047, 11000, 2047};
    cases.push_back({"maximum equals black", p, -0.1f});
  }
  {
    PhotoDetails p = raw("FUJIFILM", "X-T5");
    p.exposure.xtrans = true;
    p.exposure.fujifilm_exposure_shift = 0.28f;
    cases.push_back({"X-Trans default DR100", p, -0.1f + (-0.72f - 0.28f)});
    // The shift of 0.28 is still set, but this row's rule is kIgnored, so only its 0.2 remains.
    p.model = "X-H1";
    cases.push_back({"shift ignored", p, 0.2f});
    p.model = "GFX100S";
    p.exposure.xtrans = false;
    p.exposure.fujifilm_exposure_shift = -0.49f;
    cases.push_back({"GFX DR100 value", p, 0.0f});
  }
  {
    PhotoDetails p = raw("Sony", "ILCE-7M3");
    // Half the row's lowest ISO of 100 gives log2(50 / 100) = -1, one stop down.
    p.exposure.iso = 50.0f;
    cases.push_back({"below the lowest ISO", p, 0.35f - 1.0f});
    // Slightly under 100 still adds nothing; a plain log2(99.5 / 100) would give about -0.007 and
    // fail the comparison.
    p.exposure.iso = 99.5f;
    cases.push_back({"just above", p, 0.35f});
    // Zero has to be caught before the logarithm, which would be minus infinity.
    p.exposure.iso = 0.0f;
    cases.push_back({"ISO unknown", p, 0.35f});
  }
  {
    PhotoDetails p = raw("Canon", "EOS 70D");
    p.exposure.highlight_tone_priority = 2;
    cases.push_back({"Highlight Tone Priority", p, -0.1f + 1.0f});
    // Replaces the whole sum: Highlight Tone Priority is still set but adds nothing.
    p.exposure.file_baseline_exposure = 0.6f;
    cases.push_back({"a DNG's own value", p, 0.6f});
    // A stored zero counts as present and differs from an empty optional, which would give 0.9
    // again.
    p.exposure.file_baseline_exposure = 0.0f;
    cases.push_back({"a DNG without the tag", p, 0.0f});
    p.exposure.file_baseline_exposure.reset();
    p.rendered = true;
    cases.push_back({"a rendered photo", p, 0.0f});
  }
  for (const Case& c : cases) EXPECT_FLOAT_EQ(camera_baseline_exposure(c.photo), c.want) << c.what;
}

TEST(CameraTable, UnitCalibration) {
  PresetWhiteBalances presets;
  presets[0] = std::array<float, 3>{2185, 1024, 1584};
  EXPECT_EQ(camera_unit_calibration("Canon", "EOS 100D", presets), (std::array<float, 3>{1, 1, 1}));
  // A factor is the reference ratio to green divided by the preset's: red (2185 / 1024) / (2000 /
  // 1000) = 1.0669, blue (1584 / 1024) / (1600 / 1000) = 0.9668. The exact comparison relies on
  // results rounded to four decimals.
  presets[0] = std::array<float, 3>{2000, 1000, 1600};
  EXPECT_EQ(camera_unit_calibration("Canon", "EOS 100D", presets),
            (std::array<float, 3>{1.0669f, 1.0f, 0.9668f}));
  // Green is the divisor, so a zero there gives up the calibration and returns ones.
  presets[0] = std::array<float, 3>{2000, 0, 1600};
  EXPECT_EQ(camera_unit_calibration("Canon", "EOS 100D", presets), (std::array<float, 3>{1, 1, 1}));
  // Red would be 2.1338 / 0.4 = 5.33. One factor out of range discards all three, including a
  // usable blue.
  presets[0] = std::array<float, 3>{400, 1000, 1600};  // a red factor above 4
  EXPECT_EQ(camera_unit_calibration("Canon", "EOS 100D", presets), (std::array<float, 3>{1, 1, 1}));
  // With slot 0 empty, a red factor other than 1 shows that this camera's row reads a different
  // preset, the one in slot 2.
  presets[0].reset();
  presets[2] = std::array<float, 3>{600, 300, 500};
  const auto xt5 = camera_unit_calibration("Fujifilm", "X-T5", presets);
  EXPECT_FLOAT_EQ(xt5[1], 1.0f);
  EXPECT_NE(xt5[0], 1.0f);
  // Both slots are filled now, so the ones returned here do not come from a lack of presets.
  presets[0] = std::array<float, 3>{2000, 1000, 1600};
  EXPECT_EQ(camera_unit_calibration("Nikon", "D850", presets), (std::array<float, 3>{1, 1, 1}));
}

}  // namespace
}  // namespace trevanoke::model

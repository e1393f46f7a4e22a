// The AI auto-adjust jobs, profile commands and training runs. The photos are Debian's
// mate-backgrounds wallpapers (real JPEGs) decoded by the real decoder of rendered files; their
// edits are real Lightroom sidecars from ../shared/xmpsamples, copied beside them. The Lightroom
// catalogs are built by Debian's sqlite3 from the part of Lightroom Classic's schema that the
// catalog query reads, with develop settings written from those same real sidecars.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/ai_adjust/ai_adjust_commands.h"
#include "app/ai_adjust/auto_adjust.h"
#include "app/ai_adjust/lightroom_catalog.h"
#include "app/ai_adjust/neural_sessions.h"
#include "app/ai_adjust/neutral_preview.h"
#include "app/ai_adjust/profile_commands.h"
#include "app/ai_adjust/training.h"
#include "app/command_table.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/jobs.h"
#include "app/library/library_services.h"
#include "app/metadata/photo_metadata.h"
#include "app/photo_id.h"
#include "app/raw_engine/raw_engine.h"
#include "app/setup.h"
#include "app/shell/loopback_server.h"
#include "app/tests/composed_app.h"
#include "app/tests/test_support.h"
#include "extensions/ai_adjust/photo_features.h"
#include "extensions/ai_adjust/photo_identity.h"
#include "extensions/ai_adjust/sample_bank.h"
#include "trevanoke/base/json.h"
#include "trevanoke/inference/runtime_search.h"

namespace pelquora::app::ai_adjust {
namespace {

namespace fs = std::filesystem;
namespace bjson = trevanoke::base::json;
using trevanoke::faces::RgbImage;

const fs::path kWallpapers = "/usr/share/backgrounds/mate/nature";
// This path is relative, so the tests find the sidecars when the working directory has `shared` as
// a sibling. From elsewhere have_fixtures() gives false, and the tests that ask it skip that work
// instead of failing.
const fs::path kSidecars = "../shared/xmpsamples/sidecars";
// make_training_folder gives photo i the sidecar i % 4, so each of the four edits is learned from
// two photos: Aqua and Garden (0 and 4) share the first. Several tests use the length of this list
// as the number of samples a training must add, so a name whose photo cannot be trained would
// break their counts.
const char* const kTrainNames[] = {"Aqua.jpg",        "Blinds.jpg",   "Dune.jpg",
                                   "FreshFlower.jpg", "Garden.jpg",   "GreenMeadow.jpg",
                                   "LadyBird.jpg",    "RainDrops.jpg"};
// None of these names is in kTrainNames, so a profile trained on the one list is asked to adjust
// photos it has not learned from. Keep the two lists apart when adding names.
const char* const kShootNames[] = {"Storm.jpg", "TwoWings.jpg", "Wood.jpg", "YellowFlower.jpg"};
// Colour edits of real photographers' sidecars (none converts to black and white).
const char* const kRealSidecars[] = {
    "el_DSC_0195_face_region.xmp", "el_DSC_8346_lens_splittone.xmp",
    "el_DSC_2568_brush_crop_angle.xmp", "ftlr_ZSC_2123_v17_rating_label.xmp"};

// Probes the first file of each list and takes the others as present. A file that is absent later
// makes fs::copy_file throw, which gtest reports as a failure and not as a skip.
bool have_fixtures() {
  return fs::exists(kWallpapers / kTrainNames[0]) && fs::exists(kSidecars / kRealSidecars[0]);
}

// Rendered files through the real decoder; no engine render.
class FileEngine final : public library::PlaceholderEngine {
 public:
  // Replaces the decoder's error with one fixed text, so a test that goes through this engine
  // cannot check why a photo failed to decode. The pixel bytes are moved out of the decoded image
  // into the reply, not copied.
  std::expected<AnalysisImage, std::string> render_analysis_image(
      const PhotoEntry& photo, uint32_t long_edge) const override {
    auto image = raw_engine::rendered_fast_image(photo.path, long_edge);
    if (!image) return std::unexpected(std::string("could not decode the photo"));
    return AnalysisImage{image->width, image->height, std::move(image->bytes)};
  }
};

// Asks the application's own naming rule where a photo's edits are written, so the helpers put
// sidecars where the code under test will look for them. Filling in the path alone is enough for
// that question.
fs::path sidecar_of(const fs::path& photo) {
  metadata::PhotoWrite w;
  w.path = photo;
  return metadata::write_target(w);
}

// Reads in binary mode so that byte-for-byte comparisons hold. A file that cannot be opened gives
// an empty string and no error, so a comparison of two reads needs at least one of them to be
// known to exist.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The sidecar's Camera Raw attributes as Lightroom's develop-settings text.
std::string develop_settings_from_sidecar(const fs::path& sidecar) {
  const std::string text = read_file(sidecar);
  // Matches settings written as XML attributes, such as crs:Contrast2012="+12". Settings written
  // as nested elements, for example lists of curve points, do not match and are left out of the
  // develop text.
  static const std::regex attr(R"re(crs:([A-Za-z0-9]+)="([^"]*)")re");
  std::string out = "s = {\n";
  for (auto it = std::sregex_iterator(text.begin(), text.end(), attr); it != std::sregex_iterator();
       ++it) {
    const std::string key = (*it)[1], value = (*it)[2];
    // The whole value must be a number: an optional sign, digits, and at most one decimal part.
    // "5214" and "-0.24" pass, while "0, 0" or "Custom" do not and stay quoted strings.
    const bool number = std::regex_match(value, std::regex(R"([+-]?[0-9]+(\.[0-9]+)?)"));
    std::string lua = "\"" + value + "\"";
    // Lua has no unary plus, so a leading + is cut off: +0.24 becomes 0.24, while -12 is kept as
    // it is. Text such as Custom keeps the quotes from the line above, and True and False become
    // Lua's lower-case booleans just below.
    if (number) lua = value.front() == '+' ? value.substr(1) : value;
    if (value == "True" || value == "False") lua = value == "True" ? "true" : "false";
    out += "\t" + key + " = " + lua + ",\n";
  }
  return out + "}\n";
}

// Runs a bash script in a file of its own, so the script may hold both kinds of quotes. The folder
// must exist, and its path must hold no apostrophe because it is put between single quotes. Output
// is thrown away: the caller learns success or failure and nothing more.
bool run_shell(const fs::path& folder, const std::string& script) {
  const fs::path file = folder / "make.sh";
  // The temporary stream is closed at the end of this statement, so bash finds the whole script on
  // disk. With pipefail a failing first stage of a pipe, such as djpeg, fails the script; without
  // it the last stage's exit code would hide that.
  std::ofstream(file) << "set -euo pipefail\n" << script << "\n";
  const bool ok =
      std::system(("bash '" + file.native() + "' >/dev/null 2>&1").c_str()) == 0;  // NOLINT
  fs::remove(file);
  return ok;
}

// Writes a string as an SQL literal by doubling each apostrophe, so it's becomes 'it''s'. The
// develop text and the file names go through here because an apostrophe in them would otherwise
// end the literal early.
std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The training photos (with real sidecars) in `folder`.
std::vector<fs::path> make_training_folder(const fs::path& folder) {
  fs::create_directories(folder);
  std::vector<fs::path> out;
  for (std::size_t i = 0; i < std::size(kTrainNames); ++i) {
    const fs::path p = folder / kTrainNames[i];
    // Without an overwrite option this throws when the target exists, so the caller must pass a
    // folder that does not hold these photos yet. The paths come back in the order of kTrainNames,
    // which the catalog test uses to number its rows.
    fs::copy_file(kWallpapers / kTrainNames[i], p);
    testing::copy_writable(kSidecars / kRealSidecars[i % std::size(kRealSidecars)], sidecar_of(p));
    out.push_back(p);
  }
  return out;
}

// A command's reply as JSON, or its error.
std::expected<bjson::Value, std::string> call_json(Dispatcher& d, const std::string& name,
                                                   const std::string& args) {
  // The first dereference of the reply unwraps the expected value and the second the text it
  // holds. A reply that is not JSON is turned into an error too, so one ASSERT_TRUE in a test
  // covers both kinds of failure.
  auto r = d.run(name, args);
  if (!r) return std::unexpected(r.error());
  auto v = bjson::parse(**r);
  if (!v) return std::unexpected(std::string("reply is not JSON"));
  return *v;
}

// Runs the AI commands through an in-process dispatcher on a fresh application state in a
// temporary folder. A test usually creates a profile, puts photos into the session with
// open_shoot, runs commands with call or d.run, and then compares the reply with the session, the
// sample bank or the sidecars on disk.
class AiJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    state->data_dir = dir.path() / "data";
    fs::create_directories(state->data_dir);
    state->services.engine = std::make_shared<FileEngine>();
    // No resource folder: the store has the test's starters only.
    state->engine.set_resource_dir_once(dir.path() / "resources");
    // The inner call is an argument, so the metadata commands are registered first and what that
    // returns is handed to the AI commands. The tests that build a dispatcher of their own repeat
    // the same line for it.
    register_ai_adjust_commands(d, metadata::register_metadata_commands(d));
  }

  std::expected<bjson::Value, std::string> call(const std::string& name, const std::string& args) {
    return call_json(d, name, args);
  }

  // Fills the session directly instead of running open_folder, so a test decides exactly which
  // photos are open and in which order. The edits are read from each photo's sidecar, which is why
  // a training folder opened this way counts as edited and a plain copy of a wallpaper does not.
  void open_shoot(const fs::path& folder, const std::vector<fs::path>& files) {
    auto session = state->library.edit_session();
    session->folder = folder.native();
    // The photo list and the index from id to position must be emptied together. An old id left in
    // the index would point at a position that now belongs to another photo, or past the end when
    // the new shoot is shorter.
    session->photos.clear();
    session->photo_index.clear();
    for (const fs::path& p : files) {
      PhotoEntry e;
      e.path = p.native();
      e.filename = p.filename().native();
      e.id = photo_id_for_path(p);
      e.rev = state->library.edit_revision.fetch_add(1);
      XmpPhotoState x = metadata::read_xmp_photo_state(p, false, 0, 0);
      e.edits = x.edits;
      e.edited = x.edited;
      // The index is filled before the push, when size() is still the position the new entry will
      // take: the first photo gets 0. After the push the same expression would be one too high.
      session->photo_index[e.id] = session->photos.size();
      session->photos.push_back(e);
    }
  }

  // The reply to create_profile is the list of profiles with the new one active, so the active
  // entry gives the new id. The name is pasted into the JSON as it is and must hold no quote or
  // backslash.
  std::string create_profile(const std::string& name) {
    auto r = call("create_profile", "{\"name\":\"" + name + "\"}");
    EXPECT_TRUE(r) << r.error();
    for (const bjson::Value& p : r->as_array()) {
      if (p.find("isActive")->as_bool()) return p.find("id")->as_string();
    }
    return {};
  }

  // Reads the profile's samples back from disk, so a test sees what training really stored and not
  // what its reply claims. A bank that cannot be read fails the test and gives an empty list,
  // which keeps the rest of the test running.
  std::vector<aa::TrainingSample> bank_of(const std::string& id) {
    auto bank = aa::read_sample_bank(aa::bank_path(open_profile_store(*state), id));
    EXPECT_TRUE(bank) << bank.error();
    return bank ? *bank : std::vector<aa::TrainingSample>{};
  }

  // The order of these members matters. The dispatcher's initializer uses `events`, which must
  // exist by then, and members are destroyed in reverse, so the dispatcher goes first and the
  // folder, declared first, goes last.
  testing::TempDir dir;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<testing::RecordingSink> events = std::make_shared<testing::RecordingSink>();
  Dispatcher d{[this] { return state; }, events};
};

// ---- The targets a profile learns, the sample limit and the labels ----

TEST(TrainingTargets, ReadingRangesAndWhiteBalanceCases) {
  // `index` is a position among the learned targets. The cases use 0 for exposure, 1 for contrast,
  // 8 for dehaze and 11 for temperature, which is held in mired (1,000,000 / kelvin): 5500 K is
  // the neutral 181.8.
  struct Case {
    const char* what;
    EditSliders e;
    bool is_raw, raw_wb_set;
    std::size_t index;
    float want;
    bool has_raw_wb;
  };
  EditSliders as_shot;
  as_shot.exposure = 0.5f;
  EditSliders custom;
  // 1800 K would be 555.6 mired. It is first raised to 2000 K, which gives 1,000,000 / 2000 = 500,
  // the value the case expects.
  custom.temperature = 1800;
  EditSliders warm_jpeg;
  // A rendered file has no kelvin value, so its relative slider is turned into mired at 1.2 per
  // step around the neutral 181.8. +100 gives 181.8 - 120 = 61.8, which is held at 66.7; -100
  // gives 181.8 + 120 = 301.8, which is within range and kept.
  warm_jpeg.temperature = 100;
  EditSliders cool_jpeg;
  cool_jpeg.temperature = -100;
  EditSliders strong;
  // Each of these three sliders is beyond what a profile may learn, so one extreme photo cannot
  // pull the fit. The limits differ by slider: 3 for exposure, 85 for contrast and 40 for dehaze.
  strong.exposure = 4;
  strong.contrast = 100;
  strong.dehaze = -60;
  const Case cases[] = {
      {"raw as shot: exposure", as_shot, true, false, 0, 0.5f, false},
      {"raw as shot: neutral temperature", as_shot, true, false, 11, 181.81818f, false},
      {"raw custom 1800 K clamps to 2000 K", custom, true, true, 11, 500.0f, true},
      {"JPEG +100 warm is clamped", warm_jpeg, false, false, 11, 66.7f, false},
      {"JPEG -100 cool", cool_jpeg, false, false, 11, 301.81818f, false},
      {"exposure +4 learned as 3", strong, false, false, 0, 3.0f, false},
      {"contrast 100 learned as 85", strong, false, false, 1, 85.0f, false},
      {"dehaze -60 learned as -40", strong, false, false, 8, -40.0f, false},
  };
  for (const Case& c : cases) {
    const SampleTargets t = targets_from_edits(c.e, c.is_raw, c.raw_wb_set);
    EXPECT_NEAR(t.targets[c.index], c.want, 1e-3) << c.what;
    EXPECT_EQ(t.has_raw_wb, c.has_raw_wb) << c.what;
  }
  EditSliders short_hsl;
  // The list is shorter than the 24 values a full one holds, and its values are too large. Entry 7
  // is held to 100, and entry 8, which was not given, must read as 0 and not past the end of the
  // list.
  short_hsl.hsl.assign(8, 150.0f);
  const SampleTargets t = targets_from_edits(short_hsl, false, false);
  EXPECT_EQ(t.hsl[7], 100.0f);
  EXPECT_EQ(t.hsl[8], 0.0f);
  // A crop alone counts as an edit, with neutral targets.
  EditSliders cropped;
  cropped.has_crop = true;
  cropped.crop_left = 0.1f;
  EXPECT_TRUE(edits_count(cropped, false, false));
  EXPECT_FALSE(edits_count(EditSliders{}, false, false));
}

TEST(TrainingTargets, UnchangedSavedSamplesWithinATolerance) {
  EditSliders e;
  e.exposure = 0.3f;
  e.hsl[4] = 12;
  const SampleTargets t = targets_from_edits(e, false, false);
  // A saved sample holds the targets, the HSL values and the flag for a raw white balance, under
  // the photo's key. A photo is reused without being read again when all three still agree, so
  // each of the checks below changes one thing.
  SavedSampleMap saved{{"k", {t.targets, t.hsl, t.has_raw_wb}}};
  EXPECT_TRUE(is_unchanged_saved_sample(saved, "k", t));
  EXPECT_FALSE(is_unchanged_saved_sample(saved, "other", t));
  SampleTargets moved = t;
  // One HSL value goes from 12 to 12.002. That is already past the tolerance, which is there for
  // rounding and not to let small real edits through as unchanged.
  moved.hsl[4] += 0.002f;
  EXPECT_FALSE(is_unchanged_saved_sample(saved, "k", moved));
  moved = t;
  // The numbers are equal again and only the flag differs. It must still count as a change,
  // because it tells whether the temperature target came from a white balance the user set on a
  // raw photo.
  moved.has_raw_wb = true;
  EXPECT_FALSE(is_unchanged_saved_sample(saved, "k", moved));
}

TEST(TrainingTargets, MaxSamplesSpreadEvenlyAndWorkerCounts) {
  using V = std::vector<std::size_t>;
  // Position k is k * (count - 1) / (limit - 1), rounded, so the first and the last photo are
  // kept. For 10 photos and a limit of 3 the middle one is 1 * 9 / 2 = 4.5, which rounds to 5. A
  // limit of 1 would divide by zero and has its own answer, the first photo.
  EXPECT_EQ(max_sample_indices(10, 4), (V{0, 3, 6, 9}));
  EXPECT_EQ(max_sample_indices(10, 3), (V{0, 5, 9}));
  EXPECT_EQ(max_sample_indices(5, 2), (V{0, 4}));
  EXPECT_EQ(max_sample_indices(5, 1), (V{0}));
  // No limit, a limit of 0, and a limit equal to the count all keep every photo. 0 therefore means
  // unlimited here, not an empty training.
  EXPECT_EQ(max_sample_indices(3, std::nullopt).size(), 3u);
  EXPECT_EQ(max_sample_indices(3, 0).size(), 3u);
  EXPECT_EQ(max_sample_indices(3, 3).size(), 3u);
  // One photo gets one worker however many threads there are. For 20 photos, 16 threads give 8
  // workers and 3 give 2, and a second argument of 0 still gives 2, so that a training cannot end
  // up with no reader at all.
  EXPECT_EQ(training_worker_count(1, 16), 1u);
  EXPECT_EQ(training_worker_count(20, 16), 8u);
  EXPECT_EQ(training_worker_count(20, 3), 2u);
  EXPECT_EQ(training_worker_count(20, 0), 2u);
}

TEST(TrainingTargets, ProgressLabels) {
  const auto start = Clock::now();
  // With the current time equal to the start there is no elapsed time to divide by, so the label
  // stops after the count. The saved count is shown when it is not 0, as the next check has it.
  EXPECT_EQ(training_progress_label("Reading edited photos", 3, 10, 1, 0, 0, start, start),
            "Reading edited photos (3/10)");
  EXPECT_EQ(training_progress_label("Reading edited photos", 3, 10, 1, 2, 0, start, start),
            "Reading edited photos (3/10, 2 saved)");
  // 10 read in 2 s: 5 photos/s, 90 left → 18 s; 400 left → 1m 20s; 20000 → 1h 6m.
  const auto later = start + std::chrono::seconds(2);
  EXPECT_EQ(training_progress_label("L", 10, 100, 10, 0, 0, start, later),
            "L (10/100) \u00b7 5.0 photos/s \u00b7 ~18s left");
  EXPECT_EQ(training_progress_label("L", 10, 410, 10, 0, 0, start, later),
            "L (10/410) \u00b7 5.0 photos/s \u00b7 ~1m 20s left");
  // 300 photos left at 5 a second are exactly 60 seconds. The label then drops the seconds and
  // says 1m, not 1m 0s.
  EXPECT_EQ(training_progress_label("L", 10, 310, 10, 0, 0, start, later),
            "L (10/310) \u00b7 5.0 photos/s \u00b7 ~1m left");
  // 20000 photos left at 5 a second are 4000 seconds, which is 1 h 6 min 40 s; from an hour up the
  // seconds are not shown. The 3 is the number of Smart Previews used, and any count above 0 would
  // add the closing words.
  EXPECT_EQ(training_progress_label("L", 10, 20010, 10, 0, 3, start, later),
            "L (10/20010) \u00b7 5.0 photos/s \u00b7 ~1h 6m left \u00b7 Smart Previews");
}

// ---- Sliders from a prediction ----

TEST(SliderMapping, WhiteBalanceRulesPerFileKind) {
  aa::SliderValues t{};
  t[0] = 0.456f;
  t[1] = 12.5f;
  t[11] = 150.0f;  // cooler than neutral by 31.8 mired
  t[12] = 4.4f;
  EditSliders current;
  current.has_crop = true;
  current.crop_left = 0.2f;
  std::vector<float> hsl(24, 0.0f);
  hsl[3] = 7.6f;
  // A rendered file: relative sliders within ±50, never kelvin.
  EditSliders jpeg =
      map_targets_to_sliders(t, aa::WhiteBalanceMode::kAbsolute, current, false, hsl);
  // Exposure is rounded to hundredths, so 0.456 becomes 0.46. The other sliders are rounded to
  // whole steps with halves away from zero: contrast 12.5 becomes 13, tint 4.4 becomes 4 and the
  // HSL value 7.6 becomes 8.
  EXPECT_FLOAT_EQ(jpeg.exposure, 0.46f);
  EXPECT_FLOAT_EQ(jpeg.contrast, 13.0f);
  EXPECT_FLOAT_EQ(jpeg.temperature, 27.0f);  // (181.82 - 150) / 1.2 = 26.5
  EXPECT_FLOAT_EQ(jpeg.tint, 4.0f);
  EXPECT_FLOAT_EQ(jpeg.hsl[3], 8.0f);
  // The crop comes from the photo's current edits and not from the prediction. A mapping that
  // started from empty sliders would lose the crop the user had made.
  EXPECT_TRUE(jpeg.has_crop);
  EXPECT_FLOAT_EQ(jpeg.crop_left, 0.2f);
  // 10 mired is far cooler than neutral: (181.8 - 10) / 1.2 would be a slider of 143. It is held
  // at 50, the limit for rendered files that the loopback test also checks on real photos.
  t[11] = 10.0f;
  EXPECT_FLOAT_EQ(
      map_targets_to_sliders(t, aa::WhiteBalanceMode::kAbsolute, current, false, hsl).temperature,
      50.0f);
  // A raw photo relative to an unknown as-shot value starts from 5500 K.
  t[11] = 181.81818f;
  EditSliders raw_current;
  raw_current.as_shot_temperature = 0;
  raw_current.as_shot_tint = 3;
  EditSliders raw =
      map_targets_to_sliders(t, aa::WhiteBalanceMode::kRelativeToAsShot, raw_current, true, hsl);
  EXPECT_FLOAT_EQ(raw.temperature, 5500.0f);
  // The predicted tint is an offset from the as-shot one here: 3 + 4.4 = 7.4, rounded to 7. When
  // the white balance is not predicted, as in the next call, the temperature stays what the photo
  // already had.
  EXPECT_FLOAT_EQ(raw.tint, 7.0f);
  raw = map_targets_to_sliders(t, aa::WhiteBalanceMode::kNotPredicted, raw_current, true, hsl);
  EXPECT_FLOAT_EQ(raw.temperature, raw_current.temperature);
  // 1000 mired is 1000 K, which is raised to the lowest allowed 2000 K. 333 mired is 3003 K, which
  // is rounded to a photographic step and gives 3000.
  EXPECT_FLOAT_EQ(kelvin_of_mired(1000.0f), 2000.0f);
  EXPECT_FLOAT_EQ(kelvin_of_mired(333.0f), 3000.0f);
}

// ---- Vision assist ----

RgbImage flat_image(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  // The product is computed as std::size_t, since width and height are 32-bit and their product
  // times three could overflow for a large image. Pixels are stored row by row as red, green,
  // blue.
  RgbImage img{w, h, std::vector<uint8_t>(std::size_t{w} * h * 3)};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    img.bytes[i * 3] = r;
    img.bytes[i * 3 + 1] = g;
    img.bytes[i * 3 + 2] = b;
  }
  return img;
}

TEST(VisionAssist, AdviceFacesAndFixedWhiteBalance) {
  const RgbImage grey = flat_image(64, 48, 128, 128, 128);
  // An advice that points the same way as an already large exposure counts a fifth.
  vision::VlmLightingAdvice advice;
  advice.exposure = 0.65f;
  EditSliders s;
  // The exposure already stands at +0.8 and the advice points the same way, so a fifth of 0.65 is
  // added: 0.8 + 0.13 = 0.93. Added in full it would overshoot to 1.45.
  s.exposure = 0.8f;
  refine_lighting_and_skin(grey.view(), {}, s, false, false, advice);
  EXPECT_NEAR(s.exposure, 0.93f, 1e-4);
  // A dark scene without faces is lifted.
  const RgbImage dark = flat_image(64, 48, 20, 20, 20);
  s = EditSliders{};
  refine_lighting_and_skin(dark.view(), {}, s, false, false, std::nullopt);
  EXPECT_NEAR(s.exposure, 0.18f, 1e-4);
  EXPECT_FLOAT_EQ(s.shadows, 6.0f);
  // A cold (blue) face on a raw photo is warmed, to a multiple of 50 K; with a fixed white balance
  // the same face changes no white balance, not even from the advice.
  RgbImage face = flat_image(100, 100, 90, 110, 150);
  // The box is given as left, top, width and height in fractions of the frame, so it covers the
  // middle 50 x 50 pixels of this 100 x 100 image. The picture is one flat colour, so the exact
  // edges of the box do not influence the result.
  const FaceBox box{0.25f, 0.25f, 0.5f, 0.5f};
  EditSliders raw;
  raw.temperature = raw.as_shot_temperature = 5000;
  refine_lighting_and_skin(face.view(), std::span(&box, 1), raw, true, false, std::nullopt);
  EXPECT_GT(raw.temperature, 5000.0f);
  EXPECT_EQ(std::fmod(raw.temperature, 50.0f), 0.0f);
  EditSliders fixed;
  // Same face and same starting temperature as above, but with the white balance marked as fixed
  // and an advice that asks for warmer and for more tint. Both sources must be ignored, or a white
  // balance the user had decided would drift with each run.
  fixed.temperature = fixed.as_shot_temperature = 5000;
  vision::VlmLightingAdvice warm;
  warm.warmth = 1;
  warm.tint = 1;
  refine_lighting_and_skin(face.view(), std::span(&box, 1), fixed, true, true, warm);
  EXPECT_FLOAT_EQ(fixed.temperature, 5000.0f);
  EXPECT_FLOAT_EQ(fixed.tint, 0.0f);
  // Faces below the area floor are ignored; tiny images are left alone.
  const FaceBox speck{0.5f, 0.5f, 0.03f, 0.03f};
  EditSliders untouched;
  untouched.temperature = untouched.as_shot_temperature = 5000;
  refine_lighting_and_skin(face.view(), std::span(&speck, 1), untouched, true, false, std::nullopt);
  EXPECT_FLOAT_EQ(untouched.temperature, 5000.0f);
  // At 10 the image is even darker than the scene that was lifted above. The exposure staying at 0
  // therefore comes from its width of 15 pixels and not from its brightness.
  const RgbImage tiny = flat_image(15, 40, 10, 10, 10);
  EditSliders small;
  refine_lighting_and_skin(tiny.view(), {}, small, false, false, std::nullopt);
  EXPECT_FLOAT_EQ(small.exposure, 0.0f);
}

// A model that has not answered yet is dropped at its first failure, since it probably cannot run
// at all. One that has answered survives a single failure and is dropped at the next, so a model
// that stopped working does not slow down each remaining photo.
TEST(VisionAssist, TheLocalModelIsDroppedAfterFailures) {
  VlmAssistState never;
  never.in_use = true;
  never.record(false);
  EXPECT_FALSE(never.in_use);
  VlmAssistState once;
  once.in_use = true;
  once.record(true);
  once.record(false);
  EXPECT_TRUE(once.in_use);
  once.record(false);
  EXPECT_FALSE(once.in_use);
}

// ---- The analysis preview ----

TEST(NeutralPreview, AnalysisSizeAndEncoderInput) {
  // The long edge is limited to 384. A picture exactly that wide keeps its size, while 385 x 200
  // is scaled by 384 / 385, which makes the height 199.5 and, cut to a whole number, 199.
  EXPECT_EQ(scale_to_analysis_size(flat_image(384, 200, 1, 2, 3)).width, 384u);
  const RgbImage a = scale_to_analysis_size(flat_image(385, 200, 1, 2, 3));
  EXPECT_EQ(a.width, 384u);
  EXPECT_EQ(a.height, 199u);
  // Scaled by 384 / 20000 the height would be 0.19. It is held at 1, because an image of height 0
  // would have no pixels for the later steps to measure.
  const RgbImage pano = scale_to_analysis_size(flat_image(20000, 10, 1, 2, 3));
  EXPECT_EQ(pano.width, 384u);
  EXPECT_EQ(pano.height, 1u);
  const RgbImage white = flat_image(2, 1, 255, 255, 255);
  // The 2 x 1 image becomes a 2 x 2 input of three planes, one per channel: 3 * 2 * 2 = 12 values,
  // with red from 0, green from 4 and blue from 8. The expected numbers are white through the
  // usual ImageNet scaling, for red (1 - 0.485) / 0.229 = 2.2489.
  const std::vector<float> t = encoder_input_tensor(white.view(), 2);
  ASSERT_EQ(t.size(), 12u);
  EXPECT_NEAR(t[0], 2.2489083f, 1e-5);
  EXPECT_NEAR(t[4], 2.4285715f, 1e-5);
  EXPECT_NEAR(t[8], 2.64f, 1e-5);
}

TEST_F(AiJobs, NeutralPreviewOfARealPhotoCarriesItsIdentity) {
  if (!have_fixtures()) GTEST_SKIP() << "no wallpapers or sidecars";
  const fs::path p = kWallpapers / "Aqua.jpg";
  auto preview = render_neutral_preview(*state, p, nullptr, false);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(std::max(preview->preview.width, preview->preview.height), kAnalysisLongEdge);
  EXPECT_FALSE(preview->preview.is_raw);
  // The identity is the file name, its size and its capture time, with 0 when no time is known.
  // The folder is not part of it, so a photo moved elsewhere keeps its sample, and the sample
  // bank's keys are made from this text.
  EXPECT_EQ(preview->identity, "Aqua.jpg:" + std::to_string(fs::file_size(p)) + ":" +
                                   std::to_string(preview->capture_unix.value_or(0)));
  trevanoke::base::CancelFlag cancel;
  // The flag is raised before the call, so the preview has to look at it at least once on the way.
  // A preview that looked only between photos would return an image here.
  cancel.cancel();
  EXPECT_EQ(render_neutral_preview(*state, p, &cancel, false).error(), "cancelled");
  EXPECT_TRUE(render_neutral_preview(*state, dir.path() / "missing.jpg", nullptr, false)
                  .error()
                  .starts_with("could not stat "));
}

// The analysis preview through the real photo engine: the path each file takes by its kind and
// name, a DNG rendered with the neutral recipe, the engine's error or the embedded fallback for
// a DNG the engine cannot open, and the capture facts on every path.
TEST(NeutralPreviewEngine, EachFileTakesThePathItsKindAndNameGive) {
  const fs::path dng = "../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng";
  const fs::path cr2 = "/usr/share/doc/rawtran/IMG_5952.CR2";
  const fs::path jpeg = kWallpapers / "Aqua.jpg";
  if (!fs::exists(dng) || !fs::exists(cr2) || !fs::exists(jpeg)) {
    GTEST_SKIP() << "the shared raw samples, rawtran-doc or mate-backgrounds are missing";
  }
  // The process id keeps test runs that share the temporary folder apart. The folder is removed
  // before use as well, since ids are reused and a run that ended early leaves its files behind.
  const fs::path root =
      fs::temp_directory_path() / ("pelquora-neutral-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "shoot");
  // The engine is static, so it is set up once per process with this folder and stays alive after
  // the test. If the setup fails, value() throws and gtest reports the test as failed.
  static const raw_engine::RawEngine engine =
      raw_engine::init_raw_engine(root / "data", root / "cache", false).value();
  AppState state;
  state.services.engine = raw_engine::make_photo_engine(engine);
  // A DNG by any letter case, a raw of another format, and a JPEG whose last extension is none
  // of the raw ones.
  fs::copy_file(dng, root / "shoot" / "photo.DNG");
  fs::copy_file(cr2, root / "shoot" / "photo.cr2");
  fs::copy_file(jpeg, root / "shoot" / "photo.dng.bak");
  std::ofstream(root / "shoot" / "broken.dng") << "not a raw file at all";

  auto rendered = render_neutral_preview(state, root / "shoot" / "photo.DNG", nullptr, false);
  ASSERT_TRUE(rendered) << rendered.error();
  EXPECT_TRUE(rendered->engine_rendered);
  EXPECT_TRUE(rendered->preview.is_raw);
  EXPECT_FALSE(rendered->white_balance_fixed);
  EXPECT_EQ(std::max(rendered->preview.width, rendered->preview.height), kAnalysisLongEdge);
  EXPECT_FALSE(rendered->make.empty());
  // The engine's own render of the same DNG at the same size, scaled as the preview is.
  auto direct = state.services.engine->render_neutral_analysis_image(root / "shoot" / "photo.DNG",
                                                                     kAnalysisLongEdge, nullptr);
  ASSERT_TRUE(direct) << direct.error();
  // The engine's picture goes through the same scaling as the preview and must then agree in each
  // byte. This shows that the preview adds no step of its own, such as the user's edits or
  // defaults, between the engine and the analysis.
  EXPECT_EQ(scale_to_analysis_size(std::move(direct->image)).bytes, rendered->preview.image);
  // Both renders above have returned, so no development permit may still be held. A permit lost on
  // this path would, after two photos, leave the next render waiting for ever.
  EXPECT_EQ(raw_engine::AnalysisDevelopPermit::held(), 0);

  auto embedded = render_neutral_preview(state, root / "shoot" / "photo.cr2", nullptr, false);
  ASSERT_TRUE(embedded) << embedded.error();
  // A raw file that is not a DNG is analysed from the preview inside it, without developing it. It
  // still counts as raw, which decides how white balance is learned and applied.
  EXPECT_FALSE(embedded->engine_rendered);
  EXPECT_TRUE(embedded->preview.is_raw);
  EXPECT_EQ(embedded->make, "Canon");
  EXPECT_TRUE(embedded->preview.iso.has_value());

  // The name contains .dng but ends in .bak. Looking for .dng anywhere in the name would send this
  // JPEG to the raw engine, where it could not be opened.
  auto raster = render_neutral_preview(state, root / "shoot" / "photo.dng.bak", nullptr, false);
  ASSERT_TRUE(raster) << raster.error();
  EXPECT_FALSE(raster->engine_rendered);
  EXPECT_FALSE(raster->preview.is_raw);

  const std::string broken = (root / "shoot" / "broken.dng").string();
  // With the last argument false the engine's error comes back as it is and no other source is
  // tried. Training asks for this, so that a profile does not learn from a mixture of neutral
  // renders and camera previews.
  auto refused = render_neutral_preview(state, broken, nullptr, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("could not open RAW " + broken + ": "))
      << refused.error();
  // With the last argument true the embedded preview is tried after the engine fails. This file
  // has none, so the message must name both causes; with the second one alone nobody would learn
  // that the DNG itself could not be opened.
  auto fallback = render_neutral_preview(state, broken, nullptr, true);
  ASSERT_FALSE(fallback);
  EXPECT_TRUE(
      fallback.error().starts_with("could not decode DNG " + broken + " (could not open RAW "))
      << fallback.error();
  EXPECT_NE(fallback.error().find("; embedded preview fallback: no embedded preview in " + broken),
            std::string::npos);
  trevanoke::base::CancelFlag cancel;
  // The fallback is allowed here, yet a cancel must end the preview and not count as a failed
  // render that sends it on to the embedded picture.
  cancel.cancel();
  EXPECT_EQ(render_neutral_preview(state, root / "shoot" / "photo.DNG", &cancel, true).error(),
            "cancelled");
  fs::remove_all(root);
}

// The neutral render is the camera's own default: the user's raw defaults (here a black and
// white preset for every raw photo) and the photo's profiles leave it as it is.
TEST(NeutralPreviewEngine, TheNeutralRenderIgnoresTheRawDefaults) {
  const fs::path dng = "../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng";
  if (!fs::exists(dng)) GTEST_SKIP() << "the shared raw samples are missing";
  const fs::path root =
      fs::temp_directory_path() / ("pelquora-neutral-defaults-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto plain = raw_engine::init_raw_engine(root / "data", root / "cache", false);
  ASSERT_TRUE(plain) << plain.error();
  // A copy of the first engine with other defaults and nothing else changed, so any difference
  // between the two renders below could come only from the defaults.
  raw_engine::RawEngine grey = *plain;
  trevanoke::core::RawDefaultRules rules;
  rules.base = {4, "builtin:5DDAFF47DFD35782AE86843EA1A13552", "Neutral"};
  grey.defaults = trevanoke::core::set_raw_defaults(grey.context, rules);
  auto preset = trevanoke::core::open_photo(grey.context, dng);
  // First shows that the rule works: the photo opened with these defaults starts in black and
  // white. If the rule did not apply to this photo, the equal renders below would prove nothing.
  ASSERT_TRUE(preset) << preset.error().alternate();
  auto start = trevanoke::core::default_recipe_for_photo(**preset, *grey.defaults);
  ASSERT_TRUE(start) << start.error().alternate();
  ASSERT_TRUE(start->recipe.effects.monochrome);  // the rule applies to the photo's start

  auto a = raw_engine::render_neutral_analysis_image(*plain, dng, kAnalysisLongEdge, nullptr);
  auto b = raw_engine::render_neutral_analysis_image(grey, dng, kAnalysisLongEdge, nullptr);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->image.bytes, b->image.bytes);
  // In colour: some pixel's channels differ.
  bool colour = false;
  // Equal bytes would also come out if both renders were grey. One pixel whose channels differ
  // settles that, so the loop stops at the first; the i + 2 bound keeps the three reads inside the
  // buffer.
  for (std::size_t i = 0; i + 2 < b->image.bytes.size() && !colour; i += 3) {
    colour =
        b->image.bytes[i] != b->image.bytes[i + 1] || b->image.bytes[i] != b->image.bytes[i + 2];
  }
  EXPECT_TRUE(colour);
  fs::remove_all(root);
}

// At most two full developments for analysis at once: a third waits until one is given back.
TEST(NeutralPreviewEngine, TheThirdDevelopPermitWaitsForOneOfTheFirstTwo) {
  using Permit = raw_engine::AnalysisDevelopPermit;
  // The permits are held through pointers so that each can be given back at a chosen moment. An
  // ordinary local would keep its permit until the end of the test, and the third thread would
  // wait for ever.
  auto first = std::make_unique<Permit>();
  auto second = std::make_unique<Permit>();
  EXPECT_EQ(Permit::held(), 2);
  std::atomic<bool> third_held{false};
  std::thread third([&] {
    const Permit permit;
    third_held = true;
  });
  // Gives the third thread time to take a permit it should not get. The sleep cannot make a
  // correct pool fail: a thread that starts late has not taken its permit either.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(third_held.load());
  first.reset();
  // This returns once the third permit has been granted, so a release that did not wake the
  // waiting thread shows up as a hang here. The third permit ends with its thread, which is why
  // held() is 0 after the second is given back.
  third.join();
  EXPECT_TRUE(third_held.load());
  second.reset();
  EXPECT_EQ(Permit::held(), 0);
}

// ---- Profile commands ----

TEST_F(AiJobs, ProfileCommandsListCreateActivateAndDelete) {
  auto empty = call("list_profiles", "{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->as_array().empty());

  EXPECT_EQ(d.run("create_profile", R"({"name":"   "})").error(),
            "Enter a name for the new profile.");
  const std::string first = create_profile("Warm Weddings");
  const std::string second = create_profile("Warm Weddings");
  // The id is made from the name in lower case with hyphens. The same name again gets the suffix
  // -2 and does not replace the first profile. The application's own default name is not turned
  // into an id; the profile keeps that name but gets the id my-profile.
  EXPECT_EQ(first, "warm-weddings");
  EXPECT_EQ(second, "warm-weddings-2");
  EXPECT_EQ(create_profile("pelquora default"), "my-profile");

  auto listed = call("list_profiles", "{}");
  ASSERT_TRUE(listed);
  const bjson::Value& entry = listed->as_array()[0];
  // The whole entry is compared as text, so the order of its fields and the null for an untrained
  // profile count too. The time of the last change is taken from the entry itself because it comes
  // from the clock. The middle dot stands in an ordinary literal, as a raw one would not translate
  // the escape.
  EXPECT_EQ(
      bjson::write(entry),
      R"({"id":"my-profile","name":"pelquora default","author":"","notes":"Custom user profile. Select edited photos and run Train Active Profile from Selection.","isStarter":false,"isActive":true,"isTrained":false,"sampleCount":0,"stageLabel":"Stage 1 )"
      "\u00b7"
      R"( Local Photographic Ridge","exposureMae":null,"updatedUnix":)" +
          std::to_string(entry.find("updatedUnix")->as_unsigned()) + "}");

  // An id must name a listed profile, byte for byte; a refused one leaves the active one as it
  // was.
  for (const char* id : {"nobody", " my-profile", ""}) {
    auto r = d.run("set_active_profile",
                   bjson::write(bjson::Value::object({{"id", bjson::Value::string(id)}})));
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "No profile has the id `" + std::string(id) + "`");
  }
  EXPECT_TRUE(call("list_profiles", "{}")->as_array()[0].find("isActive")->as_bool());
  // Names that would break lists and files are refused before anything is written.
  const std::pair<std::string, std::string> bad_names[] = {
      {std::string(8u << 20, 'n'), "A profile name can be at most 256 bytes long."},
      {std::string("a\0b", 3), "A profile name cannot hold control characters."},
      {"line\nbreak", "A profile name cannot hold control characters."},
      {"c1\u0085inside", "A profile name cannot hold control characters."},
  };
  for (const auto& [name, error] : bad_names) {
    auto r = d.run("create_profile",
                   bjson::write(bjson::Value::object({{"name", bjson::Value::string(name)}})));
    ASSERT_FALSE(r) << name.substr(0, 20);
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_EQ(call("list_profiles", "{}")->as_array().size(), 3u);

  // Deleting is refused while that profile trains, and allowed once the slot is free.
  {
    // Takes the training slot in the name of the first profile without training anything; leaving
    // this block gives it back. Inside the block the second profile can still be deleted, so the
    // refusal depends on which profile trains and not on the slot being taken.
    auto training = begin_training_job(state, first);
    ASSERT_TRUE(training);
    EXPECT_EQ(d.run("delete_profile", "{\"id\":\"" + first + "\"}").error(),
              kPauseTrainingBeforeDelete);
    EXPECT_TRUE(d.run("delete_profile", "{\"id\":\"" + second + "\"}"));
  }
  auto after = call("delete_profile", "{\"id\":\"" + first + "\"}");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->as_array().size(), 1u);
  EXPECT_EQ(d.run("delete_profile", R"({"id":"never-was"})").error(),
            "No profile has the id `never-was`");
}

TEST_F(AiJobs, StartersAreListedReadOnlyAndHiddenByAUserProfile) {
  // SetUp points the resource folder at a path inside the temporary folder where nothing was put,
  // so the one file copied here is the only starter in the list and the test can count on a single
  // entry.
  const fs::path starters = state->data_dir / "ai-profiles" / "starter-profiles";
  fs::create_directories(starters);
  fs::copy_file(
      fs::path(PELQUORA_SOURCE_DIR) / "data/ai_adjust_starter/natural-and-clean-starter.pqprofile",
      starters / "natural-and-clean-starter.pqprofile");
  auto listed = call("list_profiles", "{}");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->as_array().size(), 1u);
  const bjson::Value& s = listed->as_array()[0];
  EXPECT_TRUE(s.find("isStarter")->as_bool());
  // No profile was chosen and no user profile exists, yet the starter is reported as active. A new
  // user therefore has something that Auto-Adjust can run with.
  EXPECT_TRUE(s.find("isActive")->as_bool());
  EXPECT_TRUE(s.find("isTrained")->as_bool());
  EXPECT_TRUE(s.find("exposureMae")->is_number());
  const std::string id = s.find("id")->as_string();
  EXPECT_EQ(d.run("delete_profile", "{\"id\":\"" + id + "\"}").error(),
            "Starter photographer profiles are built-in and cannot be deleted.");
  // No shoot is open in this test. Getting the message about the profile and not the one about
  // missing edited photos shows that the profile is checked first, before any photo is looked at.
  EXPECT_EQ(d.run("train_profile_from_current_shoot", "{\"profileId\":\"" + id + "\"}").error(),
            "Starter profiles are read-only. Create a personal profile first to train on your "
            "edits.");
  EXPECT_EQ(d.run("train_profile_from_current_shoot", R"({"profileId":"ghost"})").error(),
            "Profile `ghost` was not found.");
}

// The application as the served app composes it, in a folder of its own, with its commands'
// replies parsed: a command that fails fails the test and gives null.
class ComposedApp {
 public:
  ComposedApp() {
    auto made = testing::composed_app(dir_.path());
    EXPECT_TRUE(made) << made.error();
    if (made) d_ = std::move(*made);
  }
  // Must be asserted before the first call, since call() uses the dispatcher without looking
  // whether it was built. When the setup fails, the constructor records that failure and leaves
  // the pointer null.
  bool ready() const { return d_ != nullptr; }
  const fs::path& root() const { return dir_.path(); }
  bjson::Value call(const std::string& name, const std::string& args) {
    auto r = d_->run(name, args);
    EXPECT_TRUE(r) << name << ": " << r.error();
    auto v = bjson::parse(r ? **r : std::string("null"));
    return v ? *v : bjson::Value();
  }

 private:
  // Declared before the dispatcher so that it is destroyed after it: the application is gone by
  // the time its folder is removed.
  testing::TempDir dir_;
  std::unique_ptr<Dispatcher> d_;
};

// The application as start-up composes it: opening a collection linked to an editing profile,
// and giving the open collection a profile, make that profile the active one, so Auto-Adjust on
// the Edit page runs with the collection's profile.
TEST(CollectionProfile, OpeningOrUpdatingTheLinkedCollectionActivatesItsProfile) {
  if (!fs::exists(kWallpapers / kShootNames[0])) GTEST_SKIP() << "no wallpapers";
  ComposedApp app;
  ASSERT_TRUE(app.ready());
  const fs::path& dir = app.root();
  const auto call = [&](const std::string& name, const std::string& args) {
    return app.call(name, args);
  };
  const auto active = [&] {
    const bjson::Value listed = call("list_profiles", "{}");
    for (const bjson::Value& p : listed.as_array())
      if (p.find("isActive")->as_bool()) return p.find("id")->as_string();
    return std::string();
  };
  call("create_profile", R"({"name":"Weddings"})");
  call("create_profile", R"({"name":"Portraits"})");
  call("create_profile", R"({"name":"Landscapes"})");
  // Creating a profile makes it the active one, so after three of them Landscapes would be active.
  // Choosing Weddings gives a start that differs from both profiles the collection is linked to
  // later.
  call("set_active_profile", R"({"id":"weddings"})");
  ASSERT_EQ(active(), "weddings");

  const fs::path shoot = dir / "shoot";
  fs::create_directories(shoot);
  fs::copy_file(kWallpapers / kShootNames[0], shoot / kShootNames[0]);
  const bjson::Value created =
      call("create_collection", R"({"input":{"name":"Beach","folderPath":")" + shoot.native() +
                                    R"(","profileId":"portraits"}})");
  ASSERT_NE(created.find("collection"), nullptr);
  ASSERT_TRUE(created.find("collection")->is_object());
  const std::string id = created.find("collection")->find("id")->as_string();
  // Another folder opened in between: the profile stays where it was.
  call("set_active_profile", R"({"id":"weddings"})");
  const fs::path other = dir / "other";
  fs::create_directories(other);
  call("open_folder", R"({"path":")" + other.native() + R"("})");
  EXPECT_EQ(active(), "weddings");

  const bjson::Value opened = call("open_collection", R"({"id":")" + id + R"("})");
  ASSERT_NE(opened.find("collection"), nullptr);
  ASSERT_TRUE(opened.find("collection")->is_object());
  EXPECT_EQ(opened.find("collection")->find("profileId")->as_string(), "portraits");
  EXPECT_EQ(active(), "portraits");

  // The open collection given another profile switches it; clearing it switches nothing.
  call("update_collection", R"({"input":{"id":")" + id + R"(","profileId":"landscapes"}})");
  EXPECT_EQ(active(), "landscapes");
  // Removing the link leaves the last profile active. If this switched to something else or to
  // none, Auto-Adjust would change its behaviour because of an edit to a collection.
  call("update_collection", R"({"input":{"id":")" + id + R"(","profileId":null}})");
  EXPECT_EQ(active(), "landscapes");
}

// ---- Training and auto-adjust end to end, through the loopback server ----

TEST_F(AiJobs, TrainFromAFolderThenAutoAdjustAShootThroughTheLoopbackServer) {
  if (!have_fixtures()) GTEST_SKIP() << "no wallpapers or sidecars";
  const fs::path folder = dir.path() / "edited";
  make_training_folder(folder);
  // A photo in a dot folder is not collected.
  fs::create_directories(folder / ".hidden");
  fs::copy_file(kWallpapers / "Wood.jpg", folder / ".hidden" / "Wood.jpg");

  // Port 0 lets the system choose a free port, which start() then returns, so runs at the same
  // time do not collide. Requests must carry the given token, as the client's header below does.
  auto server = std::make_shared<shell::LoopbackServer>(shell::LoopbackOptions{0, "secret"});
  // The server and the dispatcher need each other: the dispatcher sends its events to the server,
  // and the server runs requests on the dispatcher. So the commands are registered and the
  // dispatcher is set before start(), when the first request could arrive.
  Dispatcher served([this] { return state; }, server);
  register_ai_adjust_commands(served, metadata::register_metadata_commands(served));
  server->set_dispatcher(&served);
  auto port = server->start();
  ASSERT_TRUE(port) << port.error();
  httplib::Client cli("127.0.0.1", *port);
  // A training answers in the same request that started it, so the client has to wait until the
  // whole folder has been read and fitted. The limit is two minutes, well above the library's
  // default of a few seconds.
  cli.set_read_timeout(120, 0);
  const httplib::Headers auth{{"Authorization", "Bearer secret"}};
  const auto post = [&](const std::string& name, const std::string& body) {
    auto res = cli.Post("/ipc/" + name, auth, body, "application/json");
    EXPECT_TRUE(res);
    return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
  };

  auto created = post("create_profile", R"({"name":"My Look"})");
  ASSERT_EQ(created.first, 200) << created.second;
  // The folder is padded with spaces on both sides, as a pasted path may be. It must be trimmed
  // before use, or the folder would not be found.
  auto trained =
      post("train_profile", R"({"profileId":"my-look","folder":"  )" + folder.native() + R"(  "})");
  ASSERT_EQ(trained.first, 200) << trained.second;
  auto result = bjson::parse(trained.second);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->find("profileId")->as_string(), "my-look");
  // Eight photos added and none skipped also shows that the photo in the dot folder was not
  // collected: it has no edits, so it would have been counted as skipped.
  EXPECT_EQ(result->find("added")->as_unsigned(), std::size(kTrainNames));
  EXPECT_EQ(result->find("totalSamples")->as_unsigned(), std::size(kTrainNames));
  EXPECT_EQ(result->find("skipped")->as_unsigned(), 0u);
  EXPECT_EQ(result->find("stageLabel")->as_string(), "Stage 1 \u00b7 Local Photographic Ridge");
  EXPECT_FALSE(result->find("canceledEarly")->as_bool());

  // Trained again with nothing changed: every photo is reused, nothing is read.
  auto again =
      post("train_profile", R"({"profileId":"my-look","folder":")" + folder.native() + "\"}");
  ASSERT_EQ(again.first, 200) << again.second;
  auto reused = bjson::parse(again.second);
  // The photos keep their identity and their targets, so the second run finds all eight samples in
  // the bank. The profile is fitted again, but no photo is decoded, which is what makes repeated
  // training of a large folder quick.
  EXPECT_EQ(reused->find("reusedSaved")->as_unsigned(), std::size(kTrainNames));
  EXPECT_EQ(reused->find("added")->as_unsigned(), 0u);

  // The shoot: other photos, unedited.
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  std::vector<fs::path> files;
  for (const char* name : kShootNames) {
    files.push_back(shoot / name);
    fs::copy_file(kWallpapers / name, files.back());
  }
  // The session is filled directly in the state that the served dispatcher shares, so the request
  // below sees these photos. An empty list of photo ids means the whole shoot.
  open_shoot(shoot, files);
  auto adjusted = post("run_ai_auto_adjust",
                       R"({"photoIds":[],"profileId":"my-look","options":{"visionAssist":false}})");
  ASSERT_EQ(adjusted.first, 200) << adjusted.second;
  auto reply = bjson::parse(adjusted.second);
  ASSERT_TRUE(reply);
  const bjson::Value* summary = reply->find("summary");
  EXPECT_EQ(summary->find("profileName")->as_string(), "My Look");
  EXPECT_EQ(summary->find("adjusted")->as_unsigned(), files.size());
  EXPECT_EQ(summary->find("savedMetadata")->as_unsigned(), files.size());
  EXPECT_EQ(summary->find("sidecars")->as_unsigned(), files.size());
  EXPECT_EQ(summary->find("saveFailed")->as_unsigned(), 0u);
  EXPECT_FALSE(summary->find("visionAssistUsed")->as_bool());
  // Every photo is in the reply; each one's new sliders are what its sidecar now says.
  const auto& photos = reply->find("photos")->as_array();
  ASSERT_EQ(photos.size(), files.size());
  bool any_change = false;
  for (const bjson::Value& p : photos) {
    auto entry = read_as<PhotoEntry>(p);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->xmp_synced) << entry->filename;
    // Reads the sidecar again from disk and compares it with the reply. The two could differ if
    // the values were rounded after the reply was made, or if only one of them got a correction.
    const XmpPhotoState saved = metadata::read_xmp_photo_state(entry->path, false, 0, 0);
    EXPECT_FLOAT_EQ(saved.edits.exposure, entry->edits.exposure) << entry->filename;
    EXPECT_FLOAT_EQ(saved.edits.contrast, entry->edits.contrast) << entry->filename;
    EXPECT_FLOAT_EQ(saved.edits.highlights, entry->edits.highlights) << entry->filename;
    EXPECT_FLOAT_EQ(saved.edits.shadows, entry->edits.shadows) << entry->filename;
    EXPECT_FLOAT_EQ(saved.edits.saturation, entry->edits.saturation) << entry->filename;
    EXPECT_FLOAT_EQ(saved.edits.temperature, entry->edits.temperature) << entry->filename;
    EXPECT_LE(std::fabs(entry->edits.temperature), 50.0f);
    any_change = any_change || entry->edited;
  }
  // The profile learned strong edits (contrast, highlights, shadows, saturation): the shoot
  // carries them.
  EXPECT_TRUE(any_change);

  // The server holds a plain pointer to the dispatcher, and the dispatcher, declared later, is
  // destroyed first. Stopping here makes sure that no request is still running on it by then.
  server->stop();
}

TEST_F(AiJobs, TheShootAndACatalogGiveTheFolderSamples) {
  if (!have_fixtures()) GTEST_SKIP() << "no wallpapers or sidecars";
  if (std::system("command -v sqlite3 >/dev/null") != 0) GTEST_SKIP() << "no sqlite3";
  const fs::path folder = dir.path() / "edited";
  const std::vector<fs::path> photos = make_training_folder(folder);

  const std::string from_folder = create_profile("From Folder");
  ASSERT_TRUE(d.run("train_profile", "{\"profileId\":\"" + from_folder + "\",\"folder\":\"" +
                                         folder.native() + "\"}"));
  // Each way of training gets a profile of its own, so the three sample banks can be compared
  // afterwards. In a shared one the second run would find the first run's samples and reuse them.
  const std::string from_shoot = create_profile("From Shoot");
  open_shoot(folder, photos);
  auto shoot_result =
      d.run("train_profile_from_current_shoot", "{\"profileId\":\"" + from_shoot + "\"}");
  ASSERT_TRUE(shoot_result) << shoot_result.error();

  // The catalog: every photo with its sidecar's settings as Lightroom's develop text, one
  // virtual copy (never listed) and one black-and-white edit (not colour-edited).
  const fs::path catalog = dir.path() / "Wedding.lrcat";
  std::string sql =
      "CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, rootFile INTEGER, masterImage "
      "INTEGER, captureTime TEXT);\n"
      "CREATE TABLE AgLibraryFile (id_local INTEGER PRIMARY KEY, folder INTEGER, idx_filename "
      "TEXT, baseName TEXT, extension TEXT, id_global TEXT);\n"
      "CREATE TABLE AgLibraryFolder (id_local INTEGER PRIMARY KEY, rootFolder INTEGER, "
      "pathFromRoot TEXT);\n"
      "CREATE TABLE AgLibraryRootFolder (id_local INTEGER PRIMARY KEY, absolutePath TEXT, "
      "relativePathFromCatalog TEXT);\n"
      "CREATE TABLE Adobe_imageDevelopSettings (id_local INTEGER PRIMARY KEY, image INTEGER, text "
      "TEXT);\n"
      // The root has moved; the folder is found beside the catalog.
      "INSERT INTO AgLibraryRootFolder VALUES (1, '/nowhere/moved/', '');\n"
      "INSERT INTO AgLibraryFolder VALUES (1, 1, '/edited/');\n";
  // Replaces the first empty literal in the script, the relative path of the root folder, with the
  // temporary folder. This has to come before the photo rows are added, because those hold empty
  // literals of their own.
  sql.replace(sql.find("''"), 2, sql_text(dir.path().native()));
  for (std::size_t i = 0; i < photos.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    // The row carries the full file name, while its base name and extension stay empty, so the
    // reader has to use the name itself. The ids start at 1 and tie the three rows of a photo
    // together.
    const std::string name = photos[i].filename().native();
    sql += "INSERT INTO AgLibraryFile VALUES (" + n + ", 1, " + sql_text(name) + ", '', '', 'ab" +
           n + "cdef');\n";
    sql += "INSERT INTO Adobe_images VALUES (" + n + ", " + n + ", NULL, '');\n";
    sql += "INSERT INTO Adobe_imageDevelopSettings VALUES (" + n + ", " + n + ", " +
           sql_text(develop_settings_from_sidecar(sidecar_of(photos[i]))) + ");\n";
  }
  // This image has the first photo as its master and uses the same file, which makes it a virtual
  // copy. It must not appear in any count: the run below skips one photo, and that one is the
  // black-and-white edit.
  sql += "INSERT INTO Adobe_images VALUES (100, 1, 1, '');\n";
  const fs::path bw = folder / "bw.jpg";
  // Added only after the folder and the shoot have been trained, so it cannot appear in their
  // banks. It gets no sidecar, so its edit exists in the catalog alone.
  fs::copy_file(kWallpapers / "Wood.jpg", bw);
  sql += "INSERT INTO AgLibraryFile VALUES (101, 1, 'bw.jpg', '', '', '');\n";
  sql += "INSERT INTO Adobe_images VALUES (101, 101, NULL, '');\n";
  sql += "INSERT INTO Adobe_imageDevelopSettings VALUES (101, 101, " +
         sql_text(develop_settings_from_sidecar(kSidecars / "el_DSC_3000_bw_lens_crop_angle.xmp")) +
         ");\n";
  // The statement's temporary stream is closed before sqlite3 reads the file. Passing the script
  // through a file also avoids quoting, since the develop texts hold double quotes and SQL
  // literals use single ones.
  std::ofstream(dir.path() / "catalog.sql") << sql;
  ASSERT_TRUE(run_shell(dir.path(), "sqlite3 '" + catalog.native() + "' < '" +
                                        (dir.path() / "catalog.sql").native() + "'"));
  const fs::path root_moved = dir.path();
  // The catalog's relative root is the catalog's own folder.
  (void)root_moved;
  const std::string from_catalog = create_profile("From Catalog");
  auto catalog_result =
      call("train_profile_from_lightroom",
           "{\"profileId\":\"" + from_catalog + "\",\"catalogPath\":\"" + catalog.native() + "\"}");
  ASSERT_TRUE(catalog_result) << catalog_result.error();
  EXPECT_EQ(catalog_result->find("skipped")->as_unsigned(), 1u);  // the black-and-white photo
  EXPECT_EQ(catalog_result->find("smartPreviewsUsed")->as_unsigned(), 0u);

  // The same samples by key, with the same targets and features.
  const auto by_key = [](const std::vector<aa::TrainingSample>& bank) {
    // The maps hold pointers into the banks, so the banks are kept in named variables that live as
    // long as the maps. Samples are matched by key because the three runs may store them in
    // different orders.
    std::map<std::string, const aa::TrainingSample*> m;
    for (const auto& s : bank) m[s.key] = &s;
    return m;
  };
  const auto folder_bank = bank_of(from_folder);
  const auto shoot_bank = bank_of(from_shoot);
  const auto catalog_bank = bank_of(from_catalog);
  ASSERT_EQ(folder_bank.size(), photos.size());
  for (const auto* other : {&shoot_bank, &catalog_bank}) {
    const auto a = by_key(folder_bank), b = by_key(*other);
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [key, s] : a) {
      ASSERT_TRUE(b.contains(key)) << key;
      for (std::size_t k = 0; k < s->targets.size(); ++k) {
        // The targets may differ slightly because the catalog's values went through text and a
        // different parser. The features must be exactly equal, since they come from the same
        // photo through the same decoder.
        EXPECT_NEAR(s->targets[k], b.at(key)->targets[k], 1e-3) << key << " target " << k;
      }
      EXPECT_EQ(s->features, b.at(key)->features) << key;
      EXPECT_EQ(s->hsl, b.at(key)->hsl) << key;
    }
  }
}

TEST_F(AiJobs, CatalogRefusals) {
  const std::string id = create_profile("Catalog");
  const auto train = [&](const std::string& path) {
    return d.run("train_profile_from_lightroom",
                 "{\"profileId\":\"" + id + "\",\"catalogPath\":\"" + path + "\"}");
  };
  EXPECT_EQ(train((dir.path() / "none.lrcat").native()).error(),
            "Selected Lightroom catalog file was not found.");
  std::ofstream(dir.path() / "text.lrcat") << "not a database at all, just text";
  EXPECT_TRUE(
      train((dir.path() / "text.lrcat").native())
          .error()
          .starts_with("That file does not look like a Lightroom Classic .lrcat catalog ("));
  // A return and not a skip: the two refusals above have been checked without sqlite3, and a skip
  // would hide that from the report.
  if (std::system("command -v sqlite3 >/dev/null") != 0) return;
  // A catalog whose photos are all on a disconnected drive.
  const fs::path offline = dir.path() / "offline.lrcat";
  // These tables leave out the capture time and the global id of a file. Getting as far as the
  // message about missing photos shows that the reader can do without these columns.
  ASSERT_TRUE(run_shell(dir.path(),
                        "sqlite3 '" + offline.native() +
                            "' \"CREATE TABLE Adobe_images (id_local, rootFile, masterImage); "
                            "CREATE TABLE AgLibraryFile (id_local, folder, idx_filename, baseName, "
                            "extension); CREATE TABLE AgLibraryFolder (id_local, rootFolder, "
                            "pathFromRoot); CREATE TABLE AgLibraryRootFolder (id_local, "
                            "absolutePath, relativePathFromCatalog); CREATE TABLE "
                            "Adobe_imageDevelopSettings (image, text); INSERT INTO "
                            "AgLibraryRootFolder VALUES (1, '/Volumes/Gone/', NULL); INSERT INTO "
                            "AgLibraryFolder VALUES (1, 1, 'x/'); INSERT INTO AgLibraryFile VALUES "
                            "(1, 1, 'a.nef', 'a', 'nef'); INSERT INTO Adobe_images VALUES (1, 1, "
                            "NULL);\""));
  EXPECT_TRUE(
      train(offline.native())
          .error()
          .starts_with(
              "No accessible RAW, DNG, or JPEG photos were found in that Lightroom catalog."));
  // The catalog is never written.
  const auto before = read_file(offline);
  (void)train(offline.native());
  EXPECT_EQ(read_file(offline), before);
}

// 300,000 photos on a disconnected drive, each with its develop settings, in a catalog whose
// settings table has no index on `image` (as one written by another tool may have): each row
// costs a look at the disk, not a scan of every other photo's settings, so the whole catalog is
// read in seconds. The watchdog cancels a run still reading after a minute, far above what the
// rows take now and far below the quadratic scan's tens of minutes.
TEST_F(AiJobs, CatalogOfManyMissingPhotosIsReadInOnePass) {
  if (std::system("command -v sqlite3 >/dev/null") != 0) GTEST_SKIP() << "no sqlite3";
  const std::string id = create_profile("Large Catalog");
  const fs::path catalog = dir.path() / "large.lrcat";
  ASSERT_TRUE(run_shell(
      dir.path(),
      "sqlite3 '" + catalog.native() +
          "' \"CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, rootFile, masterImage, "
          "captureTime); CREATE TABLE AgLibraryFile (id_local INTEGER PRIMARY KEY, folder, "
          "idx_filename, baseName, extension, id_global); CREATE TABLE AgLibraryFolder (id_local "
          "INTEGER PRIMARY KEY, rootFolder, pathFromRoot); CREATE TABLE AgLibraryRootFolder "
          "(id_local INTEGER PRIMARY KEY, absolutePath, relativePathFromCatalog); CREATE TABLE "
          "Adobe_imageDevelopSettings (id_local INTEGER PRIMARY KEY, image, text); INSERT INTO "
          "AgLibraryRootFolder VALUES (1, '/Volumes/Gone/', NULL); INSERT INTO AgLibraryFolder "
          "VALUES (1, 1, '2023/'); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
          "WHERE i < 300000) INSERT INTO AgLibraryFile SELECT i, 1, 'IMG_' || i || '.CR2', "
          "'IMG_' || i, 'CR2', 'G' || i FROM n; INSERT INTO Adobe_images SELECT id_local, "
          "id_local, NULL, '2023-06-01T10:00:00' FROM AgLibraryFile; INSERT INTO "
          "Adobe_imageDevelopSettings (image, text) SELECT id_local, 's = { Exposure2012 = 0.5, "
          "Contrast2012 = 10 }' FROM Adobe_images;\""));
  // The launch policy is given on purpose. Without it the call could be deferred until get(),
  // wait_for would then not report ready, and the time limit would measure nothing.
  auto run = std::async(std::launch::async, [&] {
    return d.run("train_profile_from_lightroom",
                 "{\"profileId\":\"" + id + "\",\"catalogPath\":\"" + catalog.native() + "\"}");
  });
  const bool finished = run.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  // The cancel has to come before get(), which waits for the run to end. The assertion about the
  // time comes after it, because leaving the test early would wait as well, in the destructor of
  // the future.
  if (!finished) cancel_training(*state);
  const auto reply = run.get();
  ASSERT_TRUE(finished) << "the catalog's rows were still being read after a minute";
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with(
      "No accessible RAW, DNG, or JPEG photos were found in that Lightroom catalog."))
      << reply.error();
}

TEST(LightroomCatalog, SmartPreviewsAndPhotoPaths) {
  testing::TempDir dir;
  const fs::path cat = dir.path() / "My Cat.lrcat";
  std::ofstream(cat) << "x";
  const fs::path previews = dir.path() / "My Cat Smart Previews.lrdata";
  fs::create_directories(previews / "A" / "AB12");
  std::ofstream(previews / "A" / "AB12" / "AB12CD.dng") << "x";
  ASSERT_EQ(find_smart_previews_folder(cat), previews);
  // The id is trimmed and put in upper case. Its first character names the first folder, its first
  // four the second, and the whole id the file: ab12cd gives A/AB12/AB12CD.dng.
  EXPECT_EQ(smart_preview_path(previews, " ab12cd "), previews / "A" / "AB12" / "AB12CD.dng");
  // Three characters are too few to name the four-character folder. The next id ends in a letter
  // of two bytes, and an id like that gives no path either.
  EXPECT_EQ(smart_preview_path(previews, "abc"), std::nullopt);
  EXPECT_EQ(smart_preview_path(previews, "ab12c\xc3\xa9"), std::nullopt);
  fs::create_directories(dir.path() / "2023" / "Wedding");
  std::ofstream(dir.path() / "2023" / "Wedding" / "a.jpg") << "x";
  // The stored root is gone, so the relative root, trimmed to a dot, is tried from the catalog's
  // folder. The folder path loses its leading slash first: joined as it is, std::filesystem would
  // take it as absolute and drop everything before it.
  EXPECT_EQ(resolve_catalog_photo_path(dir.path(), "/gone/", "  .  ", "/2023/Wedding/", "a.jpg"),
            dir.path() / "." / "2023/Wedding/" / "a.jpg");
  // Here the root and the folder exist but the file does not, and the answer is nothing. The
  // function gives a path only for a photo that is there, so its callers can count the photos on
  // missing drives.
  EXPECT_EQ(
      resolve_catalog_photo_path(dir.path(), dir.path().native(), "", "2023/Wedding/", "b.jpg"),
      std::nullopt);
  // Lightroom's develop text mapped onto sliders: a JPEG takes no kelvin white balance.
  auto edits = catalog_edits_of(
      "s = { Exposure2012 = 0.24, Contrast2012 = 2, WhiteBalance = \"Custom\", Temperature = "
      "5214, HueAdjustmentOrange = -12 }",
      false);
  ASSERT_TRUE(edits);
  EXPECT_FLOAT_EQ(edits->edits.exposure, 0.24f);
  // Hue of orange lands at index 3, the first value of the second colour. The same position is
  // used by the sidecar reader, or the two ways of training could not give equal samples.
  EXPECT_FLOAT_EQ(edits->edits.hsl[3], -12.0f);
  EXPECT_FALSE(edits->raw_wb_set);
  auto raw = catalog_edits_of("s = { WhiteBalance = \"Custom\", Temperature = 5214 }", true);
  ASSERT_TRUE(raw);
  // The same text that set no white balance for a JPEG sets one for a raw photo, and the
  // temperature stays in kelvin. The second argument tells the two kinds apart.
  EXPECT_TRUE(raw->raw_wb_set);
  EXPECT_FLOAT_EQ(raw->edits.temperature, 5214.0f);
  // The text ends in the middle of the table. It must give no edits at all and not the part read
  // so far, which would be learned as the photo's complete look.
  EXPECT_FALSE(catalog_edits_of("s = { Exposure2012 = ", false));
}

TEST_F(AiJobs, TrainingRefusalsAndCancel) {
  const std::string id = create_profile("Refusals");
  EXPECT_EQ(d.run("train_profile_from_current_shoot", "{\"profileId\":\"" + id + "\"}").error(),
            "No edited photos in the current shoot yet. Open a shoot, adjust a few photos in the "
            "Edit tab, then click Train from Current Shoot.");
  // The folder does not exist, and the answer is the same as for a folder without photos, not an
  // error from the file system.
  EXPECT_EQ(d.run("train_profile", "{\"profileId\":\"" + id + "\",\"folder\":\"" +
                                       (dir.path() / "nothing").native() + "\"}")
                .error(),
            "No supported RAW, DNG, or JPEG photos were found in that folder.");
  // Names that are empty after trimming are dropped, so this list counts as having no files.
  EXPECT_EQ(d.run("train_profile_from_files", "{\"profileId\":\"" + id + R"(","files":["  ",""]})")
                .error(),
            "No supported RAW, DNG, or JPEG photos were selected.");
  EXPECT_FALSE(
      d.run("train_profile", "{\"profileId\":\"" + id + R"(","folder":"x","maxSamples":-1})"));
  EXPECT_FALSE(
      d.run("train_profile", "{\"profileId\":\"" + id + R"(","folder":"x","maxSamples":2.5})"));
  // A second training while one runs is refused.
  {
    // The slot is held in the name of a different profile and the run is still refused: there is
    // one training slot for the application, not one for each profile.
    auto running = begin_training_job(state, "someone-else");
    ASSERT_TRUE(running);
    EXPECT_EQ(d.run("train_profile_from_current_shoot", "{\"profileId\":\"" + id + "\"}").error(),
              "Profile training is already running in the background. Wait for it to finish or "
              "pause it before starting another training run.");
  }
  if (!have_fixtures()) return;
  // Photos without saved edits give nothing.
  const fs::path plain = dir.path() / "plain";
  fs::create_directories(plain);
  fs::copy_file(kWallpapers / "Wood.jpg", plain / "Wood.jpg");
  EXPECT_EQ(
      d.run("train_profile", "{\"profileId\":\"" + id + "\",\"folder\":\"" + plain.native() + "\"}")
          .error(),
      "No photos with saved edits (.xmp sidecar or embedded DNG settings) were found. In "
      "Lightroom, select your finished photos and press Cmd+S (or export a catalog via File "
      "\u2192 Export as Catalog\u2026).");
}

// A batch that cannot reach the bank while reading is kept for the final fit and reported.
TEST_F(AiJobs, AFailedBankAppendKeepsItsSamples) {
  const aa::ProfileStore store = open_profile_store(*state);
  auto profile = aa::create_user_profile(store, "Checkpoint");
  ASSERT_TRUE(profile);
  // A file where the banks folder should be: every append fails.
  fs::create_directories(store.root);
  // A regular file now has the name that the folder of the banks needs, so creating that folder
  // fails. This works for a test run as root too, where a read-only folder would not stop the
  // write.
  std::ofstream(store.root / "banks") << "in the way";
  AnalysisPreview preview;
  const RgbImage img = flat_image(32, 24, 100, 120, 140);
  preview.preview.width = img.width;
  preview.preview.height = img.height;
  preview.preview.image = img.bytes;
  EditSliders edits;
  edits.exposure = 0.4f;
  ReadRun run;
  run.state = state.get();
  run.store = &store;
  run.profile = &*profile;
  // One more than a full batch, 200 + 1 = 201 samples, so a write to the bank falls due while the
  // photos are still being read and is not left to the final fit.
  run.total = kCheckpointBatch + 1;
  run.use_checkpoint = true;
  run.label = "Reading edited photos";
  run.gate.events = events;
  // No photo is decoded here: each index turns the same small preview into a sample. The key
  // differs by index, because samples with one key would count as the same photo. It has the shape
  // of a real identity, with name, size and capture time.
  GatheredSamples g = run_reading_phase(run, [&](ReadRun& r, std::size_t i) {
    return finish_sample(r, preview, edits, false, false, "photo" + std::to_string(i) + ":1:0");
  });
  // Nothing reached the bank, so nothing may be counted as saved, and all 201 samples must still
  // be in memory. They are not counted as skipped either, since the photos themselves were read
  // without trouble.
  EXPECT_EQ(g.saved, 0u);
  EXPECT_EQ(g.buffered.size(), kCheckpointBatch + 1);
  EXPECT_EQ(g.skipped, 0u);
  std::lock_guard lock(events->mutex);
  bool reported = false;
  for (const auto& [name, payload] : events->events) {
    reported = reported || (name == "training-progress" &&
                            payload.find("Could not add samples to the bank while reading") !=
                                std::string::npos &&
                            payload.find("201 samples are kept") != std::string::npos);
  }
  EXPECT_TRUE(reported);
}

// A profile whose bank is at its cap (a small one here) trains on what the run read: the reading
// adds nothing past the cap and reports no failure, and the fit leaves out the bank's oldest
// samples, so that the bank stays within its cap and holds the newest.
TEST_F(AiJobs, ABankAtItsCapTrainsLeavingOutItsOldestSamples) {
  aa::ProfileStore store = open_profile_store(*state);
  auto profile = aa::create_user_profile(store, "Full");
  ASSERT_TRUE(profile);
  AnalysisPreview preview;
  const RgbImage img = flat_image(32, 24, 100, 120, 140);
  preview.preview.width = img.width;
  preview.preview.height = img.height;
  preview.preview.image = img.bytes;
  EditSliders edits;
  edits.exposure = 0.4f;
  const aa::FeatureVector features = aa::extract_features(preview.preview);
  std::vector<aa::TrainingSample> bank(300);
  for (std::size_t i = 0; i < bank.size(); ++i) {
    bank[i].key = aa::sample_key("old" + std::to_string(i) + ":1:0");
    bank[i].features.assign(features.begin(), features.end());
    bank[i].targets = targets_from_edits(edits, false, false).targets;
    // Each sample is one second newer than the one before, so there is a clear order of age: index
    // 0 is the oldest and index 299 the newest.
    bank[i].trained_unix = 1000 + i;
  }
  const fs::path bank_file = aa::bank_path(store, profile->id);
  ASSERT_TRUE(aa::write_sample_bank(bank_file, bank));
  // The limit is set to exactly what the bank takes now, so there is no room for even one more
  // sample. The size is computed from the samples, which keeps the test independent of the file
  // format.
  store.bank_max_bytes = aa::sample_bank_bytes(bank);
  // The profile's own count has to agree with the bank written above, and both are saved, so that
  // the run starts from the state a normal training would have left.
  profile->sample_count = bank.size();
  ASSERT_TRUE(aa::save_user_profile(store, *profile));

  ReadRun run;
  run.state = state.get();
  run.store = &store;
  run.profile = &*profile;
  run.total = kCheckpointBatch + 1;
  run.use_checkpoint = true;
  run.label = "Reading edited photos";
  run.gate.events = events;
  GatheredSamples g = run_reading_phase(run, [&](ReadRun& r, std::size_t i) {
    return finish_sample(r, preview, edits, false, false, "photo" + std::to_string(i) + ":1:0");
  });
  // The reading phase sees that the bank is full and keeps its samples for the fit. Had it written
  // them, or tried to, the count or the failure message checked below would tell.
  EXPECT_EQ(g.saved, 0u);
  auto trained =
      fit_and_save_training_run(store, *profile, std::move(g), run.cancel, nullptr, events);
  ASSERT_TRUE(trained) << trained.error();
  EXPECT_EQ(trained->added, kCheckpointBatch + 1);
  EXPECT_EQ(trained->total_samples, 300u);
  EXPECT_LE(fs::file_size(bank_file), store.bank_max_bytes);
  // Of 300 places the run's samples take 201, so 99 old ones remain. They are the newest of the
  // old: place 0 now holds old sample 201 and place 98 holds old sample 299. The run's own samples
  // follow from place 99.
  const std::vector<aa::TrainingSample> kept = bank_of(profile->id);
  ASSERT_EQ(kept.size(), 300u);
  // The newest of the old samples in their order, then the run's (in the order they were read).
  for (std::size_t i = 0; i < 300 - (kCheckpointBatch + 1); ++i)
    EXPECT_EQ(kept[i].key, bank[kCheckpointBatch + 1 + i].key) << i;
  // The run's samples are compared as a set, because several readers may finish in any order. That
  // each of the 201 keys is found in 201 places also shows that none was stored twice.
  std::set<std::string> read;
  for (std::size_t i = 300 - (kCheckpointBatch + 1); i < kept.size(); ++i) read.insert(kept[i].key);
  for (std::size_t i = 0; i <= kCheckpointBatch; ++i)
    EXPECT_TRUE(read.contains(aa::sample_key("photo" + std::to_string(i) + ":1:0"))) << i;
  std::lock_guard lock(events->mutex);
  bool left_out = false;
  for (const auto& [name, payload] : events->events) {
    EXPECT_EQ(payload.find("Could not add samples"), std::string::npos) << payload;
    left_out =
        left_out || payload.find("the 201 oldest samples were left out") != std::string::npos;
  }
  EXPECT_TRUE(left_out);
}

TEST_F(AiJobs, AutoAdjustRefusals) {
  // The session is empty and the id is unknown. Ids that name no open photo are dropped, so this
  // is the same as selecting nothing.
  EXPECT_EQ(d.run("run_ai_auto_adjust", R"({"photoIds":["nothing"]})").error(),
            "Select at least one photo to AI Auto-Adjust.");
  if (!have_fixtures()) return;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  fs::copy_file(kWallpapers / "Wood.jpg", shoot / "Wood.jpg");
  open_shoot(shoot, {shoot / "Wood.jpg"});
  EXPECT_EQ(d.run("run_ai_auto_adjust", R"({"photoIds":[]})").error(),
            "No AI profile is active. Select Natural & Clean (Starter) or create your own "
            "personal profile.");
  EXPECT_EQ(d.run("run_ai_auto_adjust", R"({"photoIds":[],"profileId":"gone"})").error(),
            "AI profile `gone` was not found.");
  create_profile("Fresh");
  // An id of blanks counts as no id and falls back to the active profile. The message names Fresh,
  // which shows that the fallback was taken and that being untrained is then what stops the run.
  EXPECT_EQ(d.run("run_ai_auto_adjust", R"({"photoIds":[],"profileId":"   "})").error(),
            "\"Fresh\" has not been trained yet. Train it on a folder of your edited photos first, "
            "or choose the Natural & Clean starter profile.");
  // The starter answers; an undecodable photo is skipped.
  const fs::path starters = state->data_dir / "ai-profiles" / "starter-profiles";
  fs::create_directories(starters);
  fs::copy_file(
      fs::path(PELQUORA_SOURCE_DIR) / "data/ai_adjust_starter/natural-and-clean-starter.pqprofile",
      starters / "natural-and-clean-starter.pqprofile");
  std::ofstream(shoot / "broken.jpg") << "not a jpeg";
  // Opens the shoot again with both files, since the session holds only what open_shoot is given;
  // a file written to the folder later does not appear by itself.
  open_shoot(shoot, {shoot / "Wood.jpg", shoot / "broken.jpg"});
  auto listed = call("list_profiles", "{}");
  std::string starter;
  for (const auto& p : listed->as_array()) {
    if (p.find("isStarter")->as_bool()) starter = p.find("id")->as_string();
  }
  auto reply = call("run_ai_auto_adjust", "{\"photoIds\":[],\"profileId\":\"" + starter + "\"}");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->find("summary")->find("adjusted")->as_unsigned(), 1u);
  EXPECT_EQ(reply->find("summary")->find("skipped")->as_unsigned(), 1u);
  // The request left out the options, so vision assist is on by default. The local model is a
  // separate step, and without one the summary must not claim that it helped.
  EXPECT_TRUE(reply->find("summary")->find("visionAssistUsed")->as_bool());
  EXPECT_FALSE(reply->find("summary")->find("vlmAssistUsed")->as_bool());
  EXPECT_TRUE(reply->find("folderRunHistory")->is_null());
}

// Auto-Adjust and AI crop on a read-only card: the new edits stay in the session, each photo
// says why it was not saved, and the reply counts it as not saved instead of failing.
TEST_F(AiJobs, EditsThatCannotBeWrittenStayAndSayWhy) {
  if (!have_fixtures()) GTEST_SKIP() << "no wallpapers or shared sidecars";
  const fs::path shoot = dir.path() / "locked";
  fs::create_directories(shoot);
  fs::copy_file(kWallpapers / "Wood.jpg", shoot / "Wood.jpg");
  open_shoot(shoot, {shoot / "Wood.jpg"});
  const fs::path starters = state->data_dir / "ai-profiles" / "starter-profiles";
  fs::create_directories(starters);
  fs::copy_file(
      fs::path(PELQUORA_SOURCE_DIR) / "data/ai_adjust_starter/natural-and-clean-starter.pqprofile",
      starters / "natural-and-clean-starter.pqprofile");
  std::string starter;
  const auto profiles = call("list_profiles", "{}");
  ASSERT_TRUE(profiles) << profiles.error();
  for (const auto& p : profiles->as_array()) {
    if (p.find("isStarter")->as_bool()) starter = p.find("id")->as_string();
  }
  // The folder is locked only now, after the photo has been copied into it, as nothing could be
  // added afterwards. Where the folder cannot be locked, the test stops here and does not pass on
  // a write that succeeded.
  testing::UnwritableFolder locked(shoot);
  ASSERT_TRUE(locked.ok()) << "no way to make a folder read-only here";
  // Checks the first photo of a reply, the only one in this shoot, and returns its error text. A
  // photo with a save error must not be marked as synced too, or the page would show its edits as
  // written.
  const auto not_saved = [](const bjson::Value& photos) {
    auto e = read_as<PhotoEntry>(photos.as_array().at(0));
    EXPECT_TRUE(e && e->save_error && !e->xmp_synced);
    return e && e->save_error ? *e->save_error : std::string();
  };
  auto adjusted = call("run_ai_auto_adjust", "{\"photoIds\":[],\"profileId\":\"" + starter + "\"}");
  ASSERT_TRUE(adjusted) << adjusted.error();
  EXPECT_EQ(adjusted->find("summary")->find("adjusted")->as_unsigned(), 1u);
  EXPECT_EQ(adjusted->find("summary")->find("saveFailed")->as_unsigned(), 1u);
  EXPECT_NE(not_saved(*adjusted->find("photos")).find("Wood.jpg.xmp"), std::string::npos);
  // The crop runs on the photo whose auto-adjust could not be saved. It is counted as cropped and
  // as not saved, so a failed write neither ends the job nor hides the result.
  auto cropped = call("run_ai_crop", R"({"photoIds":[],"cropMode":"ruleOfThirds"})");
  ASSERT_TRUE(cropped) << cropped.error();
  EXPECT_EQ(cropped->find("cropped")->as_unsigned(), 1u);
  EXPECT_EQ(cropped->find("saveFailed")->as_unsigned(), 1u);
  EXPECT_NE(not_saved(*cropped->find("photos")).find("Wood.jpg.xmp"), std::string::npos);
  EXPECT_FALSE(fs::exists(shoot / "Wood.jpg.xmp"));
}

// DNGs through the application as the served app composes it. A DNG carries its own colour
// matrices, so the Blackmagic's (no Make, no camera-table entry) is developed by the photo engine
// with the neutral recipe, as the Edit page renders it, both for auto-adjust and for training.
// Photos that cannot be analysed (the iPhone DNG whose image data its authors cut, and a DNG
// truncated here) are named in the reply with why, beside the ones that were adjusted.
TEST(AutoAdjustDng, EveryDngThatRendersIsAdjustedAndEachSkippedPhotoIsNamed) {
  const fs::path blackmagic = "../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng";
  const fs::path iphone = "../shared/rawsamples/metadata-only/exiv2_iPhone_IMG_1361.dng";
  if (!fs::exists(blackmagic) || !fs::exists(iphone) || !fs::exists(kSidecars / kRealSidecars[0])) {
    GTEST_SKIP() << "the shared raw samples or XMP samples are missing";
  }
  testing::TempDir dir;
  auto app = testing::composed_app(dir.path());
  ASSERT_TRUE(app) << app.error();
  const auto call = [&d = **app](const std::string& name, const std::string& args) {
    return call_json(d, name, args);
  };
  const fs::path starters = dir.path() / "data" / "ai-profiles" / "starter-profiles";
  fs::create_directories(starters);
  fs::copy_file(
      fs::path(PELQUORA_SOURCE_DIR) / "data/ai_adjust_starter/natural-and-clean-starter.pqprofile",
      starters / "natural-and-clean-starter.pqprofile");
  std::string starter;
  if (auto listed = call("list_profiles", "{}")) {
    for (const auto& p : listed->as_array()) {
      if (p.find("isStarter")->as_bool()) starter = p.find("id")->as_string();
    }
  }
  ASSERT_FALSE(starter.empty());

  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  fs::copy_file(blackmagic, shoot / "Pocket4K.dng");
  // fs::copy_file copies the permissions as well, and the shared sample may be read-only. A DNG
  // keeps its edits in its own file, so without the write permission the check for saved metadata
  // would fail.
  fs::permissions(shoot / "Pocket4K.dng", fs::perms::owner_write, fs::perm_options::add);
  fs::copy_file(iphone, shoot / "IMG_1361.dng");
  {
    const std::string whole = read_file(blackmagic);
    // Keeps the first twentieth of the file. The start of the DNG is intact, so it is still
    // recognised as one, but the image data is cut off.
    std::ofstream(shoot / "cut.dng", std::ios::binary) << whole.substr(0, whole.size() / 20);
  }
  auto opened = call("open_folder", R"({"path":")" + shoot.native() + R"("})");
  ASSERT_TRUE(opened) << opened.error();
  std::map<std::string, std::string> ids;
  for (const bjson::Value& p : opened->find("photos")->as_array()) {
    ids[p.find("filename")->as_string()] = p.find("id")->as_string();
  }
  // The two damaged files are listed as well: opening a folder does not decode its photos, so the
  // failure first shows when they are analysed.
  ASSERT_EQ(ids.size(), 3u);
  // Builds the JSON list of ids from file names. The ids are looked up in the map filled above, so
  // a name that is not in the folder would send an empty id.
  const auto adjust = [&](const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "\"" : ",\"") + ids[n] + "\"";
    return call("run_ai_auto_adjust", "{\"photoIds\":[" + list + "],\"profileId\":\"" + starter +
                                          "\",\"options\":{\"visionAssist\":false}}");
  };

  auto alone = adjust({"Pocket4K.dng"});
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_EQ(alone->find("summary")->find("adjusted")->as_unsigned(), 1u);
  EXPECT_EQ(alone->find("summary")->find("savedMetadata")->as_unsigned(), 1u);
  EXPECT_TRUE(alone->find("summary")->find("skippedPhotos")->as_array().empty());

  auto batch = adjust({"Pocket4K.dng", "IMG_1361.dng", "cut.dng"});
  ASSERT_TRUE(batch) << batch.error();
  const bjson::Value* summary = batch->find("summary");
  EXPECT_EQ(summary->find("adjusted")->as_unsigned(), 1u);
  EXPECT_EQ(summary->find("skipped")->as_unsigned(), 2u);
  const auto& skipped = summary->find("skippedPhotos")->as_array();
  ASSERT_EQ(skipped.size(), 2u);
  // In folder order, each with the preview's error, the photo named in it without its folder.
  EXPECT_EQ(skipped[0].find("name")->as_string(), "IMG_1361.dng");
  EXPECT_EQ(skipped[1].find("name")->as_string(), "cut.dng");
  for (const bjson::Value& s : skipped) {
    const std::string name = s.find("name")->as_string();
    const std::string reason = s.find("reason")->as_string();
    EXPECT_TRUE(reason.starts_with("could not decode DNG " + name + " (")) << reason;
    // The reason must not contain the folder. It is shown to the user beside the photo's name,
    // where the long path would say nothing new.
    EXPECT_EQ(reason.find(shoot.native()), std::string::npos) << reason;
  }
  // Nothing analysable: the refusal names each photo with why.
  auto none = adjust({"IMG_1361.dng", "cut.dng"});
  // When no photo could be analysed the command fails instead of answering with zero adjusted
  // photos. The reasons are put in the error text, because an error has no summary to carry them.
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with(
      "None of the selected photos could be decoded for AI analysis. Skipped 2 photos: "
      "IMG_1361.dng (could not decode DNG IMG_1361.dng ("))
      << none.error();
  EXPECT_NE(none.error().find(", cut.dng (could not decode DNG cut.dng ("), std::string::npos)
      << none.error();

  // Training reads the same neutral render, with no embedded fallback.
  const fs::path edited = dir.path() / "edited";
  fs::create_directories(edited);
  fs::copy_file(blackmagic, edited / "Pocket4K.dng");
  // The Lightroom sidecar made the DNG's own: one that names another raw file is that photo's,
  // which a DNG keeping its marks in its own file does not read.
  {
    std::string text = read_file(kSidecars / kRealSidecars[0]);
    const std::string named = R"(RawFileName="DSC_0195.NEF")";
    // Replacing at a position that was not found would throw, and without the replacement the
    // sidecar would belong to another raw file and be ignored. The check says which of the two
    // went wrong.
    ASSERT_NE(text.find(named), std::string::npos);
    text.replace(text.find(named), named.size(), R"(RawFileName="Pocket4K.dng")");
    std::ofstream(edited / "Pocket4K.xmp", std::ios::binary) << text;
  }
  ASSERT_TRUE(call("create_profile", R"({"name":"Cinema"})"));
  auto trained =
      call("train_profile", R"({"profileId":"cinema","folder":")" + edited.native() + "\"}");
  ASSERT_TRUE(trained) << trained.error();
  // The one DNG was rendered by the engine and its sidecar was read. Had either failed, the
  // training would have had no sample and would have been refused.
  EXPECT_EQ(trained->find("added")->as_unsigned(), 1u);
  EXPECT_EQ(trained->find("skipped")->as_unsigned(), 0u);
}

// ---- AI crop on real photos ----

TEST_F(AiJobs, AiCropStraightensAKnownRotationAndCropsInsideThePhoto) {
  if (!have_fixtures() || std::system("command -v pnmrotate >/dev/null") != 0) {
    GTEST_SKIP() << "no wallpapers or netpbm";
  }
  const fs::path shoot = dir.path() / "crop";
  fs::create_directories(shoot);
  // Storm's horizon leans by itself; its copy turned by 3 degrees (counter-clockwise) must
  // measure 3 degrees more. Both are cut to their centre so that no filled corner remains.
  const std::string turn =
      "djpeg -ppm '" + (kWallpapers / "Storm.jpg").native() +
      "' | pamscale -xyfit 1600 1600 > s.ppm\n"
      "for d in 0 3; do pnmrotate $d s.ppm > r.ppm\n"
      "read W H < <(pamfile r.ppm | sed -E 's/.* ([0-9]+) by ([0-9]+).*/\\1 \\2/')\n"
      "w=$((W*6/10)); h=$((H*6/10))\n"
      "pamcut -left $(((W-w)/2)) -top $(((H-h)/2)) -width $w -height $h r.ppm | cjpeg -quality 92 "
      "> turned$d.jpg; done\nrm s.ppm r.ppm";
  // The script writes its files by bare name, so it changes to the shoot folder first. It keeps
  // the middle 6/10 of each side: of 1000 pixels, 600 remain with 200 cut from either end, which
  // removes the filled corners that the turn leaves.
  ASSERT_TRUE(run_shell(shoot, "cd '" + shoot.native() + "'\n" + turn));
  // The level copy went through the same steps with an angle of 0. Both files are therefore
  // scaled, cut and compressed alike, and the turn is all that sets them apart.
  fs::rename(shoot / "turned0.jpg", shoot / "level.jpg");
  fs::rename(shoot / "turned3.jpg", shoot / "tilted.jpg");
  std::vector<fs::path> files{shoot / "tilted.jpg", shoot / "level.jpg"};
  for (const char* name : {"Garden.jpg", "LadyBird.jpg"}) {
    files.push_back(shoot / name);
    fs::copy_file(kWallpapers / name, files.back());
  }
  open_shoot(shoot, files);
  // "off" is a known mode that asks for no work, so it gets a message telling the user what to
  // choose. "sideways" on the next line is no mode at all and is refused when the arguments are
  // read.
  EXPECT_EQ(d.run("run_ai_crop", R"({"photoIds":[],"cropMode":"off"})").error(),
            "Choose Basic Straighten or Rule-of-Thirds Crop first.");
  EXPECT_FALSE(d.run("run_ai_crop", R"({"photoIds":[],"cropMode":"sideways"})"));

  const std::string tilted_id = photo_id_for_path(files[0]);
  const std::string level_id = photo_id_for_path(files[1]);
  auto straight = call("run_ai_crop", "{\"photoIds\":[\"" + tilted_id + "\",\"" + level_id +
                                          "\"],\"cropMode\":\"basicStraighten\"}");
  ASSERT_TRUE(straight) << straight.error();
  EXPECT_EQ(straight->find("cropped")->as_unsigned(), 0u);
  std::map<std::string, float> angle;
  for (const auto& p : straight->find("photos")->as_array()) {
    auto e = read_as<PhotoEntry>(p);
    ASSERT_TRUE(e);
    // The reply may hold other photos of the shoot beside the two that were asked for, so these
    // are passed over.
    if (e->id != tilted_id && e->id != level_id) continue;
    // The angle is recorded before the test for a crop, so a photo that was found level enters the
    // comparison below with its value as well.
    angle[e->id] = e->edits.straighten;
    if (!e->edits.has_crop) continue;
    // Straightening alone keeps the full width and leaves the trimming of the corners to the
    // angle. That is also why the reply counts no photo as cropped.
    EXPECT_EQ(e->edits.crop_left, 0.0f);
    EXPECT_EQ(e->edits.crop_right, 1.0f);
    const XmpPhotoState saved = metadata::read_xmp_photo_state(e->path, false, 0, 0);
    EXPECT_NEAR(saved.edits.straighten, e->edits.straighten, 0.01f);
  }
  // The wallpaper's own lean is not known, so the two measured angles are subtracted and their
  // difference compared with the 3 degrees of the turn. The tolerance of 0.3 allows for the
  // resampling and the JPEG compression.
  EXPECT_NEAR(angle[tilted_id] - angle[level_id], 3.0f, 0.3f)
      << angle[tilted_id] << " " << angle[level_id];
  EXPECT_EQ(straight->find("savedMetadata")->as_unsigned(),
            straight->find("straightened")->as_unsigned());

  auto thirds =
      call("run_ai_crop", R"({"photoIds":[],"cropMode":"ruleOfThirds","dngMode":"sidecar"})");
  ASSERT_TRUE(thirds) << thirds.error();
  EXPECT_EQ(thirds->find("photos")->as_array().size(), files.size());
  for (const auto& p : thirds->find("photos")->as_array()) {
    auto e = read_as<PhotoEntry>(p);
    ASSERT_TRUE(e);
    if (!e->edits.has_crop) continue;
    EXPECT_GE(e->edits.crop_left, 0.0f);
    EXPECT_GE(e->edits.crop_top, 0.0f);
    EXPECT_LE(e->edits.crop_right, 1.0f);
    EXPECT_LE(e->edits.crop_bottom, 1.0f);
    // Strictly less, so that the crop holds some area: a rectangle of zero width would pass all
    // the range checks above.
    EXPECT_LT(e->edits.crop_left, e->edits.crop_right);
    EXPECT_LT(e->edits.crop_top, e->edits.crop_bottom);
  }
}

// ---- Undo of an AI run ----

// Every sidecar of `folder`, by file name, with its bytes.
std::map<std::string, std::string> sidecar_files(const fs::path& folder) {
  // Comparing two of these maps finds a sidecar that was added or removed as well as one whose
  // bytes changed. Subfolders are not searched, and the photos themselves are left out.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".xmp")
      out[entry.path().filename().native()] = read_file(entry.path());
  }
  return out;
}

// Undoing an AI run as the Edit page does, each photo the run changed sent its edits from before
// the run, puts every sidecar back byte for byte: a photo that had none has none again, a raw
// whose sidecar held only its marks gets back just those, a Lightroom sidecar every value it had.
// Redo brings back the files the run wrote, and undoing again works the same.
TEST(AiRunUndo, PutsEverySidecarBackAsItWas) {
  const fs::path cr2 = "/usr/share/doc/rawtran/IMG_5952.CR2";
  if (!have_fixtures() || !fs::exists(cr2)) GTEST_SKIP() << "no wallpapers, sidecars or CR2";
  ComposedApp app;
  ASSERT_TRUE(app.ready());
  const fs::path& dir = app.root();
  const auto call = [&](const std::string& name, const std::string& args) {
    return app.call(name, args);
  };
  // The edits of each photo of a reply, as the page holds them.
  const auto edits_of = [](const bjson::Value& photos) {
    // The edits are kept as JSON text and sent back unread, as the page does. Turning them into
    // sliders and back here could hide a value that is lost on the way.
    std::map<std::string, std::string> out;
    for (const bjson::Value& p : photos.as_array())
      out[p.find("id")->as_string()] = bjson::write(*p.find("edits"));
    return out;
  };
  const auto send_edits = [&](const std::map<std::string, std::string>& edits) {
    for (const auto& [id, e] : edits)
      call("update_photo_edits", R"({"id":")" + id + R"(","edits":)" + e + R"(,"persist":true})");
  };
  call("create_profile", R"({"name":"My Look"})");
  const fs::path trained = dir / "trained";
  make_training_folder(trained);
  call("train_profile", R"({"profileId":"my-look","folder":")" + trained.native() + "\"}");

  // Each run on every photo of the shoot, as the page names them.
  struct Run {
    const char* name;
    const char* command;
    const char* args;
  };
  const Run runs[] = {
      {"auto-adjust", "run_ai_auto_adjust",
       R"("profileId":"my-look","options":{"visionAssist":false})"},
      {"rule-of-thirds crop", "run_ai_crop", R"("cropMode":"ruleOfThirds")"},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    // Each run gets a folder of its own with the same starting files, so the second does not
    // depend on how well the undo of the first worked.
    const fs::path shoot = dir / run.name;
    fs::create_directories(shoot);
    fs::copy_file(kWallpapers / "Storm.jpg", shoot / "Storm.jpg");
    fs::copy_file(kWallpapers / "TwoWings.jpg", shoot / "TwoWings.jpg");
    // The three photos cover three starting points: Storm has no sidecar, TwoWings has one full of
    // Lightroom settings, and the raw file gets one below that holds only its flag and rating.
    testing::copy_writable(kSidecars / "el_DSC_8346_lens_splittone.xmp",
                           shoot / "TwoWings.jpg.xmp");
    fs::copy_file(cr2, shoot / "IMG_5952.CR2");
    call("open_folder", R"({"path":")" + shoot.native() + R"("})");
    // The raw was culled first: its sidecar holds its marks and no develop settings.
    const std::string raw_id = photo_id_for_path(shoot / "IMG_5952.CR2");
    call("set_photo_flag", R"({"ids":[")" + raw_id + R"("],"flag":1})");
    call("set_photo_rating", R"({"ids":[")" + raw_id + R"("],"rating":3})");
    const auto before = sidecar_files(shoot);
    // Two sidecars for three photos: Storm must not have got one from opening the folder. The next
    // check makes sure that culling wrote no develop settings into the raw's sidecar.
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(before.at("IMG_5952.xmp").find("crs:"), std::string::npos);
    const auto edits_before = edits_of(*call("get_session", "{}").find("photos"));

    std::string ids;
    for (const auto& [id, e] : edits_before) ids += (ids.empty() ? "\"" : ",\"") + id + "\"";
    const bjson::Value reply = call(run.command, "{\"photoIds\":[" + ids + "]," + run.args + "}");
    ASSERT_NE(reply.find("photos"), nullptr);
    // The page's undo batch: the photos whose edits the run changed.
    std::map<std::string, std::string> undone, redone;
    for (const auto& [id, e] : edits_of(*reply.find("photos"))) {
      // A photo whose edits did not change is not part of the undo. Sending it anyway would write
      // a sidecar for a photo that had none.
      if (e == edits_before.at(id)) continue;
      undone[id] = edits_before.at(id);
      redone[id] = e;
    }
    if (std::string_view(run.command) == "run_ai_auto_adjust") {
      // Auto-adjust has to change all three photos, so each starting point is really tested. A
      // crop may find nothing to improve on some of them, so there one changed photo is enough.
      ASSERT_EQ(undone.size(), 3u);
    } else {
      ASSERT_FALSE(undone.empty());
    }
    const auto after = sidecar_files(shoot);
    // The run must have changed something on disk. Otherwise the comparisons below would hold
    // without any undo at all.
    ASSERT_NE(after, before);

    send_edits(undone);
    EXPECT_EQ(sidecar_files(shoot), before);
    send_edits(redone);
    EXPECT_EQ(sidecar_files(shoot), after);
    // Undoes once more after the redo. What the undo needs in order to restore a file, or to
    // remove one, must therefore survive a full round and not be used up the first time.
    send_edits(undone);
    EXPECT_EQ(sidecar_files(shoot), before);
  }
}

}  // namespace
}  // namespace pelquora::app::ai_adjust

// ---- The neural stages ----

namespace pelquora::app::ai_adjust {
namespace {

const fs::path kStandins = fs::path(PELQUORA_SOURCE_DIR) / "data/ai_adjust_standin";

TEST(NeuralStages, OutputChecksKeysAndProviders) {
  std::vector<float> raw(37, 0.0f);
  raw[0] = 2.0f;    // 5 EV, held to 3
  raw[11] = 2.65f;  // 181.8 + 318 mired, held to 454.5
  // A tint output is multiplied by 100, so -0.5 becomes -50. The temperature above is 120 mired
  // per unit around neutral: 2.65 * 120 = 318, and 181.8 + 318 = 499.8 is more than the 454.5
  // allowed.
  raw[12] = -0.5f;
  auto decoded = decode_stage3_outputs(raw);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_FLOAT_EQ((*decoded)[0], 3.0f);
  EXPECT_FLOAT_EQ((*decoded)[11], 454.5f);
  EXPECT_FLOAT_EQ((*decoded)[12], -50.0f);
  // Thirteen outputs are needed and more are accepted, as the 37 above show; the extra ones are
  // not read. Twelve are refused, since the tint would have to be made up.
  EXPECT_EQ(decode_stage3_outputs(std::vector<float>(12, 0.0f)).error(),
            "the model output is invalid: expected 13 slider outputs, got 12");
  raw[5] = std::nanf("");
  EXPECT_EQ(decode_stage3_outputs(raw).error(),
            "the model output is invalid: Stage 3 ONNX model returned non-finite slider "
            "predictions");
  // A vector of zeros has length 0 and is returned as it is, because dividing by that length would
  // give values that are not numbers. {3, 4} has length 5 and becomes {0.6, 0.8}.
  EXPECT_EQ(*finish_embedding({0.0f, 0.0f}), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(*finish_embedding({3.0f, 4.0f}), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_FALSE(finish_embedding({1.0f, std::nanf("")}));
  EXPECT_FALSE(finish_embedding({}));

  using K = inf::ExecutionProviderKind;
  // The name is trimmed and its case ignored. The processor is added behind the chosen provider,
  // so a session can still be made on a machine without that device.
  EXPECT_EQ(provider_preference_kinds(" CUDA "), (std::vector<K>{K::kCuda, K::kCpu}));
  EXPECT_EQ(provider_preference_kinds("Auto"), (std::vector<K>{K::kCpu}));
  EXPECT_EQ(session_thread_count(16), 8u);
  EXPECT_EQ(session_thread_count(2), 2u);
  EXPECT_EQ(session_thread_count(0), 4u);

  testing::TempDir dir;
  const fs::path model = dir.path() / "m.onnx";
  std::ofstream(model) << "one";
  // The input size of 16 is raised to the smallest allowed, 32. The digest is trimmed and put in
  // lower case, so two spellings of the same digest share one session.
  auto key = model_session_key(model, "Auto", " ABC ", 16);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->input_size, 32u);
  EXPECT_EQ(key->expected_sha256, "abc");
  std::ofstream(model) << "rewritten";
  // The file grows from 3 to 9 bytes, so the two versions differ in size even if both were written
  // within one tick of the file system's clock.
  EXPECT_NE(*model_session_key(model, "Auto", "abc", 16), *key);
  EXPECT_TRUE(model_session_key(dir.path() / "gone.onnx", "Auto", "", 224)
                  .error()
                  .starts_with("could not stat "));
}

TEST(NeuralStages, SessionsAreKeptUntilTheModelChanges) {
  const auto candidates = inf::locate_onnx_runtime(std::vector<fs::path>{});
  if (candidates.empty()) GTEST_SKIP() << "no ONNX Runtime library";
  testing::TempDir dir;
  const fs::path encoder = dir.path() / "encoder.onnx";
  fs::copy_file(kStandins / "encoder_standin.onnx", encoder);
  OnnxSessionCache cache(candidates);
  const RgbImage warm = flat_image(40, 30, 255, 128, 0);
  auto first = cache.embed(encoder, "", 16, "Auto", warm.view(), nullptr);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 6u);
  double norm = 0;
  // The embedding must have length 1, so the sum of its squares is 1 as well. Summing in double
  // keeps the rounding far below the tolerance.
  for (float v : *first) norm += double{v} * v;
  EXPECT_NEAR(norm, 1.0, 1e-5);
  EXPECT_GT((*first)[0], (*first)[2]);  // more red than blue
  ASSERT_TRUE(cache.embed(encoder, "", 16, "Auto", warm.view(), nullptr));
  EXPECT_EQ(cache.sessions_created(), 1u);
  // A wrong digest refuses the model and keeps the kept session for the old key.
  EXPECT_TRUE(cache.embed(encoder, std::string(64, '0'), 224, "Auto", warm.view(), nullptr)
                  .error()
                  .starts_with("SHA-256 mismatch"));
  ASSERT_TRUE(cache.embed(encoder, "", 16, "Auto", warm.view(), nullptr));
  // The refused call in between used other arguments and so another key. The count is still 1,
  // which shows that a failed load neither replaces the working session nor counts as a created
  // one.
  EXPECT_EQ(cache.sessions_created(), 1u);
  // Rewritten on disk: loaded again.
  fs::last_write_time(encoder, fs::last_write_time(encoder) + std::chrono::seconds(5));
  ASSERT_TRUE(cache.embed(encoder, "", 16, "Auto", warm.view(), nullptr));
  EXPECT_EQ(cache.sessions_created(), 2u);
  trevanoke::base::CancelFlag cancel;
  cancel.cancel();
  // A session for this key is ready, and the cancelled call must still not run it.
  EXPECT_EQ(cache.embed(encoder, "", 16, "Auto", warm.view(), &cancel).error(),
            "the selection was cancelled");

  // The Stage 3 stand-in: image to "x", features to "y", 20 outputs of which 13 are read.
  fs::copy_file(kStandins / "stage3_standin.onnx", dir.path() / "net.onnx");
  aa::Stage3Model model;
  model.onnx_model = "net.onnx";
  model.input_size = 64;
  // Means of 0 and deviations of 1 leave the 96 features as they are: (0.5 - 0) / 1 = 0.5. The
  // expected sliders below then depend on the model and its decoding alone.
  model.feature_scaler.mean.assign(96, 0.0f);
  model.feature_scaler.std.assign(96, 1.0f);
  const std::vector<float> features(96, 0.5f);
  const std::vector<fs::path> dirs{dir.path()};
  auto sliders = cache.predict_stage3(model, dirs, "Auto", warm.view(), features, nullptr);
  ASSERT_TRUE(sliders) << sliders.error();
  EXPECT_FLOAT_EQ((*sliders)[0], 0.25f);
  EXPECT_FLOAT_EQ((*sliders)[1], 20.0f);
  // At 120 mired per unit the added 144 corresponds to a model output of 1.2. The sum, 325.8, is
  // inside the allowed range, so this checks the scaling and not the limit.
  EXPECT_NEAR((*sliders)[11], 181.81818f + 144.0f, 1e-3);
  EXPECT_FLOAT_EQ((*sliders)[12], 80.0f);
  // A model name that leads out of the given folders is reported as not found. The name comes from
  // the profile, which may have been made on another computer.
  model.onnx_model = "../net.onnx";
  EXPECT_EQ(cache.predict_stage3(model, dirs, "Auto", warm.view(), features, nullptr).error(),
            "ONNX model `../net.onnx` not found");
}

TEST_F(AiJobs, WithAnEncoderTheProfileLearnsVisionEmbeddings) {
  if (!have_fixtures()) GTEST_SKIP() << "no wallpapers or sidecars";
  if (inf::locate_onnx_runtime(std::vector<fs::path>{}).empty()) GTEST_SKIP() << "no runtime";
  const fs::path folder = dir.path() / "edited";
  make_training_folder(folder);
  const std::string id = create_profile("With Vision");
  const aa::ProfileStore store = open_profile_store(*state);
  fs::create_directories(store.root / "profiles");
  // The encoder is put beside the profiles before the training starts. No option asks for it: that
  // the file is there is enough to turn the training into Stage 2.
  fs::copy_file(kStandins / "encoder_standin.onnx", store.root / "profiles" / "encoder.onnx");
  auto trained = call("train_profile",
                      "{\"profileId\":\"" + id + "\",\"folder\":\"" + folder.native() + "\"}");
  ASSERT_TRUE(trained) << trained.error();
  EXPECT_EQ(trained->find("stageLabel")->as_string(), "Stage 2 \u00b7 Vision Embedding + Ridge");
  const auto bank = bank_of(id);
  ASSERT_EQ(bank.size(), std::size(kTrainNames));
  for (const auto& s : bank) {
    EXPECT_EQ(s.vision_embedding.size(), 6u);
    // Each sample carries the digest of the encoder that made its embedding. Embeddings of two
    // encoders cannot be compared, so after a change of encoder the old ones can be told apart.
    EXPECT_EQ(s.vision_encoder_sha256,
              *aa::file_sha256_hex(store.root / "profiles" / "encoder.onnx"));
  }
  // The profile predicts through its encoder.
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  fs::copy_file(kWallpapers / "Storm.jpg", shoot / "Storm.jpg");
  open_shoot(shoot, {shoot / "Storm.jpg"});
  auto adjusted = call("run_ai_auto_adjust", "{\"photoIds\":[],\"profileId\":\"" + id + "\"}");
  ASSERT_TRUE(adjusted) << adjusted.error();
  EXPECT_EQ(adjusted->find("summary")->find("adjusted")->as_unsigned(), 1u);
}

}  // namespace
}  // namespace pelquora::app::ai_adjust

// ---- Cancels and folder switches ----

namespace pelquora::app::ai_adjust {
namespace {

// Calls `act` once, at the first event whose payload holds `marker`.
class ActOnEvent final : public EventSink {
 public:
  ActOnEvent(std::string marker, std::function<void()> act)
      : marker_(std::move(marker)), act_(std::move(act)) {}
  // Records the payload, then runs the action while holding the lock and on the thread that sent
  // the event. The action must therefore not send an event to this same sink, as that would lock
  // the mutex twice. The flag is set first, so later matches do nothing.
  void emit(std::string_view, std::string payload) override {
    std::lock_guard lock(mutex_);
    payloads.push_back(payload);
    if (!done_ && payload.find(marker_) != std::string::npos) {
      done_ = true;
      act_();
    }
  }
  std::vector<std::string> payloads;

 private:
  std::string marker_;
  std::function<void()> act_;
  std::mutex mutex_;
  bool done_ = false;
};

TEST_F(AiJobs, CancelsAndFolderSwitchesChangeNothingOrSaveWhatWasRead) {
  if (!have_fixtures()) GTEST_SKIP() << "no wallpapers or sidecars";
  const fs::path folder = dir.path() / "edited";
  const std::vector<fs::path> photos = make_training_folder(folder);
  const std::string id = create_profile("Cancelled");

  // A training cancelled after its first photo saves what it read.
  auto cancel_training_sink = std::make_shared<ActOnEvent>("Reading edited photos (1/",
                                                           [this] { cancel_training(*state); });
  // A dispatcher of its own carries the acting sink, while the application state is the one the
  // fixture holds. The profile created above is therefore known to it, and the training slot is
  // shared.
  Dispatcher training([this] { return state; }, cancel_training_sink);
  register_ai_adjust_commands(training, metadata::register_metadata_commands(training));
  auto r = training.run("train_profile",
                        "{\"profileId\":\"" + id + "\",\"folder\":\"" + folder.native() + "\"}");
  ASSERT_TRUE(r) << r.error();
  auto result = bjson::parse(**r);
  EXPECT_TRUE(result->find("canceledEarly")->as_bool());
  EXPECT_GE(result->find("added")->as_unsigned(), 1u);
  // Photos already in a reader's hands finish; none is taken after the cancel.
  EXPECT_LE(result->find("added")->as_unsigned(), photos.size());
  // Photos that were not read because of the cancel are counted as skipped, so the two numbers add
  // up to all eight: with 3 added, 5 are skipped.
  EXPECT_EQ(result->find("added")->as_unsigned() + result->find("skipped")->as_unsigned(),
            photos.size());
  EXPECT_NE(cancel_training_sink->payloads.back().find("Saving progress & fitting profile"),
            std::string::npos);
  // The slot is free again.
  EXPECT_FALSE(is_training_profile(*state, id));

  // An auto-adjust cancelled during the analysis saves nothing and changes no photo.
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  std::vector<fs::path> files;
  for (const char* name : kShootNames) {
    files.push_back(shoot / name);
    fs::copy_file(kWallpapers / name, files.back());
  }
  open_shoot(shoot, files);
  // The profile is the one trained by the cancelled run above, so this part works only because
  // that run saved what it had read and fitted the profile to it.
  const std::string body = "{\"photoIds\":[],\"profileId\":\"" + id + "\"}";
  auto cancel_adjust = std::make_shared<ActOnEvent>("Analyzing photos (1/",
                                                    [this] { cancel_background_work(*state); });
  Dispatcher adjusting([this] { return state; }, cancel_adjust);
  register_ai_adjust_commands(adjusting, metadata::register_metadata_commands(adjusting));
  EXPECT_EQ(adjusting.run("run_ai_auto_adjust", body).error(), "AI Auto-Adjust canceled.");
  for (const fs::path& p : files) EXPECT_FALSE(fs::exists(sidecar_of(p))) << p;
  {
    // The session is read directly here, so its mutex is taken first, as other code that uses the
    // session may still be on another thread.
    std::lock_guard lock(state->library.session_mutex);
    for (const PhotoEntry& p : state->library.session.photos) EXPECT_FALSE(p.edited);
  }

  // Another folder opened during the analysis: nothing is applied or saved.
  auto switch_folder = std::make_shared<ActOnEvent>(
      "Analyzing photos (1/", [this] { state->library.folder_generation.fetch_add(1); });
  Dispatcher switching([this] { return state; }, switch_folder);
  register_ai_adjust_commands(switching, metadata::register_metadata_commands(switching));
  EXPECT_EQ(switching.run("run_ai_auto_adjust", body).error(),
            "Shoot folder changed while AI Auto-Adjust was running.");
  for (const fs::path& p : files) EXPECT_FALSE(fs::exists(sidecar_of(p))) << p;

  // The crop job likewise, at its first photo.
  auto cancel_crop = std::make_shared<ActOnEvent>("AI Straightening (1/",
                                                  [this] { cancel_background_work(*state); });
  Dispatcher cropping([this] { return state; }, cancel_crop);
  register_ai_adjust_commands(cropping, metadata::register_metadata_commands(cropping));
  EXPECT_EQ(cropping.run("run_ai_crop", R"({"photoIds":[],"cropMode":"basicStraighten"})").error(),
            "AI Cropping canceled.");
  for (const fs::path& p : files) EXPECT_FALSE(fs::exists(sidecar_of(p))) << p;
}

}  // namespace
}  // namespace pelquora::app::ai_adjust

namespace pelquora::app::ai_adjust {
namespace {

TEST_F(AiJobs, ChosenFilesAreSortedAndThinnedEvenly) {
  if (!have_fixtures()) GTEST_SKIP() << "no wallpapers or sidecars";
  const fs::path folder = dir.path() / "edited";
  std::vector<fs::path> photos = make_training_folder(folder);
  // Sorted here too, so that the positions 0, 4 and 7 below mean the same photos as in the
  // application, which sorts the chosen files before it thins them.
  std::sort(photos.begin(), photos.end());
  const std::string id = create_profile("Chosen");
  // Given in reverse with a missing file and a folder: the 8 photos sorted, 3 kept (0, 4, 7).
  std::string files =
      "[\"" + (folder / "missing.jpg").native() + "\",\"  " + folder.native() + "\"";
  for (auto it = photos.rbegin(); it != photos.rend(); ++it) files += ",\" " + it->native() + " \"";
  files += "]";
  auto result = call("train_profile_from_files",
                     "{\"profileId\":\"" + id + "\",\"files\":" + files + ",\"maxSamples\":3}");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->find("added")->as_unsigned(), 3u);
  std::set<std::string> keys;
  for (const auto& s : bank_of(id)) keys.insert(s.key);
  std::set<std::string> wanted;
  // With 8 photos and a limit of 3 the positions are 0, 7 / 2 = 3.5 rounded to 4, and 7. The
  // expected keys are made from the same identity that training uses, so a wrong photo shows up as
  // a different key.
  for (std::size_t i : {0u, 4u, 7u}) {
    auto preview = render_neutral_preview(*state, photos[i], nullptr, false);
    ASSERT_TRUE(preview);
    wanted.insert(aa::sample_key(preview->identity));
  }
  EXPECT_EQ(keys, wanted);
}

}  // namespace
}  // namespace pelquora::app::ai_adjust

// The AI cull through the dispatcher on a shoot made from real photographs with made defects
// (netpbm and cjpeg make the copies): blurred copies, shifted and recompressed burst copies,
// darkened and blown copies. The verdicts, the burst groups, the summary, the marks reaching the
// photos' XMP as manual marks do, a cancel during the save, and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "app/command_table.h"
#include "app/cull/cull_commands.h"
#include "app/cull/cull_job.h"
#include "app/dispatcher.h"
#include "app/jobs.h"
#include "app/library/library_services.h"
#include "app/memory.h"
#include "app/metadata/photo_metadata.h"
#include "app/photo_id.h"
#include "app/raw_engine/raw_engine.h"
#include "app/tests/test_support.h"
#include "app/tests/vision/vision_fixtures.h"
#include "app/vision/vision_commands.h"
#include "trevanoke/base/json.h"
#include "trevanoke/base/pool.h"

namespace pelquora::app::cull {
namespace {

namespace fs = std::filesystem;
namespace bjson = trevanoke::base::json;

const fs::path kOriginals = "/usr/share/backgrounds/mate/nature";
const char* const kNames[] = {"Aqua.jpg",   "Dune.jpg",        "FreshFlower.jpg",
                              "Garden.jpg", "GreenMeadow.jpg", "LadyBird.jpg"};

// The photos of the test: the real decoder of rendered files, no engine render.
class FileEngine final : public library::PlaceholderEngine {
 public:
  std::expected<AnalysisImage, std::string> render_analysis_image(
      const PhotoEntry& photo, uint32_t long_edge) const override {
    auto image = raw_engine::rendered_fast_image(photo.path, long_edge);
    if (!image) return std::unexpected(std::string("could not decode the photo"));
    return AnalysisImage{image->width, image->height, std::move(image->bytes)};
  }
};

// The same photos, each call waiting (a minute at most, once) until a second one is under way, so
// that a cull that makes one analysis image at a time shows as such.
class OverlapEngine final : public library::PlaceholderEngine {
 public:
  std::expected<AnalysisImage, std::string> render_analysis_image(
      const PhotoEntry& photo, uint32_t long_edge) const override {
    {
      std::unique_lock lock(mutex_);
      ++in_flight_;
      most_ = std::max(most_, in_flight_);
      changed_.notify_all();
      // Once a wait has run out, no later call waits.
      if (!changed_.wait_for(lock, std::chrono::minutes(1),
                             [&] { return most_ >= 2 || gave_up_; })) {
        gave_up_ = true;
      }
    }
    auto image = file_.render_analysis_image(photo, long_edge);
    std::lock_guard lock(mutex_);
    --in_flight_;
    return image;
  }
  int most() const {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  FileEngine file_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int in_flight_ = 0;
  mutable int most_ = 0;
  mutable bool gave_up_ = false;
};

enum class Kind { kSharp, kBurst, kBlurred, kDark, kBlown };

struct MadePhoto {
  std::string name;
  Kind kind;
};

// Runs a fixed pipeline of the fixture tools through bash (the paths are the test's own).
bool make(const fs::path& folder, const std::string& pipeline) {
  const fs::path script = folder / "make.sh";
  std::ofstream(script) << "set -euo pipefail\n" << pipeline << "\n";
  return std::system(("bash '" + script.native() + "' 2>/dev/null").c_str()) == 0;  // NOLINT
}

// Cancels the running job when the save reports its eighth photo.
class CancelAtSave final : public EventSink {
 public:
  explicit CancelAtSave(std::shared_ptr<AppState> s) : state(std::move(s)) {}
  void emit(std::string_view, std::string payload) override {
    if (payload.find("Saving AI cull flags") != std::string::npos &&
        payload.find("\"done\":8,") != std::string::npos) {
      cancel_background_work(*state);
    }
  }
  std::shared_ptr<AppState> state;
};

class CullJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(kOriginals / kNames[0]) || std::system("command -v pamfunc >/dev/null") != 0) {
      return;
    }
    shoot_ = new testing::TempDir();
    photos_ = new std::vector<MadePhoto>();
    const std::string d = shoot_->path().native();
    int n = 0;
    for (const char* name : kNames) {
      const std::string src = (kOriginals / name).native();
      const std::string base = d + "/" + std::to_string(n++);
      const std::string pnm = base + ".pnm";
      // The original at a working size, then its copies.
      if (!make(shoot_->path(), "djpeg '" + src + "' | pamscale -xyfit 1200 1200 > '" + pnm + "'"))
        return;
      const std::pair<std::string, std::string> steps[] = {
          {"_a_sharp", "cat '" + pnm + "' | cjpeg -quality 92"},
          {"_b_burst1", "pamcut -left 5 -top 3 '" + pnm + "' | cjpeg -quality 80"},
          {"_c_burst2",
           "pamcut -left 0 -top 0 -right -6 -bottom -4 '" + pnm + "' | cjpeg -quality 70"},
          {"_d_blurred", "pnmsmooth -width 15 -height 15 '" + pnm +
                             "' | pnmsmooth -width 15 -height 15 | cjpeg -quality 92"},
          {"_e_dark", "pamfunc -multiplier 0.08 '" + pnm + "' | cjpeg -quality 92"},
          {"_f_blown", "pamfunc -multiplier 6 '" + pnm + "' | cjpeg -quality 92"},
      };
      const Kind kinds[] = {Kind::kSharp,   Kind::kBurst, Kind::kBurst,
                            Kind::kBlurred, Kind::kDark,  Kind::kBlown};
      for (std::size_t i = 0; i < std::size(steps); ++i) {
        const std::string file = base + steps[i].first + ".jpg";
        if (!make(shoot_->path(), steps[i].second + " > '" + file + "'")) return;
        photos_->push_back({fs::path(file).filename().native(), kinds[i]});
      }
      fs::remove(pnm);
    }
    fs::remove(shoot_->path() / "make.sh");
    made_ = true;
  }
  static void TearDownTestSuite() {
    delete shoot_;
    delete photos_;
  }

  void SetUp() override {
    if (!made_) GTEST_SKIP() << "no mate-backgrounds or netpbm";
    state->services.engine = std::make_shared<FileEngine>();
    order = metadata::register_metadata_commands(d);
    register_cull_commands(d, order);
    // A copy of the shoot per test: the marks are written beside the photos.
    int64_t t = 1'700'000'000;
    auto session = state->library.edit_session();
    session->folder = dir.path().native();
    for (std::size_t i = 0; i < photos_->size(); ++i) {
      const MadePhoto& m = (*photos_)[i];
      const fs::path p = dir.path() / m.name;
      fs::copy_file(shoot_->path() / m.name, p);
      PhotoEntry e;
      e.path = p.native();
      e.filename = m.name;
      e.id = photo_id_for_path(p);
      e.rev = state->library.edit_revision.fetch_add(1);
      // The copies of one original are taken a second apart; the originals far apart.
      e.capture.captured_unix = t + static_cast<int64_t>(i % 6) + static_cast<int64_t>(i / 6) * 600;
      session->photo_index[e.id] = session->photos.size();
      session->photos.push_back(e);
      kinds[e.id] = m.kind;
    }
  }

  PhotoEntry add_to_session(const fs::path& p) {
    PhotoEntry e;
    e.path = p.native();
    e.filename = p.filename().native();
    e.id = photo_id_for_path(p);
    auto session = state->library.edit_session();
    session->photo_index[e.id] = session->photos.size();
    session->photos.push_back(e);
    return e;
  }

  std::expected<bjson::Value, std::string> cull(const std::string& options) {
    auto r = d.run("run_ai_cull", "{\"options\":" + options + "}");
    if (!r) return std::unexpected(r.error());
    auto v = bjson::parse(**r);
    if (!v) return std::unexpected(std::string("reply is not JSON"));
    return *v;
  }

  static inline testing::TempDir* shoot_ = nullptr;
  static inline std::vector<MadePhoto>* photos_ = nullptr;
  static inline bool made_ = false;

  testing::TempDir dir;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<testing::RecordingSink> events = std::make_shared<testing::RecordingSink>();
  Dispatcher d{[this] { return state; }, events};
  std::shared_ptr<metadata::MetadataWriteOrder> order;
  std::map<std::string, Kind> kinds;
};

bool rejected(CullStatus s) {
  return s == CullStatus::kBlurry || s == CullStatus::kLowQuality || s == CullStatus::kClosedEyes;
}

TEST_F(CullJob, RejectsTheMadeDefectsAndKeepsEachBurstsBestFrame) {
  auto reply = cull("{}");
  ASSERT_TRUE(reply) << reply.error();
  const bjson::Value* photos = reply->find("photos");
  ASSERT_NE(photos, nullptr);
  // Precision and recall of each failure kind (a reject is the prediction), and of the burst
  // groups: an original and its two copies form one group that keeps exactly one frame, its
  // sharpest by the measure (a recompressed copy may measure sharper than the original).
  std::map<Kind, std::array<int, 3>> tally;  // true positives, false positives, false negatives
  std::map<std::string, int> status_count;
  std::map<std::string, std::vector<CullResult>> bursts;  // by original
  for (const bjson::Value& p : photos->as_array()) {
    auto entry = read_as<PhotoEntry>(p);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->cull) << entry->filename;
    const CullResult& r = *entry->cull;
    ++status_count[std::string(cull_status_name(r.status))];
    const Kind kind = kinds.at(entry->id);
    if (kind == Kind::kSharp || kind == Kind::kBurst) {
      bursts[entry->filename.substr(0, 1)].push_back(r);
      if (rejected(r.status)) ++tally[Kind::kBlurred][1];  // a sharp frame rejected
      continue;
    }
    const bool reject = rejected(r.status);
    if (reject) ++tally[kind][0];
    if (!reject) ++tally[kind][2];
    std::printf("%-20s %-10s group %u %s\n", entry->filename.c_str(),
                std::string(cull_status_name(r.status)).c_str(), r.burst_group_id.value_or(0),
                r.reason.c_str());
  }
  int groups_right = 0;
  for (const auto& [original, members] : bursts) {
    int kept = 0;
    int duplicates = 0;
    std::set<uint32_t> ids;
    for (const CullResult& r : members) {
      kept += r.status == CullStatus::kKeep && r.burst_best;
      duplicates += r.status == CullStatus::kDuplicate;
      ids.insert(r.burst_group_id.value_or(0));
    }
    const bool right =
        members.size() == 3 && kept == 1 && duplicates == 2 && ids.size() == 1 && !ids.contains(0);
    groups_right += right;
    EXPECT_TRUE(right) << "burst of original " << original;
  }
  std::printf("bursts   %d of %zu grouped with one kept frame\n", groups_right, bursts.size());
  const char* names[] = {"sharp", "burst", "blurred", "dark", "blown"};
  for (const auto& [k, t] : tally) {
    const double precision = t[0] + t[1] ? double(t[0]) / (t[0] + t[1]) : 1.0;
    const double recall = t[0] + t[2] ? double(t[0]) / (t[0] + t[2]) : 1.0;
    std::printf("%-8s rejected: precision %.2f recall %.2f\n", names[int(k)], precision, recall);
    EXPECT_GE(precision, 0.95) << names[int(k)];
    // The built-in engine judges focus, not exposure: a darkened copy loses its detail and is
    // rejected as soft, but a blown copy keeps edges at its clipped areas and is left to the
    // vision review's lighting judgement.
    if (k != Kind::kBlown) {
      EXPECT_GE(recall, 0.95) << names[int(k)];
    }
  }
  // The summary counts the verdicts.
  const bjson::Value* s = reply->find("summary");
  ASSERT_NE(s, nullptr);
  auto summary = read_as<CullSummary>(*s);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->analyzed, photos_->size());
  EXPECT_EQ(summary->keep, uint64_t(status_count["keep"]));
  EXPECT_EQ(summary->blurry, uint64_t(status_count["blurry"]));
  EXPECT_EQ(summary->low_quality, uint64_t(status_count["lowQuality"]));
  EXPECT_EQ(summary->duplicates, uint64_t(status_count["duplicate"]));
  EXPECT_EQ(summary->keep + summary->romantic_kept + summary->review + summary->blurry +
                summary->closed_eyes + summary->low_quality + summary->duplicates,
            summary->analyzed);
  EXPECT_EQ(summary->engine_used, "Fast Built-in AI");
  EXPECT_FALSE(summary->local_vlm_active);
  // Without the face model (which no test folder holds) the summary says what is missing.
  if (!summary->face_detector_active) {
    ASSERT_TRUE(summary->face_detector_note);
    EXPECT_TRUE(summary->face_detector_note->starts_with("Face and eye checks are off: "))
        << *summary->face_detector_note;
  } else {
    EXPECT_FALSE(summary->face_detector_note);
  }
  // Without autoApplyFlags nothing is marked or written.
  EXPECT_EQ(reply->find("savedMetadata")->as_unsigned(), 0u);
  for (const bjson::Value& p : photos->as_array()) {
    EXPECT_EQ(p.find("flag")->as_double(), 0.0);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "0_a_sharp.jpg.xmp"));
  // Progress counts from 1 to the number of photos.
  std::lock_guard lock(events->mutex);
  ASSERT_FALSE(events->events.empty());
  EXPECT_NE(events->events.front().second.find("\"done\":1,"), std::string::npos);
}

// A vision model server that answers every review with an error costs only the review: the
// built-in verdicts of the whole shoot stand as without the vision engine, and the summary and
// the notes say why the review stopped.
TEST_F(CullJob, AFailingVisionServerCostsOnlyTheReview) {
  if (std::string_view(VISION_STAND_IN_SERVER).empty()) GTEST_SKIP() << "no stand-in server";
  auto builtin = cull("{}");
  ASSERT_TRUE(builtin) << builtin.error();
  vision::testing::InstalledVision installed("status: 500");
  state->services.vision = std::make_shared<vision::LocalVisionService>(installed.shared_state());
  auto reviewed = cull(R"({"engineMode":"localVisionModel"})");
  ASSERT_TRUE(reviewed) << reviewed.error();
  auto statuses = [](const bjson::Value& reply) {
    std::map<std::string, std::string> out;
    for (const bjson::Value& p : reply.find("photos")->as_array()) {
      auto entry = read_as<PhotoEntry>(p);
      out[entry->filename] = std::string(cull_status_name(entry->cull->status));
    }
    return out;
  };
  EXPECT_EQ(statuses(*reviewed), statuses(*builtin));
  auto summary = read_as<CullSummary>(*reviewed->find("summary"));
  ASSERT_TRUE(summary);
  EXPECT_FALSE(summary->local_vlm_active);
  ASSERT_TRUE(summary->vlm_error);
  EXPECT_FALSE(summary->vlm_error->empty());
  const bjson::Value* notes = reviewed->find("notes");
  ASSERT_NE(notes, nullptr);
  bool said = false;
  for (const bjson::Value& n : notes->as_array())
    said |= n.as_string().starts_with("The vision review stopped early");
  EXPECT_TRUE(said);
  vision::shutdown_local_vlm(installed.state());
}

TEST_F(CullJob, MarksReachTheXmpAsManualMarksDo) {
  events->events.clear();
  auto reply = cull("{\"autoApplyFlags\":true}");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->find("savedMetadata")->as_unsigned(), photos_->size());
  // The save is a step of its own on the job bar: it starts from 0 of the photos it saves under
  // its own label, and within a step (one label, one total) the count never goes back.
  std::string step;
  uint64_t step_total = 0, step_done = 0;
  std::vector<std::string> steps;
  for (const auto& [name, payload] : events->events) {
    if (name != "job-progress") continue;
    auto v = bjson::parse(payload);
    ASSERT_TRUE(v);
    const std::string label = v->find("label")->as_string();
    const uint64_t done = v->find("done")->as_unsigned();
    const uint64_t total = v->find("total")->as_unsigned();
    const std::string stem = label.substr(0, label.find(" ("));
    if (stem != step || total != step_total) {
      steps.push_back(stem);
      step = stem;
      step_total = total;
      if (stem == "Saving AI cull flags to metadata") {
        EXPECT_EQ(done, 0u) << label;
        EXPECT_EQ(total, photos_->size()) << label;
      }
    } else {
      EXPECT_GE(done, step_done) << label;
    }
    step_done = done;
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"Checking sharpness & eyes",
                                             "Saving AI cull flags to metadata"}));
  EXPECT_EQ(reply->find("saveFailed")->as_unsigned(), 0u);
  for (const bjson::Value& p : reply->find("photos")->as_array()) {
    auto entry = read_as<PhotoEntry>(p);
    ASSERT_TRUE(entry && entry->cull);
    const bool keeper = entry->cull->status == CullStatus::kKeep;
    EXPECT_EQ(entry->flag, keeper ? 1 : -1) << entry->filename;
    EXPECT_TRUE(entry->xmp_synced) << entry->filename;
    const XmpPhotoState x = metadata::read_xmp_photo_state(entry->path, false, 0, 0);
    EXPECT_EQ(x.flag, entry->flag) << entry->filename;
    EXPECT_EQ(x.rating, 0);
  }
  // A manual mark of a second copy writes the same sidecar as the cull's mark.
  const fs::path cull_marked = dir.path() / "0_d_blurred.jpg";
  const fs::path manual = dir.path() / "manual.jpg";
  fs::copy_file(cull_marked, manual);
  const PhotoEntry e = add_to_session(manual);
  ASSERT_TRUE(d.run("set_photo_flag", "{\"ids\":[\"" + e.id + "\"],\"flag\":-1}"));
  auto text = [](const fs::path& p) {
    std::ifstream in(metadata::find_photo_sidecar(p, false));
    std::string s((std::istreambuf_iterator<char>(in)), {});
    // The dates of the two writes differ.
    for (const char* key : {"xmp:MetadataDate=\"", "xmp:ModifyDate=\""}) {
      for (auto at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
        s.erase(at, s.find('"', at + std::strlen(key)) - at);
      }
    }
    return s;
  };
  EXPECT_EQ(text(cull_marked), text(manual));

  // Star mode through apply_cull_flags: keepers get the star count, rejects lose theirs.
  auto starred = d.run("apply_cull_flags",
                       "{\"includeRomantic\":true,\"markMode\":\"star\",\"selectionStars\":9}");
  ASSERT_TRUE(starred) << starred.error();
  auto list = bjson::parse(**starred);
  ASSERT_TRUE(list);
  for (const bjson::Value& p : list->as_array()) {
    auto entry = read_as<PhotoEntry>(p);
    ASSERT_TRUE(entry);
    if (!entry->cull) continue;
    const bool keeper = entry->cull->status == CullStatus::kKeep;
    EXPECT_EQ(entry->rating, keeper ? 5 : 0);
    EXPECT_EQ(entry->flag, keeper ? 1 : -1);  // star mode keeps picks and rejects
    EXPECT_TRUE(entry->xmp_synced);
    EXPECT_EQ(metadata::read_xmp_photo_state(entry->path, false, 0, 0).rating, entry->rating);
  }
}

// A photo whose marks cannot be written (its sidecar is not well-formed, its folder is read-only)
// keeps them in the session with why they were not saved, and neither the run nor an Apply
// fails for it: the other photos are saved and counted.
TEST_F(CullJob, MarksThatCannotBeWrittenSayWhyAndTheOthersAreSaved) {
  const fs::path not_well_formed =
      "../shared/xmpsamples/other-tools/odd_et_XMP2_not_wellformed.xmp";
  if (!fs::exists(not_well_formed)) GTEST_SKIP() << "no shared XMP samples";
  const fs::path first = dir.path() / photos_->front().name;
  const fs::path sidecar = metadata::find_photo_sidecar(first, false);
  fs::copy_file(not_well_formed, sidecar);
  const std::string before = [&] {
    std::ifstream in(sidecar, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }();
  // Not saved exactly when the photo's files do not hold its marks, and then with why.
  const auto not_saved = [&](const bjson::Value& photos) {
    std::size_t failed = 0;
    for (const bjson::Value& p : photos.as_array()) {
      auto entry = read_as<PhotoEntry>(p);
      EXPECT_TRUE(entry && entry->cull);
      if (!entry || !entry->cull) continue;
      const XmpPhotoState x = metadata::read_xmp_photo_state(entry->path, false, 0, 0);
      const bool held = x.flag == entry->flag && x.rating == entry->rating;
      EXPECT_EQ(entry->xmp_synced, held) << entry->filename;
      EXPECT_EQ(!entry->save_error, held) << entry->filename;
      if (!entry->save_error) continue;
      ++failed;
      EXPECT_NE(entry->save_error->find(".xmp"), std::string::npos) << *entry->save_error;
    }
    return failed;
  };
  auto run = cull("{\"autoApplyFlags\":true}");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->find("saveFailed")->as_unsigned(), 1u);
  EXPECT_EQ(run->find("savedMetadata")->as_unsigned(), photos_->size() - 1);
  EXPECT_EQ(not_saved(*run->find("photos")), 1u);
  auto applied = d.run("apply_cull_flags", "{\"includeRomantic\":true,\"markMode\":\"star\"}");
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(not_saved(*bjson::parse(**applied)), 1u);
  std::ifstream in(sidecar, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), before);
  // On a read-only card no change of marks is saved, and each photo changed says why.
  fs::remove(sidecar);
  testing::UnwritableFolder locked(dir.path());
  ASSERT_TRUE(locked.ok()) << "no way to make a folder read-only here";
  auto flagged = d.run("apply_cull_flags", "{\"includeRomantic\":true,\"markMode\":\"flag\"}");
  ASSERT_TRUE(flagged) << flagged.error();
  EXPECT_GT(not_saved(*bjson::parse(**flagged)), 0u);
}

// The count of saved files is of the files written: raw files the engine cannot picture stay
// to review with no mark and get no sidecar, and a second run whose marks the sidecars already
// hold writes nothing.
TEST_F(CullJob, TheSavedCountIsOfTheFilesWritten) {
  const std::size_t raws = 2;
  for (std::size_t i = 0; i < raws; ++i) {
    const fs::path raw = dir.path() / ("unreadable_" + std::to_string(i) + ".KDC");
    std::ofstream(raw) << "this is no raw file";
    PhotoEntry e = add_to_session(raw);
    auto session = state->library.edit_session();
    session->photos[session->photo_index.at(e.id)].is_raw = true;
  }
  auto sidecars_on_disk = [&] {
    std::size_t n = 0;
    for (const auto& f : fs::directory_iterator(dir.path())) n += f.path().extension() == ".xmp";
    return n;
  };
  auto first = cull("{\"autoApplyFlags\":true}");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(sidecars_on_disk(), photos_->size());
  EXPECT_EQ(first->find("savedMetadata")->as_unsigned(), photos_->size());
  EXPECT_EQ(first->find("saveFailed")->as_unsigned(), 0u);
  std::size_t to_review = 0;
  for (const bjson::Value& p : first->find("photos")->as_array()) {
    auto entry = read_as<PhotoEntry>(p);
    ASSERT_TRUE(entry && entry->cull);
    if (!entry->filename.ends_with(".KDC")) continue;
    ++to_review;
    EXPECT_EQ(entry->cull->status, CullStatus::kReview) << entry->filename;
    EXPECT_FALSE(fs::exists(metadata::find_photo_sidecar(entry->path, true))) << entry->filename;
  }
  EXPECT_EQ(to_review, raws);

  auto again = cull("{\"autoApplyFlags\":true}");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->find("savedMetadata")->as_unsigned(), 0u);
  EXPECT_EQ(sidecars_on_disk(), photos_->size());
}

TEST_F(CullJob, ACancelDuringTheSaveNamesTheFilesItChanged) {
  auto sink = std::make_shared<CancelAtSave>(state);
  Dispatcher canceling{[this] { return state; }, sink};
  register_cull_commands(canceling, order);
  auto r = canceling.run("run_ai_cull", "{\"options\":{\"autoApplyFlags\":true}}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("AI Culling canceled while saving metadata (", 0), 0u) << r.error();
  EXPECT_NE(r.error().find(" Saved: "), std::string::npos) << r.error();
  // Every photo is either written with its mark and synchronised, or untouched on disk.
  std::vector<PhotoEntry> after;
  {
    std::lock_guard lock(state->library.session_mutex);
    after = state->library.session.photos;
  }
  std::size_t written = 0;
  std::size_t named = 0;
  for (const PhotoEntry& p : after) {
    ASSERT_TRUE(p.cull);
    const bool has_sidecar = fs::exists(metadata::find_photo_sidecar(p.path, false));
    EXPECT_EQ(has_sidecar, p.xmp_synced) << p.filename;
    if (has_sidecar) {
      ++written;
      EXPECT_EQ(metadata::read_xmp_photo_state(p.path, false, 0, 0).flag, p.flag);
      named += r.error().find(p.filename) != std::string::npos;
    }
  }
  // The message names the saved files (the first twelve, then a count).
  EXPECT_EQ(named, std::min<std::size_t>(written, 12));
  EXPECT_GE(written, 1u);
  EXPECT_LT(written, photos_->size());
  // The slot is free again.
  EXPECT_TRUE(d.run("run_ai_cull", "{\"options\":{},\"photoIds\":[\"none\"]}"));
}

// The analysis makes several photos' images at once, and the verdicts, hashes' groups and
// reasons are those of a run that makes one at a time, each in its photo's place; progress
// counts the photos analysed, 1 to n in order.
TEST_F(CullJob, SeveralPhotosAtOnceGiveTheVerdictsOfOneAtATime) {
  if (trevanoke::base::hardware_thread_count() < 2) GTEST_SKIP() << "one processor";
  const auto verdicts = [&](const bjson::Value& reply) {
    std::map<std::string, std::string> out;
    for (const bjson::Value& p : reply.find("photos")->as_array()) {
      auto entry = read_as<PhotoEntry>(p);
      if (entry && entry->cull) out[entry->id] = json_text(*entry->cull);
    }
    return out;
  };
  trevanoke::base::set_default_thread_count(1);
  auto serial = cull("{}");
  trevanoke::base::set_default_thread_count(0);
  ASSERT_TRUE(serial) << serial.error();
  auto engine = std::make_shared<OverlapEngine>();
  state->services.engine = engine;
  events->events.clear();
  auto parallel = cull("{}");
  ASSERT_TRUE(parallel) << parallel.error();
  EXPECT_GE(engine->most(), 2);
  EXPECT_EQ(verdicts(*parallel), verdicts(*serial));
  EXPECT_EQ(verdicts(*parallel).size(), photos_->size());
  uint64_t expected = 1;
  for (const auto& [name, payload] : events->events) {
    if (payload.find("Checking sharpness & eyes") == std::string::npos) continue;
    auto v = bjson::parse(payload);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("done")->as_unsigned(), expected++);
  }
  EXPECT_EQ(expected, photos_->size() + 1);
}

// The analysis renders wait for their room in the image budget on threads that may wait, never
// on a task of the data-parallel pool (where the work holding the room may need the workers),
// and a cancel ends a cull whose renders wait for room the budget does not have.
TEST_F(CullJob, ACancelEndsACullWhoseRendersWaitForMemoryOffThePool) {
  class PoolWatch final : public library::PlaceholderEngine {
   public:
    std::expected<AnalysisImage, std::string> render_analysis_image(
        const PhotoEntry& photo, uint32_t long_edge) const override {
      if (trevanoke::base::on_pool_worker()) ++on_pool;
      return file.render_analysis_image(photo, long_edge);
    }
    FileEngine file;
    mutable std::atomic<int> on_pool{0};
  };
  auto engine = std::make_shared<PoolWatch>();
  state->services.engine = engine;
  ASSERT_TRUE(cull("{\"autoApplyFlags\":false}"));
  EXPECT_EQ(engine->on_pool.load(), 0);

  MemoryBudget& budget = image_work_budget();
  auto everything = budget.reserve(budget.limit(), MemoryBudget::Priority::kUser);
  ASSERT_TRUE(everything);
  auto run = std::async(std::launch::async, [&] { return cull("{\"autoApplyFlags\":false}"); });
  const auto asked = std::chrono::steady_clock::now();
  while (budget.waiting() == 0 &&
         std::chrono::steady_clock::now() - asked < std::chrono::minutes(1))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(budget.waiting(), 0u) << "no render waited for room";
  cancel_background_work(*state);
  const bool ended = run.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  everything->release();
  ASSERT_TRUE(ended) << "the cancelled cull still waits for memory";
  auto reply = run.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kCanceled);
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST_F(CullJob, RefusalsAndEmptySelections) {
  // The vision engine without an installed model fails before reading any photo.
  auto vision = d.run("run_ai_cull", "{\"options\":{\"engineMode\":\"localVisionModel\"}}");
  ASSERT_FALSE(vision);
  EXPECT_EQ(vision.error(), kVisionNotDownloaded);
  EXPECT_FALSE(d.run("run_ai_cull", "{}"));
  EXPECT_FALSE(d.run("apply_cull_flags", "{\"selectionStars\":3}"));
  EXPECT_FALSE(d.run("apply_cull_flags", "{\"includeRomantic\":true,\"selectionStars\":4.5}"));
  EXPECT_EQ(d.run("apply_cull_flags", "{\"includeRomantic\":true,\"selectionStars\":-1}").error(),
            "selectionStars cannot be negative (-1)");
  // Ids that match no photo: nothing is analysed.
  auto none = cull("{}");
  ASSERT_TRUE(none);
  auto empty = d.run("run_ai_cull", "{\"options\":{},\"photoIds\":[\"nope\",\"nope\"]}");
  ASSERT_TRUE(empty) << empty.error();
  auto v = bjson::parse(**empty);
  EXPECT_EQ(v->find("summary")->find("analyzed")->as_unsigned(), 0u);
  // A photo that cannot be decoded needs a human look and joins no group.
  const fs::path broken = dir.path() / "broken.jpg";
  std::ofstream(broken) << "not a jpeg";
  const PhotoEntry e = add_to_session(broken);
  auto one = d.run("run_ai_cull", "{\"options\":{},\"photoIds\":[\"" + e.id + "\"]}");
  ASSERT_TRUE(one) << one.error();
  auto reply = bjson::parse(**one);
  EXPECT_EQ(reply->find("summary")->find("review")->as_unsigned(), 1u);
  for (const bjson::Value& p : reply->find("photos")->as_array()) {
    if (p.find("id")->as_string() != e.id) continue;
    const std::string reason(p.find("cull")->find("reason")->as_string());
    EXPECT_EQ(reason.rfind("Could not read preview (", 0), 0u) << reason;
  }
}

}  // namespace
}  // namespace pelquora::app::cull

// The camera-look cache and its fits, with a stand-in for the fit itself: the key and entry
// names, the entry reader's leniency and refusals, what is cached and what is not (transient
// refusals, cancelled or interrupted fits, a file that changed), one fit per key across threads,
// leftover temporary files, and the service that fits off the opening path: one look per camera,
// on one thread of the lowest priority that gives way to the user's renders and takes its room
// from the memory budget.
#include "trevanoke/core/camera_look/camera_look_cache.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "trevanoke/base/background_thread.h"
#include "trevanoke/base/pool.h"
#include "trevanoke/core/camera_look/solve/look_solver.h"
#include "trevanoke/core/camera_look/tests/look_fixture.h"

namespace trevanoke::core::look {
namespace {

namespace fs = std::filesystem;
using testing::canon_photo;

model::CameraProfile a_look() {
  return *interop::build_fitted_camera_look(testing::base_profile(), neutral_look_fit());
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CameraLookCache : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("camera-look-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    photo_ = root_ / "photo.raw";
    write_text(photo_, "raw bytes");
    settings_ = {"build-1", root_ / "camera-look"};
  }
  void TearDown() override { fs::remove_all(root_); }

  // A fitter that counts its runs and answers with `outcome`.
  CameraLookFitter counting(std::atomic<int>& runs, CameraLookOutcome outcome) {
    return [&runs, outcome](const fs::path&, const base::CancelFlag*) {
      ++runs;
      return outcome;
    };
  }
  std::vector<model::ProfileHandle> fit(const CameraLookFitter& fitter,
                                        const base::CancelFlag* cancel = nullptr) {
    return fit_camera_look(photo_, settings_, canon_photo(), {}, cancel, fitter);
  }

  fs::path root_, photo_;
  CameraLookCacheSettings settings_;
};

TEST_F(CameraLookCache, KeyAndEntryNames) {
  const decode::FileFingerprint fp{(static_cast<unsigned __int128>(1) << 70) + 5,
                                   "00ab00cd00ef0012", 42};
  const std::string key = camera_look_cache_name(settings_, fp);
  EXPECT_EQ(key, "00ab00cd00ef0012-42-1180591620717411303429-v9-build-1");
  const std::string name = camera_look_entry_path(key, "/c").filename().string();
  EXPECT_EQ(name.size(), 37u);
  EXPECT_EQ(name.substr(32), ".json");
  // A touched file and a new build make new keys.
  auto from_file = camera_look_cache_name(settings_, photo_);
  ASSERT_TRUE(from_file);
  EXPECT_NE(*from_file, camera_look_cache_name({"build-2", {}}, photo_).value());
  EXPECT_FALSE(camera_look_cache_name(settings_, root_ / "missing"));
}

TEST_F(CameraLookCache, EntryReaderLeniencyAndRefusals) {
  const fs::path folder = *settings_.folder;
  fs::create_directories(folder);
  const std::string key = "k-1";
  const std::string text = interop::encode_fitted_profile(a_look());
  const fs::path path = camera_look_entry_path(key, folder);
  struct Case {
    std::string entry;
    std::optional<bool> look;  // none: unusable; true: a look; false: a refusal
  };
  const Case cases[] = {
      {R"({"key":"k-1","profile":null,"refusal":"Only 3 pairs to fit"})", false},
      {R"( { "refusal" : "why", "other": [1], "key":"k-1" } )", false},
      {R"(["k-1",null,"why"])", false},
      {R"({"key":"k-1","profile":")" + text + R"(","refusal":"both"})", true},
      {R"({"key":"k-2","refusal":"why"})", std::nullopt},
      {R"({"refusal":"why"})", std::nullopt},
      {R"({"key":"k-1","key":"k-1","refusal":"why"})", std::nullopt},
      {R"({"key":"k-1","refusal":"why"} x)", std::nullopt},
      {R"({"key":"k-1","refusal":"wh)", std::nullopt},
      {R"({"key":"k-1","profile":"v1:broken","refusal":null})", std::nullopt},
      {R"({"key":"k-1"})", std::nullopt},
      {R"(["k-1",null])", std::nullopt},
  };
  for (const Case& c : cases) {
    write_text(path, c.entry);
    const auto outcome = read_camera_look_entry(folder, key, canon_photo());
    ASSERT_EQ(outcome.has_value(), c.look.has_value()) << c.entry;
    if (outcome) {
      EXPECT_EQ(outcome->look.has_value(), *c.look) << c.entry;
    }
  }
  EXPECT_FALSE(read_camera_look_entry(root_ / "nowhere", key, canon_photo()));
}

TEST_F(CameraLookCache, WrittenEntriesReadBack) {
  const fs::path folder = *settings_.folder / "deeper";
  ASSERT_TRUE(write_camera_look_entry(folder, "k", {std::nullopt, "Only 7 pairs to fit", false}));
  EXPECT_EQ(read_text(camera_look_entry_path("k", folder)),
            R"({"key":"k","profile":null,"refusal":"Only 7 pairs to fit"})");
  ASSERT_TRUE(write_camera_look_entry(folder, "k", {a_look(), {}, false}));
  const auto back = read_camera_look_entry(folder, "k", canon_photo());
  ASSERT_TRUE(back && back->look);
  EXPECT_EQ(back->look->name, "Camera Look (fitted)");
  // No temporary file is left beside the entry.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_F(CameraLookCache, ARefusalIsFinalUntilTheFileChanges) {
  std::atomic<int> runs = 0;
  const auto fitter = counting(runs, {std::nullopt, "Only 12 pairs to fit", false});
  EXPECT_TRUE(fit(fitter).empty());
  EXPECT_TRUE(fit(fitter).empty());
  EXPECT_EQ(runs, 1);
  write_text(photo_, "other raw bytes");
  fit(fitter);
  EXPECT_EQ(runs, 2);
}

// A refusal of a passing failure (a read error, a failed render, no memory) is not the file's
// answer: it is not cached, and the next opening fits again.
TEST_F(CameraLookCache, TransientRefusalsAreNotCached) {
  std::atomic<int> runs = 0;
  const auto fitter = counting(runs, {std::nullopt, "Input/output error", true});
  fit(fitter);
  fit(fitter);
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(fs::exists(*settings_.folder) && !fs::is_empty(*settings_.folder));
}

TEST_F(CameraLookCache, ALookIsAppendedAndCached) {
  std::atomic<int> runs = 0;
  const auto fitter = counting(runs, {a_look(), {}, false});
  auto first = fit(fitter);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->name, "Camera Look (fitted)");
  EXPECT_EQ(fit(fitter).size(), 1u);
  EXPECT_EQ(runs, 1);
}

TEST_F(CameraLookCache, NoFolderFitsEveryTimeAndWritesNothing) {
  settings_.folder.reset();
  std::atomic<int> runs = 0;
  const auto fitter = counting(runs, {a_look(), {}, false});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(fit(fitter).size(), 1u);
  EXPECT_EQ(fit(fitter).size(), 1u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(runs, 2);
}

TEST_F(CameraLookCache, AFolderThatCannotBeMadeStillGivesTheLook) {
  write_text(root_ / "file", "x");
  settings_.folder = root_ / "file" / "camera-look";
  std::atomic<int> runs = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(fit(counting(runs, {a_look(), {}, false})).size(), 1u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Camera Look (fitted): the fit of " + photo_.string() + " isn't cached: ", 0),
            0u)
      << err;
}

TEST_F(CameraLookCache, CancelledChangedAndFaultyFitsCacheNothing) {
  base::CancelFlag cancel;
  std::atomic<int> runs = 0;
  // Cancelled during the fit.
  const CameraLookFitter cancelling = [&](const fs::path&, const base::CancelFlag*) {
    ++runs;
    cancel.cancel();
    return CameraLookOutcome{a_look(), {}, false};
  };
  EXPECT_TRUE(fit(cancelling, &cancel).empty());
  // The file replaced while it was fitted.
  const CameraLookFitter changing = [&](const fs::path& p, const base::CancelFlag*) {
    ++runs;
    write_text(p, "replaced while fitting");
    return CameraLookOutcome{a_look(), {}, false};
  };
  EXPECT_TRUE(fit(changing).empty());
  // A fit that stops unexpectedly.
  const CameraLookFitter throwing = [&](const fs::path&,
                                        const base::CancelFlag*) -> CameraLookOutcome {
    ++runs;
    throw std::runtime_error("internal stop");
  };
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(fit(throwing).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Camera Look (fitted): fitting " + photo_.string() + " stopped unexpectedly\n");
  EXPECT_FALSE(fs::exists(*settings_.folder) && !fs::is_empty(*settings_.folder));
  // Nothing was cached, so a plain fit runs again.
  std::atomic<int> later = 0;
  EXPECT_EQ(fit(counting(later, {a_look(), {}, false})).size(), 1u);
  EXPECT_EQ(later, 1);
  EXPECT_EQ(runs, 3);
}

TEST_F(CameraLookCache, TwoOpeningsAtOnceFitOnce) {
  std::atomic<int> runs = 0;
  const CameraLookFitter slow = [&](const fs::path&, const base::CancelFlag*) {
    ++runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return CameraLookOutcome{a_look(), {}, false};
  };
  std::vector<model::ProfileHandle> a, b;
  std::thread first([&] { a = fit(slow); });
  std::thread second([&] { b = fit(slow); });
  first.join();
  second.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(b.size(), 1u);
}

TEST_F(CameraLookCache, LeftoverTemporaryFilesAreCleaned) {
  const fs::path folder = *settings_.folder;
  fs::create_directories(folder);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const char* name : {".tmpAb12Cd", ".tmpzzzzzz", ".tmpnew123", ".tmpshort", "entry.json"}) {
    write_text(folder / name, "x");
    if (std::string(name) != ".tmpnew123") fs::last_write_time(folder / name, old);
  }
  EXPECT_EQ(remove_leftover_camera_look_files(folder, std::chrono::minutes(10)), 2u);
  EXPECT_FALSE(fs::exists(folder / ".tmpAb12Cd"));
  EXPECT_TRUE(fs::exists(folder / ".tmpnew123"));  // perhaps a write in progress
  EXPECT_TRUE(fs::exists(folder / ".tmpshort"));
  EXPECT_TRUE(fs::exists(folder / "entry.json"));
}

// Opening never fits: the first offer queues the photo and returns the list as it came; once
// the worker is done, the next offer has the look (and a refused photo is not queued again).
TEST_F(CameraLookCache, TheServiceFitsOffTheOpeningPath) {
  std::atomic<int> runs = 0;
  std::atomic<bool> release = false;
  const CameraLookFitter gated = [&](const fs::path&, const base::CancelFlag*) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ++runs;
    return CameraLookOutcome{a_look(), {}, false};
  };
  CameraLookService service(settings_, gated);
  const auto fp = decode::file_fingerprint(photo_).value();
  EXPECT_TRUE(service.offer(photo_, fp, canon_photo(), std::nullopt, {}).empty());
  EXPECT_TRUE(service.offer(photo_, fp, canon_photo(), std::nullopt, {}).empty());
  release = true;
  service.wait_idle();
  EXPECT_EQ(runs, 1);
  const auto offered = service.offer(photo_, fp, canon_photo(), std::nullopt, {});
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0]->name, "Camera Look (fitted)");
  // A photo without a fingerprint, or one whose profiles already carry the camera's look, is
  // never queued.
  EXPECT_TRUE(service.offer(photo_, std::nullopt, canon_photo(), std::nullopt, {}).empty());
}

// Nobody waits for a fit: the worker fits as background work, which gives way to the renders
// the user waits for.
TEST_F(CameraLookCache, TheServiceFitsAsBackgroundWork) {
  std::atomic<int> background = 0;
  const CameraLookFitter noting = [&](const fs::path&, const base::CancelFlag*) {
    if (base::on_background_thread()) ++background;
    return CameraLookOutcome{a_look(), {}, false};
  };
  CameraLookService service(settings_, noting);
  service.offer(photo_, decode::file_fingerprint(photo_).value(), canon_photo(), std::nullopt, {});
  service.wait_idle();
  EXPECT_EQ(background, 1);
  EXPECT_FALSE(base::on_background_thread());
}

TEST_F(CameraLookCache, TheServiceStopsARunningFitWhenDropped) {
  std::atomic<bool> started = false;
  const CameraLookFitter endless = [&](const fs::path&, const base::CancelFlag* cancel) {
    started = true;
    while (!cancel->is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return CameraLookOutcome{std::nullopt, "Fitting cancelled", true};
  };
  {
    CameraLookService service(settings_, endless);
    service.offer(photo_, decode::file_fingerprint(photo_).value(), canon_photo(), std::nullopt,
                  {});
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(fs::exists(*settings_.folder) && !fs::is_empty(*settings_.folder));
}

// A shoot of one camera: photos of other files (another copy, another frame).
class CameraLookShoot : public CameraLookCache {
 protected:
  struct Photo {
    fs::path path;
    decode::FileFingerprint fingerprint;
  };
  Photo photo(int i, const std::string& camera = "shoot") {
    const fs::path path = root_ / (camera + "-" + std::to_string(i) + ".raw");
    write_text(path, camera + " frame " + std::to_string(i));
    return {path, decode::file_fingerprint(path).value()};
  }
  static model::PhotoDetails camera(const std::string& model) {
    model::PhotoDetails facts = canon_photo();
    facts.model = model;
    return facts;
  }
  std::vector<model::ProfileHandle> offer(CameraLookService& service, const Photo& p,
                                          const model::PhotoDetails& facts = canon_photo(),
                                          const std::optional<std::string>& style = "Standard") {
    return service.offer(p.path, p.fingerprint, facts, style, {});
  }
};

// One look stands for every photo of a camera: a shoot of many files is fitted once, its photos
// all take the look, and so does a photo of it opened in a later run (the camera's entry). Another
// camera, or the same camera's other picture style, has a fit of its own.
TEST_F(CameraLookShoot, OneFitForEveryPhotoOfACamera) {
  std::atomic<int> runs = 0;
  std::vector<std::string> fitted;
  std::mutex mutex;
  const CameraLookFitter noting = [&](const fs::path& p, const base::CancelFlag*) {
    ++runs;
    std::lock_guard lock(mutex);
    fitted.push_back(p.filename().string());
    return CameraLookOutcome{a_look(), {}, false};
  };
  {
    CameraLookService service(settings_, noting);
    std::vector<Photo> shoot;
    for (int i = 0; i < 12; ++i) shoot.push_back(photo(i));
    for (const Photo& p : shoot) offer(service, p);
    service.wait_idle();
    for (const Photo& p : shoot) offer(service, p);
    service.wait_idle();
    EXPECT_EQ(runs, 1);
    for (const Photo& p : shoot) EXPECT_EQ(offer(service, p).size(), 1u) << p.path;

    offer(service, photo(0, "other"), camera("EOS 5D"));
    offer(service, photo(1), canon_photo(), "Monochrome");
    service.wait_idle();
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(fitted, (std::vector<std::string>{"shoot-0.raw", "other-0.raw", "shoot-1.raw"}));
  }
  CameraLookService later(settings_, noting);
  EXPECT_EQ(offer(later, photo(40)).size(), 1u);
  later.wait_idle();
  EXPECT_EQ(runs, 3);
}

// A refusal is the photo's own: the camera's next photo may be fitted, but a camera whose photos
// keep being refused is tried kFitsPerCamera times in a run, whatever the fits' outcome, and
// not endlessly.
TEST_F(CameraLookShoot, ACameraIsFittedAFewTimesAtMost) {
  for (const bool transient : {false, true}) {
    std::atomic<int> runs = 0;
    CameraLookService service(settings_,
                              counting(runs, {std::nullopt, "Only 12 pairs to fit", transient}));
    for (int i = 0; i < 10; ++i) {
      EXPECT_TRUE(offer(service, photo(i, transient ? "t" : "r")).empty());
      service.wait_idle();
    }
    EXPECT_EQ(runs, static_cast<int>(CameraLookService::kFitsPerCamera)) << transient;
  }
}

// The fit's thread, read from the system: named, at niceness 19 in the idle scheduling class, and
// alone (the pool's runs of the fit stay on it).
TEST_F(CameraLookShoot, TheFitsRunOnOneThreadOfTheLowestPriority) {
  std::string stat, name;
  std::set<std::thread::id> threads;
  std::size_t thread_count = 0;
  std::mutex mutex;
  const CameraLookFitter looking = [&](const fs::path&, const base::CancelFlag*) {
    std::ifstream("/proc/thread-self/comm") >> name;
    std::getline(std::ifstream("/proc/thread-self/stat"), stat);
    thread_count = base::default_thread_count();
    (void)base::parallel_for(64, [&](std::size_t) {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
    return CameraLookOutcome{a_look(), {}, false};
  };
  CameraLookService service(settings_, looking);
  offer(service, photo(0));
  service.wait_idle();
  // The fields after the name, from the third on: niceness is the 19th, the policy the 41st.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
  ASSERT_GE(field.size(), 39u) << stat;
  EXPECT_EQ(name, "camera-looks");
  EXPECT_EQ(field[19 - 3], "19") << stat;
  EXPECT_EQ(field[41 - 3], std::to_string(SCHED_IDLE)) << stat;
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(thread_count, 1u);
  EXPECT_EQ(base::thread_bound(), 0u);
}

// While the user waits for a render, no fit starts (longer than one pause of the background
// work); it starts once the render is over.
TEST_F(CameraLookShoot, NoFitStartsWhileTheUserWaitsForARender) {
  std::atomic<int> runs = 0;
  CameraLookService service(settings_, counting(runs, {a_look(), {}, false}));
  {
    const base::InteractiveWork render;
    offer(service, photo(0));
    std::this_thread::sleep_for(base::background_pause_limit() * 3);
    EXPECT_EQ(runs, 0);
  }
  service.wait_idle();
  EXPECT_EQ(runs, 1);
}

// A fit waits for its room in the memory budget, by the size of the photo and its file, and holds
// it until it ends.
TEST_F(CameraLookShoot, AFitHoldsItsRoomInTheMemoryBudget) {
  std::vector<std::uint64_t> asked;
  std::weak_ptr<void> room;
  std::atomic<bool> held_while_fitting = false;
  const auto memory = [&](std::uint64_t bytes, const base::CancelFlag&) -> std::shared_ptr<void> {
    asked.push_back(bytes);
    auto hold = std::make_shared<int>(0);
    room = hold;
    return hold;
  };
  const CameraLookFitter fitter = [&](const fs::path&, const base::CancelFlag*) {
    held_while_fitting = !room.expired();
    return CameraLookOutcome{a_look(), {}, false};
  };
  model::PhotoDetails facts = canon_photo();
  facts.image_size = {3504, 2336};
  CameraLookService service(settings_, fitter, {memory, {}});
  const Photo p = photo(0);
  offer(service, p, facts);
  service.wait_idle();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], camera_look_fit_bytes(p.path, facts, p.fingerprint.size));
  EXPECT_GT(asked[0], std::uint64_t{3504} * 2336 * 16);
  EXPECT_TRUE(held_while_fitting);
  EXPECT_TRUE(room.expired());
}

// A fit given no room (more than the whole budget) is not made; one whose wait for room is under
// way when the service goes ends its wait with the service's stop.
TEST_F(CameraLookShoot, AFitWithoutRoomIsNotMadeAndItsWaitEndsWithTheService) {
  std::atomic<int> fits = 0;
  const CameraLookFitter fitter = [&](const fs::path&, const base::CancelFlag*) {
    ++fits;
    return CameraLookOutcome{a_look(), {}, false};
  };
  {
    CameraLookService refused(
        settings_, fitter,
        {[](std::uint64_t, const base::CancelFlag&) -> std::shared_ptr<void> { return nullptr; },
         {}});
    offer(refused, photo(0));
    refused.wait_idle();
    EXPECT_EQ(fits, 0);
  }
  std::atomic<bool> waiting = false;
  auto service = std::make_unique<CameraLookService>(
      settings_, fitter,
      CameraLookMemory{[&](std::uint64_t, const base::CancelFlag& stop) -> std::shared_ptr<void> {
                         waiting = true;
                         while (!stop.is_cancelled())
                           std::this_thread::sleep_for(std::chrono::milliseconds(2));
                         return nullptr;
                       },
                       {}});
  offer(*service, photo(1));
  while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto ending = std::async(std::launch::async, [&] { service.reset(); });
  EXPECT_EQ(ending.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the service waits for ever for its fit's room";
  ending.wait();
  EXPECT_EQ(fits, 0);
}

// A fit that holds room another picture comes to wait for gives it back at once and stops, even
// while it cannot run to see its stop; it is made again once the room is no longer wanted, and
// that does not count as one of its camera's fits. No fit starts while a picture waits for room.
TEST_F(CameraLookShoot, AFitGivesBackItsRoomWhenAPictureWaitsForIt) {
  std::atomic<bool> wanted = false, started = false, resume = false;
  std::atomic<int> runs = 0;
  std::weak_ptr<void> room;
  const CameraLookMemory memory{
      [&](std::uint64_t, const base::CancelFlag&) -> std::shared_ptr<void> {
        auto hold = std::make_shared<int>(0);
        room = hold;
        return hold;
      },
      [&] { return wanted.load(); }};
  const CameraLookFitter fitter = [&](const fs::path&, const base::CancelFlag* cancel) {
    if (++runs == 1) {
      started = true;
      // A fit that does not look at its stop until let on, as one that gets no processor.
      while (!resume) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_TRUE(cancel->is_cancelled());
      return CameraLookOutcome{std::nullopt, "Fitting cancelled", true};
    }
    return CameraLookOutcome{a_look(), {}, false};
  };
  CameraLookService service(settings_, fitter, memory);
  offer(service, photo(0));
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  wanted = true;
  const auto asked = std::chrono::steady_clock::now();
  while (!room.expired() && std::chrono::steady_clock::now() - asked < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(room.expired()) << "the room was given back while the fit still ran";
  resume = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(runs, 1) << "no fit starts while a picture waits for room";
  wanted = false;
  service.wait_idle();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(offer(service, photo(1)).size(), 1u);
}

}  // namespace
}  // namespace trevanoke::core::look

// Another program rewrites a large sidecar while the application saves a pick into it. The other
// program is a script that rewrites the file in place, as `open(path, "w")` and exiftool's
// -overwrite_original_in_place do: it truncates the file, writes half, waits, writes the rest.
// The script's rewrite is started from the engine's raw header read, which a write makes between
// its read of the sidecar and its rename, so each race runs the same way every time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/metadata/dng_xmp.h"
#include "app/metadata/photo_metadata.h"
#include "app/metadata/xmp_stamps.h"
#include "app/photo_id.h"
#include "app/tests/metadata/test_files.h"
#include "app/tests/test_support.h"

namespace pelquora::app::metadata {
namespace {

namespace fs = std::filesystem;
using test_files::kDng;
using test_files::kLightroom;
using test_files::kRaw;
using test_files::quoted;
using test_files::read_file;
using test_files::run;
using test_files::tag;

void write_file(const fs::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Waits for a file to appear; false after a guard of 60 s (a hang, not a speed bound).
bool wait_for(const fs::path& file) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The sidecars another program writes: a Lightroom sidecar with a 6 MB description and the label
// Green (`a`), and the same with the other program's later work (`b`: the label Red, a title and
// an exposure). Made once by exiftool.
struct Versions {
  testing::TempDir dir;
  std::string a;
  std::string b;
};
const Versions& versions() {
  static const Versions* made = [] {
    auto* v = new Versions;
    const fs::path text = v->dir.path() / "description.txt";
    std::string words;
    for (int i = 0; i < 150'000; ++i) words += "a long caption of forty bytes, repeated\n";
    write_file(text, words);
    const fs::path file = v->dir.path() / "a.xmp";
    testing::copy_writable(kLightroom, file);
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    run("exiftool -q -q -m -overwrite_original -XMP-xmp:Label=Green '-XMP-dc:Description<=" +
        text.string() + "' " + quoted(file));
    v->a = read_file(file);
    run("exiftool -q -q -m -overwrite_original -XMP-xmp:Label=Red '-XMP-dc:Title=Their title' "
        "-XMP-crs:Exposure2012=+0.70 " +
        quoted(file));
    v->b = read_file(file);
    return v;
  }();
  return *made;
}

// The other program: a script that rewrites `file` in place with the bytes of `source`. It writes
// the first half, leaves "half" in its signal folder, waits there until "go" is in it, writes the
// rest and leaves "done".
class OtherProgram {
 public:
  explicit OtherProgram(const fs::path& folder) : signals_(folder / "signals") {
    fs::create_directories(signals_);
    script_ = folder / "rewrite_in_place.py";
    write_file(script_,
               "import os, sys, time\n"
               "source, target, signals = sys.argv[1:4]\n"
               "data = open(source, 'rb').read()\n"
               "with open(target, 'wb') as f:\n"
               "    f.write(data[:len(data) // 2])\n"
               "    f.flush()\n"
               "    open(os.path.join(signals, 'half'), 'w').close()\n"
               "    while not os.path.exists(os.path.join(signals, 'go')):\n"
               "        time.sleep(0.005)\n"
               "    f.write(data[len(data) // 2:])\n"
               "open(os.path.join(signals, 'done'), 'w').close()\n");
  }
  // Starts the rewrite and returns once its first half is in the file.
  void tear(const fs::path& file, const std::string& bytes) {
    for (const char* s : {"half", "go", "done"}) fs::remove(signals_ / s);
    const fs::path source = signals_.parent_path() / ("source-" + std::to_string(++runs_));
    write_file(source, bytes);
    const std::string command = "python3 " + quoted(script_) + " " + quoted(source) + " " +
                                quoted(file) + " " + quoted(signals_) + " &";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(wait_for(signals_ / "half"));
  }
  // Lets the rewrite finish and waits for its end.
  void finish() {
    write_file(signals_ / "go", "");
    ASSERT_TRUE(wait_for(signals_ / "done"));
  }
  // The whole rewrite.
  void rewrite(const fs::path& file, const std::string& bytes) {
    tear(file, bytes);
    finish();
  }

 private:
  fs::path signals_;
  fs::path script_;
  int runs_ = 0;
};

// The engine, with `meanwhile` run at its raw header reads, `times` of them.
class RacingEngine final : public MetadataEngine {
 public:
  std::optional<RawHeaderFacts> read_raw_header(const fs::path& path) const override {
    if (times > 0 && meanwhile) {
      --times;
      meanwhile();
    }
    return MetadataEngine::read_raw_header(path);
  }
  std::function<void()> meanwhile;
  mutable int times = 1;
};

// A shoot of one raw photo, the session's photo as a folder's opening reads it, and a pick of it
// through the save workers.
struct Shoot {
  testing::TempDir dir;
  fs::path file;
  fs::path sidecar;
  OtherProgram other{dir.path()};
  RacingEngine engine;
  AppState state;
  MetadataWriteOrder order;
  PhotoEntry photo;

  // The CR2, its sidecar holding `known`.
  explicit Shoot(const std::string& known) : Shoot(kRaw, "IMG_5952.CR2") {
    write_file(sidecar, known);
    read_photo();
  }
  Shoot(const fs::path& source, const char* name) : file(dir.path() / name) {
    fs::copy_file(source, file);
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    sidecar = find_photo_sidecar(file, true);
  }
  void read_photo() {
    photo.path = file.native();
    photo.id = photo_id_for_path(file);
    photo.filename = file.filename().string();
    photo.is_raw = true;
    const XmpPhotoState held = read_xmp_photo_state(file, true, 5500, 0);
    photo.flag = held.flag;
    photo.rating = held.rating;
    photo.label = held.label;
    photo.edits = held.edits;
    photo.edited = held.edited;
    photo.xmp_stamps = held.stamps;
    photo.xmp_values = XmpValues{held.flag, held.rating, held.label, held.edits, held.edited};
  }
  // The pick as its command makes it, with its change for the take-up, or without one (a write
  // of a file another program changed is then refused).
  SaveResult pick(bool with_change = true) {
    static const auto kPick =
        std::make_shared<const PhotoChange>([](PhotoEntry& p) { p.flag = 1; });
    PhotoEntry picked = photo;
    picked.flag = 1;
    auto saved = save_photo_metadata(
        state, engine, order, {{picked, order.next_sequence(), with_change ? kPick : nullptr}});
    EXPECT_TRUE(saved);
    return saved ? std::move(*saved) : SaveResult{};
  }
  // Why the pick was not saved; empty when it was.
  std::string refusal(const SaveResult& saved) const {
    auto it = saved.not_saved.find(photo.id);
    return it == saved.not_saved.end() ? "" : it->second.reason;
  }
};

bool have_tools() {
  return fs::exists(kRaw) && fs::exists(kLightroom) && test_files::have("exiftool") &&
         test_files::have("python3");
}

// A sidecar that is torn when a write reads it, or becomes torn between the write's read and its
// rename, is never replaced: the pick is not saved, with the reason, and the other program's
// rewrite ends in the file it began in.
TEST(ConcurrentWriter, ATornSidecarIsNeverReplaced) {
  if (!have_tools()) GTEST_SKIP() << "no rawtran-doc, samples, exiftool or python3";
  const Versions& v = versions();
  for (const bool torn_at_start : {true, false}) {
    SCOPED_TRACE(torn_at_start ? "torn when read" : "torn between the read and the rename");
    Shoot shoot(v.a);
    if (torn_at_start) {
      shoot.other.tear(shoot.sidecar, v.b);
    } else {
      shoot.engine.meanwhile = [&] { shoot.other.tear(shoot.sidecar, v.b); };
    }
    const SaveResult saved = shoot.pick();
    const std::string why = shoot.refusal(saved);
    EXPECT_NE(why.find("cannot be read"), std::string::npos) << why;
    EXPECT_NE(why.find("IMG_5952.xmp"), std::string::npos) << why;
    EXPECT_FALSE(saved.written.contains(shoot.photo.id));
    EXPECT_TRUE(saved.files_written.empty());
    shoot.other.finish();
    EXPECT_TRUE(read_file(shoot.sidecar) == v.b) << "the other program's rewrite was lost";
  }
}

// A sidecar another program rewrote between the write's read and its rename is taken up again:
// the file holds the other program's newest label, title and exposure with the pick, and its
// values come from the same version as the rest of the packet. The session's photo knew the file
// as the write read it (`a`), or as it was before another program's first change (the
// Lightroom sidecar itself), which the write takes up from the same read as its base.
TEST(ConcurrentWriter, ASidecarRewrittenDuringTheWriteIsTakenUpAgain) {
  if (!have_tools()) GTEST_SKIP() << "no rawtran-doc, samples, exiftool or python3";
  const Versions& v = versions();
  for (const bool known_is_read : {true, false}) {
    SCOPED_TRACE(known_is_read ? "known as read" : "changed before the write too");
    Shoot shoot(known_is_read ? v.a : read_file(kLightroom));
    if (!known_is_read) write_file(shoot.sidecar, v.a);
    shoot.engine.meanwhile = [&] { shoot.other.rewrite(shoot.sidecar, v.b); };
    const SaveResult saved = shoot.pick();
    EXPECT_EQ(shoot.refusal(saved), "");
    EXPECT_TRUE(saved.written.contains(shoot.photo.id));
    if (!saved.written.contains(shoot.photo.id)) continue;
    EXPECT_EQ(tag(shoot.sidecar, "XMP-xmp:Label"), "Red");
    EXPECT_EQ(tag(shoot.sidecar, "XMP-dc:Title"), "Their title");
    EXPECT_EQ(tag(shoot.sidecar, "XMP-crs:Exposure2012"), "+0.70");
    EXPECT_EQ(tag(shoot.sidecar, "XMP-digiKam:PickLabel"), "3");
    EXPECT_GT(fs::file_size(shoot.sidecar), 6'000'000u);
    // The session shows what the file holds, and knows it as written.
    const WrittenValues& w = saved.written.at(shoot.photo.id);
    EXPECT_TRUE(w.taken_up && w.taken_up->label == "Red" && w.taken_up->flag == 1);
    EXPECT_TRUE(w.stamps && sidecar_unchanged(w.stamps->sidecar, shoot.sidecar));
  }
}

// Without a change to make again, a write over a file another program rewrote meanwhile is
// refused; a file that keeps changing is refused after a few tries. Either way it holds what the
// other program last wrote.
TEST(ConcurrentWriter, ASidecarThatChangedIsRefusedWhenItCannotBeTakenUp) {
  if (!have_tools()) GTEST_SKIP() << "no rawtran-doc, samples, exiftool or python3";
  const Versions& v = versions();
  for (const bool keeps_changing : {false, true}) {
    SCOPED_TRACE(keeps_changing ? "keeps changing" : "no change to make again");
    Shoot shoot(v.a);
    int rewrites = 0;
    std::string last;
    shoot.engine.times = keeps_changing ? 100 : 1;
    shoot.engine.meanwhile = [&] {
      // Each rewrite gives the title another number.
      last = v.b;
      const std::size_t at = last.find("Their title");
      ASSERT_NE(at, std::string::npos);
      last.replace(at, 11, fmt::format("Their ti{:03}", ++rewrites));
      shoot.other.rewrite(shoot.sidecar, last);
    };
    const SaveResult saved = shoot.pick(keeps_changing);
    const std::string why = shoot.refusal(saved);
    EXPECT_NE(why.find("changed by another program"), std::string::npos) << why;
    EXPECT_FALSE(saved.written.contains(shoot.photo.id));
    EXPECT_TRUE(read_file(shoot.sidecar) == last) << "the other program's rewrite was lost";
    if (keeps_changing) {
      EXPECT_GE(rewrites, 2);
      EXPECT_LE(rewrites, 10);
    }
  }
}

// A DNG that keeps its metadata in its own file: a packet another program writes into it between
// the write's read and its embedding is taken up again, not replaced.
TEST(ConcurrentWriter, ADngPacketRewrittenDuringTheWriteIsTakenUpAgain) {
  if (!fs::exists(kDng) || !have_tools()) GTEST_SKIP() << "no DNG sample or exiftool";
  Shoot shoot(kDng, "clip.dng");
  const auto exiftool_sets = [&](const std::string& assignments) {
    run("exiftool -q -q -m -overwrite_original " + assignments + " " + quoted(shoot.file));
  };
  exiftool_sets("-XMP-xmp:Label=Green -XMP-xmp:Rating=2");
  shoot.read_photo();
  ASSERT_EQ(shoot.photo.label, "Green");
  shoot.engine.meanwhile = [&] { exiftool_sets("-XMP-xmp:Label=Red '-XMP-dc:Title=Their title'"); };
  const SaveResult saved = shoot.pick();
  EXPECT_EQ(shoot.refusal(saved), "");
  EXPECT_TRUE(saved.written.contains(shoot.photo.id));
  EXPECT_EQ(saved.embedded, 1u);
  EXPECT_EQ(tag(shoot.file, "XMP-xmp:Label"), "Red");
  EXPECT_EQ(tag(shoot.file, "XMP-dc:Title"), "Their title");
  EXPECT_EQ(tag(shoot.file, "XMP-xmp:Rating"), "2");
  EXPECT_EQ(tag(shoot.file, "XMP-digiKam:PickLabel"), "3");
  EXPECT_FALSE(fs::exists(shoot.sidecar));
}

// A DNG another program rewrites while the save holds it open (in place, or by its own copy and
// rename), once its copy is made or just before its rename: the save does not replace it and does
// not give up either, but reads it again and takes up what that program wrote.
TEST(ConcurrentWriter, ADngRewrittenWhileItsSaveHoldsItIsTakenUpAgain) {
  if (!fs::exists(kDng) || !have_tools()) GTEST_SKIP() << "no DNG sample or exiftool";
  struct Case {
    const char* what;
    const char* overwrite;
    DngSaveStep step;
  };
  const Case cases[] = {
      {"in place, once opened", "-overwrite_original_in_place", DngSaveStep::kOpened},
      {"by rename, once opened", "-overwrite_original", DngSaveStep::kOpened},
      {"in place, once staged", "-overwrite_original_in_place", DngSaveStep::kStaged},
      {"by rename, once staged", "-overwrite_original", DngSaveStep::kStaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Shoot shoot(kDng, "clip.dng");
    run("exiftool -q -q -m -overwrite_original -XMP-xmp:Label=Green -XMP-xmp:Rating=2 " +
        quoted(shoot.file));
    shoot.read_photo();
    int rewrites = 0;
    set_dng_save_hook([&](DngSaveStep at, const fs::path& p) {
      if (at != c.step || rewrites++ > 0) return;
      run(std::string("exiftool -q -q -m ") + c.overwrite +
          " -XMP-xmp:Label=Red '-XMP-dc:Title=Their title' " + quoted(p));
    });
    const SaveResult saved = shoot.pick();
    set_dng_save_hook(nullptr);
    EXPECT_EQ(rewrites, 2);
    EXPECT_EQ(shoot.refusal(saved), "");
    EXPECT_EQ(saved.embedded, 1u);
    EXPECT_EQ(tag(shoot.file, "XMP-xmp:Label"), "Red");
    EXPECT_EQ(tag(shoot.file, "XMP-dc:Title"), "Their title");
    EXPECT_EQ(tag(shoot.file, "XMP-xmp:Rating"), "2");
    EXPECT_EQ(tag(shoot.file, "XMP-digiKam:PickLabel"), "3");
  }
}

// A DNG another program is part way through rewriting in place when the save reads it (exiftool's
// -overwrite_original_in_place writes the new file over the old from its start, and may be held
// up half way on a busy machine): the file then holds the first part of the new version and the
// rest of the old one, with the old length, and its facts and bytes stay so while the program
// waits. The save does not stage it and rename it over the file, which would leave that mix of
// both in place of the DNG once the program writes the rest into the file it had open. The pick
// is not saved, with why; the other program's rewrite ends in the DNG; a pick after it is saved.
TEST(ConcurrentWriter, ADngAnotherProgramIsPartWayThroughRewritingIsNotReplacedUnderIt) {
  if (!fs::exists(kDng) || !have_tools()) GTEST_SKIP() << "no DNG sample or exiftool";
  Shoot shoot(kDng, "clip.dng");
  // The DNG holds a long description; the other program's new version drops it and sets a
  // label, so its packet is shorter and the images after it move towards the start: the mix of
  // both reads the new directories over the old images, all within the file's length.
  const fs::path caption = shoot.dir.path() / "caption.txt";
  std::string words;
  for (int i = 0; i < 2'000; ++i) words += "a long caption of forty bytes, repeated\n";
  write_file(caption, words);
  run("exiftool -q -q -m -overwrite_original '-XMP-dc:Description<=" + caption.string() + "' " +
      quoted(shoot.file));
  const fs::path theirs = shoot.dir.path() / "theirs.dng";
  fs::copy_file(shoot.file, theirs);
  run("exiftool -q -q -m -overwrite_original -XMP-dc:Description= -XMP-xmp:Label=Red " +
      quoted(theirs));
  const std::string next = read_file(theirs);
  const std::string before = read_file(shoot.file);
  ASSERT_LT(next.size(), before.size());
  shoot.read_photo();
  // Its first half is written over the DNG through a descriptor it keeps open.
  const int fd = ::open(shoot.file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::size_t half = std::min(next.size(), before.size()) / 2;
  ASSERT_EQ(::pwrite(fd, next.data(), half, 0), static_cast<ssize_t>(half));
  const SaveResult held = shoot.pick();
  const std::string why = shoot.refusal(held);
  EXPECT_NE(why.find("changed by another program"), std::string::npos) << why;
  EXPECT_TRUE(held.files_written.empty());
  // The rest, then its end.
  ASSERT_EQ(::pwrite(fd, next.data() + half, next.size() - half, static_cast<off_t>(half)),
            static_cast<ssize_t>(next.size() - half));
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(next.size())), 0);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_TRUE(read_file(shoot.file) == next) << "the DNG was replaced under the other program";
  shoot.read_photo();
  const SaveResult saved = shoot.pick();
  EXPECT_EQ(shoot.refusal(saved), "");
  EXPECT_EQ(saved.embedded, 1u);
  EXPECT_EQ(tag(shoot.file, "XMP-xmp:Label"), "Red");
  EXPECT_EQ(tag(shoot.file, "XMP-digiKam:PickLabel"), "3");
}

}  // namespace
}  // namespace pelquora::app::metadata

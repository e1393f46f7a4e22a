/*
 * Checks the opening of a shoot folder from the directory listing to the installed session,
 * directly and through the dispatcher's commands. A scripted reader supplies the photo facts in
 * most tests, so files may hold arbitrary bytes and the number of reads shows which cached rows
 * were reused. An opening raises the folder generation, reads the photos on a few workers, updates
 * a linked collection and then installs the session. A cancelled, superseded or failed scan must
 * leave the earlier session in place. The last test runs the real engine on raw samples.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/library/collections.h"
#include "app/library/folder_scan.h"
#include "app/library/image_requests.h"
#include "app/library/library_commands.h"
#include "app/library/photo_cache.h"
#include "app/library/session.h"
#include "app/photo_id.h"
#include "app/recent_folders.h"
#include "app/setup.h"
#include "app/tests/library/library_fixture.h"
#include "trevanoke/base/json.h"

namespace pelquora::app::library {
namespace {

using testing::LibraryFixture;
using testing::ServiceScripts;
namespace fs = std::filesystem;
using pelquora::app::testing::RecordingSink;

// Photo facts as an engine would give them: a fixed pixel size, and a count of the reads.
struct CountingFacts {
  // Atomic because several scan workers may call the reader at the same time.
  std::atomic<int> reads{0};
  void install(ServiceScripts& scripts) {
    // The reader keeps a pointer to this object, which must therefore live as long as scans can
    // run; the fixture holds it as a member.
    scripts.read_photo_facts = [this](AppState&, const fs::path&, bool raw) {
      ++reads;
      PhotoFacts f;
      f.width = 300;
      f.height = 200;
      f.capture.camera = raw ? "Raw body" : "";
      return f;
    };
  }
};

class FolderScanTest : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    events = std::make_shared<RecordingSink>();
    facts.install(*scripts);
  }
  // Makes a folder with photos named IMG_1000.jpg, IMG_1001.jpg and so on, holding "jpeg0",
  // "jpeg1" and so on. The bytes are no real images, which is enough while the facts are scripted.
  // Returns the folder's path.
  std::string shoot(int photos, const std::string& name = "shoot") {
    std::string f = make_folder(name);
    for (int i = 0; i < photos; ++i)
      write_file(fs::path(f) / ("IMG_" + std::to_string(1000 + i) + ".jpg"),
                 "jpeg" + std::to_string(i));
    return f;
  }
  // Flattens the recorded progress into "label|done/total" lines, in the order of arrival, and
  // checks on the way that no other event was sent.
  std::vector<std::string> labels() {
    std::lock_guard lock(events->mutex);
    std::vector<std::string> out;
    for (auto& [name, payload] : events->events) {
      EXPECT_EQ(name, "job-progress");
      auto v = trevanoke::base::json::parse(payload);
      out.push_back(v->find("label")->as_string() + "|" +
                    std::to_string(v->find("done")->as_unsigned()) + "/" +
                    std::to_string(v->find("total")->as_unsigned()));
    }
    return out;
  }
  std::shared_ptr<RecordingSink> events;
  CountingFacts facts;
};

TEST_F(FolderScanTest, ListsSupportedFilesInByteOrder) {
  std::string f = make_folder("mixed");
  for (const char* n : {"b.jpg", "B.jpg", "IMG_9.jpg", "IMG_10.jpg", "img_0002.cr3", "IMG_0001.CR3",
                        ".IMG_0001.CR3", "notes.txt", "raw.NEF"}) {
    write_file(fs::path(f) / n, "x");
  }
  // A folder with a photo's extension must not be listed, while the link to a photo file must be.
  fs::create_directories(fs::path(f) / "x.jpg");
  fs::create_symlink(fs::path(f) / "b.jpg", fs::path(f) / "link.jpg");
  auto r = open_shoot_folder(events, f, std::nullopt, state);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> names;
  for (auto& p : r->photos) names.push_back(p.filename);
  // Plain byte order: capitals come before small letters, and IMG_10 before IMG_9 because '1' is
  // less than '9'.
  EXPECT_EQ(names, (std::vector<std::string>{"B.jpg", "IMG_0001.CR3", "IMG_10.jpg", "IMG_9.jpg",
                                             "b.jpg", "img_0002.cr3", "link.jpg", "raw.NEF"}));
  const PhotoEntry& raw = r->photos[1];
  EXPECT_TRUE(raw.is_raw);
  EXPECT_EQ(raw.capture.camera, "Raw body");
  // The id is derived from the full path, so it stays the same when the folder is opened again.
  EXPECT_EQ(raw.id, photo_id_for_path(fs::path(f) / "IMG_0001.CR3"));
  EXPECT_EQ(raw.path, (fs::path(f) / "IMG_0001.CR3").string());
  EXPECT_EQ(r->folder, std::optional<std::string>(f));
  EXPECT_EQ(r->recent_folders.front(), f);
  EXPECT_FALSE(r->collection);
  std::set<uint64_t> revs;
  // Revisions differ between the photos and are new on reopening. They are part of the thumbnail
  // key, so a picture cached under an earlier revision is not found for the new entry.
  for (auto& p : r->photos) revs.insert(p.rev);
  EXPECT_EQ(revs.size(), r->photos.size());
  auto again = open_shoot_folder(events, f, std::nullopt, state);
  for (auto& p : again->photos) EXPECT_FALSE(revs.contains(p.rev));
  // The session holds the photos with their index.
  std::lock_guard lock(state->library.session_mutex);
  EXPECT_EQ(find_session_photo(state->library.session, raw.id)->filename, "IMG_0001.CR3");
}

// A save killed in the middle leaves its temporary file beside the photo; opening the folder
// removes such strays once they are old enough that no live writer can own them.
TEST_F(FolderScanTest, OpeningAFolderRemovesOldStrayTemporaryFiles) {
  const fs::path f = make_folder("strays");
  write_file(f / "a.jpg", "x");
  // The first two names have six characters after the dash. The third has more and is kept
  // although it is just as old, so age alone does not condemn a file.
  for (const char* n :
       {"trevanoke-Old001.partial", "trevanoke-New001.partial", "trevanoke-longer-name.partial"}) {
    write_file(f / n, "cut off");
    fs::last_write_time(f / n, fs::file_time_type::clock::now() - std::chrono::minutes(10));
  }
  // Set back to the present after the loop made it ten minutes old: a temporary file this young
  // may still belong to a running save.
  fs::last_write_time(f / "trevanoke-New001.partial", fs::file_time_type::clock::now());
  ASSERT_TRUE(open_shoot_folder(events, f, std::nullopt, state));
  EXPECT_FALSE(fs::exists(f / "trevanoke-Old001.partial"));
  EXPECT_TRUE(fs::exists(f / "trevanoke-New001.partial"));
  EXPECT_TRUE(fs::exists(f / "trevanoke-longer-name.partial"));
}

// Opening a folder starts making its thumbnails at the grid's size, each kept in the cache.
TEST_F(FolderScanTest, AnOpenedFolderHasItsThumbnailsMadeAhead) {
  auto images = std::make_shared<LibraryImages>(true);
  // In place before the folder is opened, because the opening is what starts the thumbnails.
  state->services.images = images;
  std::atomic<int> made{0};
  scripts->render_thumbnail_image = [&](AppState&, const PhotoEntry& p,
                                        uint32_t edge) -> std::expected<JpegBytes, std::string> {
    EXPECT_EQ(edge, ThumbnailsAhead::kGridLongEdge) << p.path;
    ++made;
    return JpegBytes{0xff, 0xd8};
  };
  std::string f = make_folder("ahead");
  for (int i = 0; i < 12; ++i) write_file(fs::path(f) / ("p" + std::to_string(i) + ".jpg"), "x");
  auto r = open_shoot_folder(events, f, std::nullopt, state);
  ASSERT_TRUE(r) << r.error();
  // The opening returns without waiting for the thumbnails. Without this wait the count and the
  // cache would be checked too early.
  images->wait_for_thumbnails_ahead();
  EXPECT_EQ(made, 12);
  // Read after the opening, since the generation is part of the cache key and the opening changes
  // it.
  const uint64_t generation = state->library.folder_generation.load();
  std::lock_guard lock(state->thumbnails.mutex);
  for (const PhotoEntry& p : r->photos) {
    EXPECT_TRUE(state->thumbnails.cache.find(
        ThumbnailKey{p.id, generation, p.rev, ThumbnailsAhead::kGridLongEdge}))
        << p.filename;
  }
}

// Every photo type the engine opens is listed, HEIF, AVIF and JPEG XL among them; the reply
// names the other files and why they were left out, but not sidecars and hidden files.
TEST_F(FolderScanTest, ListsEveryTypeTheEngineOpensAndNamesWhatItSkipped) {
  std::string f = make_folder("types");
  // Twelve files: six photos, four that are named as skipped, and two that are passed over in
  // silence, the sidecar a.xmp and the hidden .hidden.png.
  for (const char* n : {"a.jxl", "b.heic", "c.HEIF", "d.avif", "e.hif", "f.webp", "g.gif", "h.mov",
                        "notes.txt", "README", "a.xmp", ".hidden.png"}) {
    write_file(fs::path(f) / n, "x");
  }
  auto r = open_shoot_folder(events, f, std::nullopt, state);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> names;
  for (auto& p : r->photos) names.push_back(p.filename);
  EXPECT_EQ(names,
            (std::vector<std::string>{"a.jxl", "b.heic", "c.HEIF", "d.avif", "e.hif", "f.webp"}));
  std::vector<std::string> skipped;
  for (const SkippedFile& s : r->skipped_files) skipped.push_back(s.name + ": " + s.reason);
  // The skipped files are in byte order too, so README comes before the names in small letters. A
  // file without an extension has a reason of its own.
  EXPECT_EQ(skipped, (std::vector<std::string>{
                         "README: it has no file type",
                         "g.gif: .gif is not a photo type Pelquora Editor opens",
                         "h.mov: .mov is not a photo type Pelquora Editor opens",
                         "notes.txt: .txt is not a photo type Pelquora Editor opens",
                     }));
}

// Entries under a photo's name that are no photo file are named with the reason, not dropped
// unseen: a pipe (which the scan must not wait on), a link to a device, a folder. A link to a
// photo file is a photo; folders and pipes of other names are not named.
TEST_F(FolderScanTest, NamesWhatLooksLikeAPhotoButIsNoFile) {
  const fs::path f = make_folder("special");
  write_file(f / "a.jpg", "x");
  fs::create_symlink(f / "a.jpg", f / "link.jpg");
  // Neither this folder nor the pipe below has a photo's extension, so neither may appear in the
  // reply.
  fs::create_directories(f / "Exports");
  ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0600), 0);
  const struct {
    const char* name;
    // Makes the entry at the given path. An ASSERT inside ends this function alone, not the test.
    std::function<void(const fs::path&)> make;
    const char* reason;
  } cases[] = {
      {"f.jpg", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "it is not a regular file"},
      {"z.CR2", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "it is not a regular file"},
      {"d.dng", [](const fs::path& p) { fs::create_directories(p / "inner"); }, "it is a folder"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    c.make(f / c.name);
    expected.push_back(std::string(c.name) + ": " + c.reason);
  }
  // The cases stand in the order f, z, d, but the scan reports d.dng, f.jpg, z.CR2.
  std::sort(expected.begin(), expected.end());
  auto r = open_shoot_folder(events, f, std::nullopt, state);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> names;
  for (auto& p : r->photos) names.push_back(p.filename);
  // The link to a.jpg is a photo of its own, unlike the link to a device among the cases.
  EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "link.jpg"}));
  std::vector<std::string> skipped;
  for (const SkippedFile& s : r->skipped_files) skipped.push_back(s.name + ": " + s.reason);
  EXPECT_EQ(skipped, expected);
}

// Every raw extension of the raw layer's list counts as raw in a scan, the older Kodak, Minolta
// and Canon ones included.
TEST_F(FolderScanTest, CountsEveryRawExtensionAsRaw) {
  std::string f = make_folder("raws");
  // The capital extension of b.MRW shows that case does not matter; d.jpg is there as the
  // counterexample.
  for (const char* n : {"a.kdc", "b.MRW", "c.crw", "d.jpg"}) write_file(fs::path(f) / n, "x");
  auto r = open_shoot_folder(events, f, std::nullopt, state);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::pair<std::string, bool>> seen;
  for (auto& p : r->photos) seen.emplace_back(p.filename, p.is_raw);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"a.kdc", true}, {"b.MRW", true}, {"c.crw", true}, {"d.jpg", false}}));
  // The scripted reader sets the camera from its raw argument, so this shows that the reader was
  // told the same kind as the entry got.
  for (auto& p : r->photos) EXPECT_EQ(p.capture.camera, p.is_raw ? "Raw body" : "") << p.filename;
}

// A rendered image under a raw name (a JPEG saved as x.CR2) decodes by its content, but its kind
// follows its name: it is listed as raw.
TEST_F(FolderScanTest, ARenderedImageUnderARawNameIsListedAsRaw) {
  std::string f = make_folder("misnamed");
  write_file(fs::path(f) / "x.CR2", "x");
  scripts->read_photo_facts = [](AppState&, const fs::path&, bool) {
    // The reader reports that the content opened as a rendered image. The listed kind must not
    // follow that report.
    return PhotoFacts{.width = 4, .height = 3, .opened_as_rendered = true};
  };
  auto r = open_shoot_folder(events, f, std::nullopt, state);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->photos.size(), 1u);
  EXPECT_TRUE(r->photos[0].is_raw);
}

TEST_F(FolderScanTest, ProgressEvents) {
  // With 31 photos progress comes at the start, after 15 and 30, and once more for the last one,
  // because 31 is no multiple of 15.
  auto r = open_shoot_folder(events, shoot(31), std::nullopt, state);
  ASSERT_TRUE(r);
  EXPECT_EQ(labels(),
            (std::vector<std::string>{
                "Opening 31 photos\u2026|0/31", "Loading folder (15/31)\u2026|15/31",
                "Loading folder (30/31)\u2026|30/31", "Loading folder (31/31)\u2026|31/31"}));
  // Cleared so that the next labels belong to the empty folder alone.
  events->events.clear();
  auto empty = open_shoot_folder(events, make_folder("empty"), std::nullopt, state);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->photos.empty());
  // The label tells the true count of 0, but the total is sent as 1, so a progress bar has no
  // division by zero.
  EXPECT_EQ(labels(), std::vector<std::string>{"Opening 0 photos\u2026|0/1"});
  // No fewer than one worker, one per photo for a small folder, and four at the most.
  EXPECT_EQ(scan_worker_count(0), 1u);
  EXPECT_EQ(scan_worker_count(3), 3u);
  EXPECT_EQ(scan_worker_count(10000), 4u);
}

TEST_F(FolderScanTest, OfflineFolderChangesNothing) {
  // Kept to show that the folder is checked before the generation is raised: a failed opening must
  // not supersede one still running.
  const uint64_t g = state->library.folder_generation.load();
  auto r = open_shoot_folder(events, dir.path() / "nowhere", std::nullopt, state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Folder is offline or does not exist: " + (dir.path() / "nowhere").string() +
                           ". Reconnect the drive or use Relocate Folder.");
  auto empty = open_shoot_folder(events, "", std::nullopt, state);
  EXPECT_EQ(empty.error(),
            "Folder is offline or does not exist: . Reconnect the drive or use Relocate Folder.");
  EXPECT_EQ(state->library.folder_generation.load(), g);
}

TEST_F(FolderScanTest, CancelAndSupersessionLeaveTheSessionAlone) {
  std::string first = shoot(3, "first");
  ASSERT_TRUE(open_shoot_folder(events, first, std::nullopt, state));
  std::string second = shoot(8, "second");

  // A reader that stops the scan part-way: the user's cancel.
  scripts->read_photo_facts = [this](AppState& st, const fs::path&, bool) {
    // The reader runs on a scan worker, so it takes the mutex that guards the current scan's flag.
    // Eight photos on at most four workers leave work that the cancel can stop.
    std::lock_guard lock(st.jobs.scan_cancel_mutex);
    st.jobs.scan_cancel->cancel();
    return PhotoFacts{.width = 1, .height = 1};
  };
  auto canceled = open_shoot_folder(events, second, std::nullopt, state);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error(), "Folder scan canceled.");

  // A newer opening raises the generation while this one reads.
  scripts->read_photo_facts = [](AppState& st, const fs::path&, bool) {
    // The scan compares the generation it began with against the current one. Raising it during a
    // read has the effect of another opening having started.
    st.library.folder_generation.fetch_add(1);
    return PhotoFacts{.width = 1, .height = 1};
  };
  auto superseded = open_shoot_folder(events, second, std::nullopt, state);
  ASSERT_FALSE(superseded);
  EXPECT_EQ(superseded.error(), "Folder switch superseded.");

  // A worker fault ends the scan with its cause.
  scripts->read_photo_facts = [](AppState&, const fs::path&, bool) -> PhotoFacts {
    // An exception on a worker must come back as the opening's error; one that left the thread
    // would end the program.
    throw std::runtime_error("decoder exploded");
  };
  auto failed = open_shoot_folder(events, second, std::nullopt, state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Folder scan failed: decoder exploded");

  std::lock_guard lock(state->library.session_mutex);
  // Three openings of the second folder failed in three ways, and the session still shows the
  // first folder with its 3 photos.
  EXPECT_EQ(state->library.session.folder, std::optional<std::string>(first));
  EXPECT_EQ(state->library.session.photos.size(), 3u);
}

TEST_F(FolderScanTest, SecondOpeningCancelsTheRunningScan) {
  std::string slow = shoot(6, "slow");
  std::string fast = shoot(2, "fast");
  std::mutex m;
  std::condition_variable cv;
  bool slow_started = false, release = false;
  scripts->read_photo_facts = [&](AppState&, const fs::path& p, bool) {
    // Only the slow folder's readers wait. The fast folder uses the same reader and must pass
    // straight through.
    if (p.parent_path() == fs::path(slow)) {
      std::unique_lock lock(m);
      slow_started = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return PhotoFacts{.width = 1, .height = 1};
  };
  auto first = std::async(std::launch::async,
                          [&] { return open_shoot_folder(events, slow, std::nullopt, state); });
  {
    // Waits until a read of the slow folder has begun; otherwise the second opening could come
    // first and there would be no running scan to cancel.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return slow_started; });
  }
  auto second = std::async(std::launch::async,
                           [&] { return open_shoot_folder(events, fast, std::nullopt, state); });
  // Collected before the slow readers are released, so the newer opening must finish without
  // waiting for the cancelled one. Were it to wait, the test would hang here.
  auto r2 = second.get();
  {
    std::lock_guard lock(m);
    release = true;
  }
  // Several workers may be waiting in the slow folder, so one wake-up would not do.
  cv.notify_all();
  auto r1 = first.get();
  ASSERT_TRUE(r2) << r2.error();
  ASSERT_FALSE(r1);
  // The older scan learns of its end through its cancel flag, so it reports a cancel and not a
  // superseded switch.
  EXPECT_EQ(r1.error(), "Folder scan canceled.");
  std::lock_guard lock(state->library.session_mutex);
  EXPECT_EQ(state->library.session.folder, std::optional<std::string>(fast));
}

TEST_F(FolderScanTest, LinkedCollectionReusesUnchangedRowsOnly) {
  std::string f = shoot(3);
  auto c = create_collection_row(*lib, CreateCollectionInput{.name = "C", .folder_path = f});
  ASSERT_TRUE(c);
  auto r = open_shoot_folder(events, f, c->id, state);
  ASSERT_TRUE(r) << r.error();
  // The cache is empty on the first opening, so the three photos are read.
  EXPECT_EQ(facts.reads, 3);
  ASSERT_TRUE(r->collection);
  EXPECT_EQ(r->collection->photo_count, 3u);
  EXPECT_EQ(r->collection->cover_rev, 1u);  // the placeholder cover
  EXPECT_EQ(read_cached_photos(*lib, c->id).size(), 3u);

  // Give every photo a verdict in the cache, then change one file's bytes (same name).
  std::vector<PhotoEntry> photos = r->photos;
  // The verdicts are set on a local copy; the save below is what carries them into the cached
  // rows.
  for (auto& p : photos) p.cull = CullResult{.status = CullStatus::kKeep, .reason = "sharp"};
  ASSERT_TRUE(save_cull_results(*lib, c->id, photos,
                                CullSummary{.analyzed = 3, .keep = 3, .engine_used = "e"}));
  // The new text is longer than the old "jpeg1", so the size alone shows that the cached row no
  // longer fits.
  write_file(fs::path(f) / "IMG_1001.jpg", "a different and longer file");

  auto again = open_shoot_folder(events, f, c->id, state);
  ASSERT_TRUE(again);
  EXPECT_EQ(facts.reads, 4);  // only the changed file was read afresh
  ASSERT_EQ(again->photos.size(), 3u);
  EXPECT_TRUE(again->photos[0].cull);
  EXPECT_FALSE(again->photos[1].cull);  // another file under the same name: no inherited verdict
  EXPECT_TRUE(again->photos[2].cull);
  EXPECT_EQ(again->photos[0].width, 300u);
  ASSERT_TRUE(again->last_cull_summary);
  // The stored summary still speaks of 3 analyzed photos, although one verdict is gone: it
  // describes the run, not the present photos.
  EXPECT_EQ(again->last_cull_summary->analyzed, 3u);
  EXPECT_EQ(again->collection->status, "culled");

  // An empty folder clears the cached rows and the counts.
  for (auto& e : fs::directory_iterator(f)) fs::remove(e.path());
  auto empty = open_shoot_folder(events, f, c->id, state);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(read_cached_photos(*lib, c->id).empty());
  EXPECT_EQ(empty->collection->photo_count, 0u);
}

// Gives the file the last-write time `was` holds, to the nanosecond.
void give_time_back(const fs::path& file, const struct stat& was) {
  // utimensat takes the access time first and then the modified time. The change time cannot be
  // given; the system sets it to the present, and that difference is what the test needs.
  const timespec times[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// A file rewritten in place to its old length and given its old modified time back (only its
// change time tells, as after a script's write and `touch -d`) is read afresh, and so is a row
// kept by an earlier build, which recorded no change time (once). A verdict stays while the
// photo read afresh has the size, time, pixel size and capture time it was judged with, as in a
// copy of the folder that kept the files' times, relocated to: the pictures judged.
TEST_F(FolderScanTest, AFileRewrittenToItsOldLengthAndTimeIsReadAfresh) {
  std::string f = shoot(3);
  auto c = create_collection_row(*lib, CreateCollectionInput{.name = "C", .folder_path = f});
  ASSERT_TRUE(c);
  auto r = open_shoot_folder(events, f, c->id, state);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(facts.reads, 3);
  std::vector<PhotoEntry> photos = r->photos;
  for (auto& p : photos) p.cull = CullResult{.status = CullStatus::kKeep, .reason = "sharp"};
  ASSERT_TRUE(save_cull_results(*lib, c->id, photos,
                                CullSummary{.analyzed = 3, .keep = 3, .engine_used = "e"}));

  const fs::path rewritten = fs::path(f) / "IMG_1001.jpg";
  struct stat was {};
  ASSERT_EQ(::stat(rewritten.c_str(), &was), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a tick of the change time
  // Five bytes like the old "jpeg1", so the size does not give the rewrite away.
  write_file(rewritten, "JPEG1");
  give_time_back(rewritten, was);
  struct stat now {};
  ASSERT_EQ(::stat(rewritten.c_str(), &now), 0);
  ASSERT_EQ(now.st_size, was.st_size);
  // The same inode proves that the file was written in place. With size and modified time equal as
  // well, the change time is the one sign left.
  ASSERT_EQ(now.st_ino, was.st_ino);
  auto again = open_shoot_folder(events, f, c->id, state);
  ASSERT_TRUE(again) << again.error();
  // Three reads from the first opening and one for the rewritten file.
  EXPECT_EQ(facts.reads, 4);
  ASSERT_EQ(again->photos.size(), 3u);
  // The rewritten photo keeps its verdict too: its size, modified time, pixel size and capture
  // time are those it was judged with.
  for (const PhotoEntry& p : again->photos) EXPECT_TRUE(p.cull) << p.filename;

  // Rows without a change time: each read afresh by the next opening, and kept from then on.
  raw_sql("UPDATE collection_photos SET ctime_ns = NULL");
  ASSERT_TRUE(open_shoot_folder(events, f, c->id, state));
  // The 4 reads so far and 3 more, one for each row without a change time. The next opening adds
  // none, as the rows now hold one.
  EXPECT_EQ(facts.reads, 7);
  ASSERT_TRUE(open_shoot_folder(events, f, c->id, state));
  EXPECT_EQ(facts.reads, 7);

  // The shoot copied to another drive with its files' times, and the collection pointed there.
  const std::string moved = make_folder("moved");
  for (const auto& entry : fs::directory_iterator(f)) {
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    fs::copy_file(entry.path(), fs::path(moved) / entry.path().filename());
    // Done after the copy, because writing the new file sets its modified time to the present.
    give_time_back(fs::path(moved) / entry.path().filename(), st);
  }
  ASSERT_TRUE(relocate_collection_row(*lib, c->id, moved));
  auto relocated = open_shoot_folder(events, moved, c->id, state);
  ASSERT_TRUE(relocated) << relocated.error();
  // The copies have change times of their own, so the 3 photos are read again, 7 + 3. The verdicts
  // stay, since what they were judged with is unchanged.
  EXPECT_EQ(facts.reads, 10);
  ASSERT_EQ(relocated->photos.size(), 3u);
  for (const PhotoEntry& p : relocated->photos) EXPECT_TRUE(p.cull) << p.filename;
}

// The note of a photo's start reaches the page with the photo, and a linked collection's cached
// row keeps it for the next opening, which reads no facts again.
TEST_F(FolderScanTest, ThePhotosStartNoteIsListedAndCached) {
  constexpr const char* kNote = "White balance: Auto (the file records no as-shot white balance)";
  // This replaces the fixture's reader, so it has to raise the read count itself.
  scripts->read_photo_facts = [this, kNote](AppState&, const fs::path& path, bool) {
    ++facts.reads;
    PhotoFacts f;
    f.width = 300;
    f.height = 200;
    if (path.extension() == ".CRW") f.start_note = kNote;
    return f;
  };
  const std::string f = make_folder("shoot");
  write_file(fs::path(f) / "IMG_1.CRW", "raw bytes");
  write_file(fs::path(f) / "IMG_2.jpg", "jpeg bytes");
  auto c = create_collection_row(*lib, CreateCollectionInput{.name = "C", .folder_path = f});
  ASSERT_TRUE(c);
  Dispatcher d([this] { return state; }, events);
  register_library_commands(d);
  // Runs a command and returns the start note of each photo in the reply. A missing key, a null
  // and a text give different strings, so the comparison also shows that the key is sent when
  // there is no note.
  const auto notes = [&](const std::string& command, const std::string& args) {
    auto reply = d.run(command, args);
    EXPECT_TRUE(reply) << reply.error();
    std::vector<std::string> out;
    if (!reply) return out;
    auto doc = trevanoke::base::json::parse(**reply);
    for (const auto& p : doc->find("photos")->as_array()) {
      const auto* note = p.find("startNote");
      out.push_back(note == nullptr ? "(no key)" : note->is_null() ? "null" : note->as_string());
    }
    return out;
  };
  // IMG_1.CRW sorts before IMG_2.jpg, so the note comes first and the null second.
  const std::vector<std::string> want = {kNote, "null"};
  EXPECT_EQ(notes("open_collection", "{\"id\":\"" + c->id + "\"}"), want);
  EXPECT_EQ(facts.reads, 2);
  EXPECT_EQ(notes("open_collection", "{\"id\":\"" + c->id + "\"}"), want);
  // Still 2 reads: on this second opening the note can have come from the cached row alone.
  EXPECT_EQ(facts.reads, 2);
}

TEST_F(FolderScanTest, ZeroSizedFilesAndRowsWithoutPixelSizeAreReadAgain) {
  std::string f = make_folder("zero");
  // An empty file is read again on each opening, even though nothing about it has changed.
  write_file(fs::path(f) / "a.jpg", "");
  write_file(fs::path(f) / "b.jpg", "bytes");
  auto c = create_collection_row(*lib, CreateCollectionInput{.name = "Z", .folder_path = f});
  ASSERT_TRUE(open_shoot_folder(events, f, c->id, state));
  // A row without a width tells nothing useful about the picture, so it must not be reused
  // although the file matches it.
  raw_sql("UPDATE collection_photos SET width = 0 WHERE filename = 'b.jpg'");
  // Counts the second opening alone: one read for the empty a.jpg and one for b.jpg with its lost
  // width.
  facts.reads = 0;
  ASSERT_TRUE(open_shoot_folder(events, f, c->id, state));
  EXPECT_EQ(facts.reads, 2);
}

TEST_F(FolderScanTest, DeletedCollectionUnlinksTheSession) {
  std::string f = shoot(1);
  auto c = create_collection_row(*lib, CreateCollectionInput{.name = "C", .folder_path = f});
  // The reader runs after the opening has found the collection and before it stores the results,
  // so the row disappears in between.
  scripts->read_photo_facts = [&](AppState&, const fs::path&, bool) {
    (void)delete_collection_row(*lib, c->id);
    return PhotoFacts{.width = 1, .height = 1};
  };
  auto r = open_shoot_folder(events, f, c->id, state);
  ASSERT_TRUE(r) << r.error();
  // The photos are still good, so the opening succeeds. It drops the link, as the session would
  // otherwise name a collection that does not exist.
  EXPECT_FALSE(r->collection);
  std::lock_guard lock(state->library.session_mutex);
  EXPECT_FALSE(state->library.session.collection_id);
}

TEST_F(FolderScanTest, ProfileOfTheOpenedCollectionBecomesActive) {
  std::string f = shoot(1);
  std::vector<std::string> activated;
  scripts->activate_profile = [&](AppState&, const std::string& id) { activated.push_back(id); };
  auto c = create_collection_row(
      *lib, CreateCollectionInput{.name = "C", .folder_path = f, .profile_id = "warm"});
  ASSERT_TRUE(open_shoot_folder(events, f, c->id, state));
  // One opening activates the profile once.
  EXPECT_EQ(activated, std::vector<std::string>{"warm"});
}

TEST(SessionTest, InstallKeepsRecentFoldersUniqueAndBounded) {
  ShootSession s;
  // Folders /f0 to /f20 are 21, one more than the list keeps, so the oldest, /f0, falls out and
  // /f1 ends the list.
  for (int i = 0; i < 21; ++i)
    install_scanned_folder(s, "/f" + std::to_string(i), {}, std::nullopt);
  EXPECT_EQ(s.recent_folders.size(), 20u);
  EXPECT_EQ(s.recent_folders.front(), "/f20");
  EXPECT_EQ(s.recent_folders.back(), "/f1");
  // /f5 is already in the list: it moves to the front and the length stays at 20.
  install_scanned_folder(s, "/f5", {}, std::string("id"));
  EXPECT_EQ(s.recent_folders.front(), "/f5");
  EXPECT_EQ(s.recent_folders.size(), 20u);
  // One folder, one entry, however it was spelled.
  install_scanned_folder(s, "/f5/", {}, std::nullopt);
  install_scanned_folder(s, "/f5//.", {}, std::nullopt);
  EXPECT_EQ(s.recent_folders.front(), "/f5");
  EXPECT_EQ(std::count(s.recent_folders.begin(), s.recent_folders.end(), "/f5"), 1);
  EXPECT_EQ(s.recent_folders.size(), 20u);
}

TEST(SessionTest, VisionFiguresCompleteAStoredSummary) {
  PhotoEntry a, b, c;
  a.cull = CullResult{.vlm_quality_score = 0.0f};
  b.cull = CullResult{.vlm_quality_score = 1.0f};
  c.cull = CullResult{};
  CullSummary s{.local_vlm_active = true};
  auto r = refresh_cull_summary_vision_stats(s, {a, b, c});
  // The third photo has a result but no vision score, so it does not count as reviewed.
  EXPECT_EQ(r->vlm_reviewed, 2u);
  // The stored scores 0.0 and 1.0 have a mean of 0.5, while the summary gives 5.5, which is 1 + 9
  // × 0.5: a scale from 1 to 10.
  EXPECT_EQ(r->vlm_avg_score, std::optional<float>(5.5f));
  s.local_vlm_active = false;
  // When the summary's run did not use the local vision model, it comes back unchanged although
  // the photos carry scores.
  EXPECT_EQ(refresh_cull_summary_vision_stats(s, {a, b}), std::optional<CullSummary>(s));
  EXPECT_FALSE(refresh_cull_summary_vision_stats(std::nullopt, {a}));
}

TEST_F(FolderScanTest, OpenCommandsThroughTheDispatcher) {
  Dispatcher d([this] { return state; }, events);
  register_library_commands(d);
  std::string f = shoot(2);
  auto blank = d.run("get_session", "{}");
  ASSERT_TRUE(blank) << blank.error();
  // Before a folder is opened the keys are present with null or an empty list, so the page need
  // not test for missing ones.
  EXPECT_EQ(**blank,
            "{\"folder\":null,\"photos\":[],\"recentFolders\":[],\"collection\":null,"
            "\"lastCullSummary\":null,\"folderRunHistory\":null,\"skippedFiles\":[]}");

  json::Writer w;
  w.begin_object();
  w.key("path");
  // The command trims the spaces and the line break around the path. The writer escapes the break,
  // which could not stand raw inside a JSON string.
  w.string("  " + f + "\n");
  w.end_object();
  auto opened = d.run("open_folder", w.text());
  ASSERT_TRUE(opened) << opened.error();
  auto doc = trevanoke::base::json::parse(**opened);
  EXPECT_EQ(doc->find("folder")->as_string(), f);
  EXPECT_EQ(doc->find("photos")->as_array().size(), 2u);

  auto unknown = d.run("open_collection", "{\"id\":\"nope\"}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Collection not found.");

  json::Writer c;
  c.begin_object();
  c.key("input");
  c.begin_object();
  // An empty name is accepted; the reply below shows the folder's own name, "shoot", in its place.
  c.field_string("name", "");
  c.field_string("folderPath", f);
  c.end_object();
  c.end_object();
  auto created = d.run("create_collection", c.text());
  ASSERT_TRUE(created) << created.error();
  auto cdoc = trevanoke::base::json::parse(**created);
  const auto& coll = *cdoc->find("collection");
  EXPECT_EQ(coll.find("name")->as_string(), "shoot");
  // The reply to the creation already holds the count of the folder's photos, not the 0 of a new
  // row.
  EXPECT_EQ(coll.find("photoCount")->as_unsigned(), 2u);
  const std::string id = coll.find("id")->as_string();
  auto reopened = d.run("open_collection", "{\"id\":\"" + id + "\"}");
  ASSERT_TRUE(reopened) << reopened.error();
  auto session = trevanoke::base::json::parse(**d.run("get_session", "{}"));
  EXPECT_EQ(session->find("collection")->find("id")->as_string(), id);

  // The row still has the old path, so the opening must fail with that path in its message rather
  // than show an empty folder.
  fs::rename(f, f + "-moved");
  auto offline = d.run("open_collection", "{\"id\":\"" + id + "\"}");
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(), "Folder is offline or does not exist: " + f +
                                 ". Reconnect the drive or use Relocate Folder.");
}

// Turns text into a JSON string with its quotes. Escaping matters here because the paths passed in
// may hold a NUL character.
std::string quoted(const std::string& text) {
  std::string out;
  trevanoke::base::json::append_quoted(out, text);
  return out;
}
std::string path_args(const std::string& key, const std::string& path) {
  return "{" + quoted(key) + ":" + quoted(path) + "}";
}

// Reads a file as raw bytes. A file that cannot be opened gives an empty string, which the
// scripted renderer further down takes as "no file".
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(FolderScanTest, NamesThatAreNotUtf8KeepTheirBytesForFilesCacheAndImages) {
  const fs::path folder = make_folder("bytes");
  const fs::path e9 = folder / "caf\xe9.jpg";  // Latin-1 names from an old camera or card
  const fs::path e8 = folder / "caf\xe8.jpg";
  if (!testing::write_jpeg_with_cjpeg(e9, 40) || !testing::write_jpeg_with_cjpeg(e8, 200)) {
    GTEST_SKIP() << "cjpeg is not installed";
  }
  // The two pictures must differ, or the body checks at the end could not tell one file from the
  // other.
  ASSERT_NE(read_bytes(e9), read_bytes(e8));
  const std::string id =
      create_collection_row(*lib, CreateCollectionInput{.folder_path = folder.string()})->id;
  auto opened = open_shoot_folder(events, folder, id, state);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ(opened->photos.size(), 2u);
  const PhotoEntry& first = opened->photos[0];  // byte order: 0xE8 before 0xE9
  const PhotoEntry& second = opened->photos[1];
  // The path keeps the raw byte from the disk, since a replaced character would name a file that
  // does not exist.
  EXPECT_EQ(first.path, e8.native());
  EXPECT_EQ(second.path, e9.native());
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.id, photo_id_for_path(e8));
  // A name that is not valid UTF-8 is shown as "photo". Both files get it, so the id and the path
  // tell them apart.
  EXPECT_EQ(first.filename, "photo");

  // The reply is valid JSON text: the page sees U+FFFD, never the raw byte.
  auto reply = trevanoke::base::json::parse(to_json(*opened));
  // The parser would refuse text with the raw byte in it. One bad byte becomes one U+FFFD, written
  // here as its three UTF-8 bytes.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->find("photos")->as_array()[0].find("path")->as_string(),
            folder.string() + "/caf\xEF\xBF\xBD.jpg");

  // Two cached rows, each under its own name bytes, both reused by the next opening.
  auto cached = read_cached_photos(*lib, id);
  ASSERT_EQ(cached.size(), 2u);
  EXPECT_TRUE(cached.contains("caf\xe9.jpg"));
  EXPECT_TRUE(cached.contains("caf\xe8.jpg"));
  const int reads = facts.reads;
  ASSERT_TRUE(open_shoot_folder(events, folder, id, state));
  // No further read: both rows were found again under their raw names.
  EXPECT_EQ(facts.reads, reads);

  // A thumbnail request names the photo by id and reaches the real file.
  scripts->render_thumbnail_image = [](AppState&, const PhotoEntry& p,
                                       uint32_t) -> std::expected<JpegBytes, std::string> {
    std::string bytes = read_bytes(p.path);
    if (bytes.empty()) return std::unexpected("no file at " + p.path);
    return JpegBytes(bytes.begin(), bytes.end());
  };
  ImageRenderQueues queues;
  for (const auto& [photo_id, file] : {std::pair{first.id, e8}, std::pair{second.id, e9}}) {
    ImageRequest request;
    request.method = "GET";
    request.path = "thumb/" + photo_id;
    // The answer may come from another thread. The wait on the future keeps `done`, which the
    // callback refers to, alive until it has been used.
    std::promise<ImageResponse> done;
    auto answer = done.get_future();
    handle_image_request(
        state, request, [&](ImageResponse r) { done.set_value(std::move(r)); }, queues);
    ImageResponse r = answer.get();
    EXPECT_EQ(r.status, 200) << r.body;
    // The body is that of the photo's own file. Had the two names been merged on the way, one of
    // the two rounds would fail here.
    EXPECT_EQ(r.body, read_bytes(file));
  }
  std::lock_guard lock(state->thumbnails.mutex);
  EXPECT_EQ(state->thumbnails.cache.size(), 2u);  // two cache keys
}

TEST_F(FolderScanTest, EveryFolderCommandRefusesRelativeAndNulPaths) {
  Dispatcher d([this] { return state; }, events);
  register_all_commands(d);
  const std::string f = shoot(1);
  // Opened first, so there is a session, a recent folder and a generation that a wrongly accepted
  // path would change.
  ASSERT_TRUE(d.run("open_folder", path_args("path", f)));
  const std::string id = create_collection_row(*lib, CreateCollectionInput{.folder_path = f})->id;
  const uint64_t generation = state->library.folder_generation.load();
  const std::string before = **d.run("get_session", "{}");

  // "shoot" exists relative to the temporary folder; from there it would even open.
  const std::string nul_path = f + std::string(1, '\0') + "/elsewhere";
  for (const std::string& bad :
       {std::string("."), std::string("shoot"), std::string("shoot/../shoot"), nul_path}) {
    // The NUL path begins with an absolute folder, so it has to be refused for the character and
    // not for being relative.
    const std::string why =
        bad.find('\0') != std::string::npos ? "NUL character" : "must be absolute";
    auto expect_refused = [&](const std::string& command, const std::string& args) {
      auto r = d.run(command, args);
      // Ends this helper alone, so the remaining commands are still tried with the same path.
      ASSERT_FALSE(r) << command << " " << bad;
      EXPECT_NE(r.error().find(why), std::string::npos) << command << ": " << r.error();
    };
    expect_refused("open_folder", path_args("path", bad));
    expect_refused("find_collection_by_folder", path_args("path", bad));
    expect_refused("reveal_folder", path_args("path", bad));
    expect_refused("remove_recent_folder", path_args("path", bad));
    expect_refused("relocate_collection",
                   "{\"id\":\"" + id + "\",\"newFolderPath\":" + quoted(bad) + "}");
    json::Writer c;
    c.begin_object();
    c.key("input");
    c.begin_object();
    c.field_string("name", "");
    c.field_string("folderPath", bad);
    c.end_object();
    c.end_object();
    expect_refused("create_collection", c.text());
  }
  // After 24 refusals, six commands with four paths, the generation, the session and the one
  // collection row are as before.
  EXPECT_EQ(state->library.folder_generation.load(), generation);
  EXPECT_EQ(**d.run("get_session", "{}"), before);
  EXPECT_EQ(list_collection_rows(*lib)->size(), 1u);
  EXPECT_EQ(list_collection_rows(*lib)->front().folder_path, f);
}

TEST_F(FolderScanTest, OneFolderSpelledTwoWaysIsOneRecentEntry) {
  Dispatcher d([this] { return state; }, events);
  register_all_commands(d);
  const std::string f = shoot(1);
  const std::string other = shoot(1, "other");
  // The folder is opened four times as f, other, f and f again, so f ends up in front with `other`
  // behind it.
  for (const std::string& spelled : {f + "/", other, f + "/../shoot/", f + "//./"}) {
    auto r = d.run("open_folder", path_args("path", spelled));
    ASSERT_TRUE(r) << spelled << ": " << r.error();
    EXPECT_EQ(trevanoke::base::json::parse(**r)->find("folder")->as_string(),
              spelled.starts_with(other) ? other : f);
  }
  {
    std::lock_guard lock(state->library.session_mutex);
    EXPECT_EQ(state->library.session.recent_folders, (std::vector<std::string>{f, other}));
  }
  // The list on disk agrees with the session, so a restart shows the same two entries.
  EXPECT_EQ(load_recent_folders(state->data_dir), (std::vector<std::string>{f, other}));
  // One collection for the folder, however it was spelled; removing by another spelling works.
  auto a = create_collection_row(*lib, CreateCollectionInput{.folder_path = f + "/../shoot"});
  auto b = create_collection_row(*lib, CreateCollectionInput{.folder_path = f + "/"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, b->id);
  EXPECT_EQ(a->folder_path, f);
  // Yet another spelling removes the entry, and the reply is the remaining list.
  auto left = d.run("remove_recent_folder", path_args("path", f + "/./"));
  ASSERT_TRUE(left);
  EXPECT_EQ(**left, "[" + quoted(other) + "]");
}

// Through the commands and the real engine: the Canon EOS D30's CRW records no as-shot white
// balance, so it starts from the engine's Auto white balance, measured on its tungsten-lit scene
// (its as-shot temperature and its slider, as its picture), and says so; the EOS 30D's CR2
// starts from its own as-shot record and says nothing.
TEST(FolderScanEngineTest, ARawWithoutAnAsShotWhiteBalanceSaysWhatItStartsFrom) {
  const fs::path crw = "../shared/rawsamples/Canon_EOS-D30.CRW";
  const fs::path cr2 = "/usr/share/doc/rawtran/IMG_5952.CR2";
  if (!fs::exists(crw) || !fs::exists(cr2)) GTEST_SKIP() << "no shared raw samples or rawtran-doc";
  app::testing::TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  fs::copy_file(crw, shoot / crw.filename());
  fs::copy_file(cr2, shoot / cr2.filename());
  // The real service factory takes the place of the scripts, so the notes and temperatures below
  // come from decoding the two files.
  auto state = setup_application(SetupOptions{
      {dir.path() / "data", dir.path() / "cache"}, nullptr, {}, make_service_factory()});
  ASSERT_TRUE(state) << state.error();
  Dispatcher d([s = *state] { return s; }, nullptr);
  register_all_commands(d);
  auto opened = d.run("open_folder", path_args("path", shoot.native()));
  ASSERT_TRUE(opened) << opened.error();
  auto doc = trevanoke::base::json::parse(**opened);
  std::map<std::string, std::string> notes;
  std::map<std::string, std::pair<double, double>> kelvins;  // as shot, and the slider
  for (const auto& p : doc->find("photos")->as_array()) {
    const auto* note = p.find("startNote");
    // The key has to be there even for a photo without a note, where its value is null.
    ASSERT_NE(note, nullptr);
    const std::string name = p.find("filename")->as_string();
    notes[name] = note->is_null() ? "null" : note->as_string();
    const auto* edits = p.find("edits");
    ASSERT_NE(edits, nullptr);
    kelvins[name] = {edits->find("asShotTemperature")->as_double(),
                     edits->find("temperature")->as_double()};
  }
  EXPECT_EQ(notes["Canon_EOS-D30.CRW"],
            "White balance: Auto (the file records no as-shot white balance)");
  // Tungsten light is warm and lies well below daylight in kelvin. The value is measured from the
  // picture, so a bound is checked and not an exact figure.
  EXPECT_LT(kelvins["Canon_EOS-D30.CRW"].first, 4000.0);
  // The slider starts at the measured temperature, so the photo opens with no shift away from it.
  EXPECT_EQ(kelvins["Canon_EOS-D30.CRW"].second, kelvins["Canon_EOS-D30.CRW"].first);
  EXPECT_EQ(notes["IMG_5952.CR2"], "null");
  EXPECT_GT(kelvins["IMG_5952.CR2"].first, 5000.0);
}

}  // namespace
}  // namespace pelquora::app::library

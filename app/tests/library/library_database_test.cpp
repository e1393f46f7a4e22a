#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/library/collections.h"
#include "app/library/library_commands.h"
#include "app/library/library_database.h"
#include "app/library/photo_cache.h"
#include "app/library/sqlite.h"
#include "app/tests/library/library_fixture.h"
#include "trevanoke/base/digest.h"
#include "trevanoke/base/json.h"

namespace pelquora::app::library {
namespace {

using testing::LibraryFixture;
namespace fs = std::filesystem;

class LibraryDatabaseTest : public LibraryFixture {
 protected:
  // A library of `count` collections.
  void fill_with_collections(Library& library, int count) {
    for (int i = 0; i < count; ++i) {
      const std::string folder = make_folder("shoot-" + std::to_string(i));
      auto created =
          create_collection_row(library, CreateCollectionInput{.name = "Shoot " + std::to_string(i),
                                                               .folder_path = folder,
                                                               .notes = std::string(200, 'n')});
      ASSERT_TRUE(created) << created.error();
    }
  }
};

// The journal mode of the file, as another program opening it finds it.
std::string journal_mode_of(const fs::path& file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  std::string mode;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return mode;
}

// The companions of the library file that hold changes beside it.
std::vector<std::string> journals_beside(const fs::path& data) {
  std::vector<std::string> out;
  for (const char* suffix : {"-wal", "-journal"}) {
    const fs::path journal = data / (std::string("library.sqlite") + suffix);
    std::error_code ec;
    if (fs::exists(journal) && fs::file_size(journal, ec) > 0) out.push_back(journal.string());
  }
  return out;
}

TEST_F(LibraryDatabaseTest, CreatesSchemaAndReopensWithRowsKept) {
  EXPECT_TRUE(fs::is_regular_file(state->data_dir / "library.sqlite"));
  const std::string folder = make_folder("shoot");
  auto created =
      create_collection_row(*lib, CreateCollectionInput{.name = "Shoot", .folder_path = folder});
  ASSERT_TRUE(created) << created.error();
  lib.reset();
  state->services.library.reset();
  auto reopened = open_library_database(state->data_dir);
  ASSERT_TRUE(reopened) << reopened.error();
  auto list = list_collection_rows(**reopened);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "Shoot");
  // Each change is in the file itself as soon as it is made: no journal holds it beside the
  // file, while the library is open or after.
  EXPECT_EQ(journals_beside(state->data_dir), std::vector<std::string>{});
  EXPECT_EQ(journal_mode_of(state->data_dir / "library.sqlite"), "delete");
}

// A library an earlier run kept in write-ahead-log mode, with a change still in its log (the file
// and its log copied while that run had it open): the opening folds the log into the file, which
// then holds the change alone, and no log is left beside it.
TEST_F(LibraryDatabaseTest, AnEarlierRunsLogIsFoldedIntoTheFile) {
  const std::string folder = make_folder("shoot");
  auto created =
      create_collection_row(*lib, CreateCollectionInput{.name = "Shoot", .folder_path = folder});
  ASSERT_TRUE(created) << created.error();
  lib.reset();
  state->services.library.reset();
  const fs::path old_data = dir.path() / "earlier";
  fs::create_directories(old_data);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((state->data_dir / "library.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                         "UPDATE collections SET notes = 'kept in the log';",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const char* name : {"library.sqlite", "library.sqlite-wal"})
    fs::copy_file(state->data_dir / name, old_data / name);
  sqlite3_close(db);
  ASSERT_GT(fs::file_size(old_data / "library.sqlite-wal"), 0u);

  auto opened = open_library_database(old_data);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE((*opened)->startup_notices().empty());
  EXPECT_EQ(journals_beside(old_data), std::vector<std::string>{});
  opened->reset();
  // The file alone holds the change.
  const fs::path alone = dir.path() / "alone";
  fs::create_directories(alone);
  fs::copy_file(old_data / "library.sqlite", alone / "library.sqlite");
  auto copy = open_library_database(alone);
  ASSERT_TRUE(copy) << copy.error();
  auto list = list_collection_rows(**copy);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].notes, "kept in the log");
}

// A library file with no tables (what a copy of a write-ahead-logged library without its log
// was: the 4,096-byte header), where "recent.json" names folders, is said to have lost its
// collections, and a new library takes up the recent folders. A first start (no file) and a
// file with no tables and no recent folders have nothing to say.
TEST_F(LibraryDatabaseTest, AnEmptyLibraryFileWhereRecentFoldersNameCollectionsIsSaid) {
  const std::string shoot = make_folder("recent shoot");
  const std::string gone = (dir.path() / "gone").string();
  struct Case {
    const char* what;
    bool file;
    std::string recent;
    std::string notice;
  };
  const std::string said_start = "The library file ";
  const std::string said_end =
      " held no collections, though your recent folders show it had some, so a new library was "
      "started with your recent folder as its collection. The names, notes and tags of the "
      "earlier collections are not in it";
  for (const Case& c : {
           Case{"a header alone", true, "[\"" + shoot + "\", \"" + gone + "\"]", said_end},
           Case{"no file", false, "[\"" + shoot + "\"]", ""},
           Case{"no recent folders", true, "[]", ""},
       }) {
    SCOPED_TRACE(c.what);
    const fs::path data = dir.path() / c.what;
    fs::create_directories(data);
    write_file(data / "recent.json", c.recent);
    if (c.file) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((data / "library.sqlite").c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(db);
      ASSERT_EQ(fs::file_size(data / "library.sqlite"), 4096u);
    }
    auto opened = open_library_database(data);
    ASSERT_TRUE(opened) << opened.error();
    const auto notices = (*opened)->startup_notices();
    if (c.notice.empty()) {
      EXPECT_EQ(notices, std::vector<std::string>{});
    } else {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0], said_start + (data / "library.sqlite").string() + c.notice);
    }
    EXPECT_EQ(list_collection_rows(**opened)->size(), c.recent == "[]" ? 0u : 1u);
    opened->reset();
    // Opened again, it has nothing more to say.
    auto again = open_library_database(data);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE((*again)->startup_notices().empty());
  }
}

TEST_F(LibraryDatabaseTest, OpeningFailsWithTheStepsMessage) {
  write_file(dir.path() / "plain-file", "x");
  auto r = open_library_database(dir.path() / "plain-file" / "data");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not create app data dir: ")) << r.error();
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The files of the folder whose names start with `prefix`, sorted.
std::vector<std::string> names_starting(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A damaged file is moved aside with its companions, a new library starts, and the notice
// names where the old file went.
void expect_moved_aside_and_fresh(const fs::path& data, const std::string& damaged_bytes) {
  auto opened = open_library_database(data);
  ASSERT_TRUE(opened) << opened.error();
  auto aside = names_starting(data, "library.sqlite.damaged-");
  ASSERT_FALSE(aside.empty());
  const fs::path moved = data / aside[0];
  EXPECT_EQ(file_bytes(moved), damaged_bytes);
  // library.sqlite.damaged-YYYYMMDD-HHMMSS
  EXPECT_EQ(aside[0].size(), std::string("library.sqlite.damaged-20260101-000000").size());
  // In the user's words: what happened and where the file went, not SQLite's.
  auto notices = (*opened)->startup_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0],
            "The library file was damaged and could not be read, so a new, empty library was "
            "started. The damaged file was kept as " +
                moved.string() +
                "; the names, notes and tags of its collections are not in the new library");
  auto list = list_collection_rows(**opened);
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->empty());
  // The new library works, and reopens without a notice.
  ASSERT_TRUE(create_collection_row(
      **opened, CreateCollectionInput{.name = "N", .folder_path = data.string()}));
  opened->reset();
  auto again = open_library_database(data);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE((*again)->startup_notices().empty());
  EXPECT_EQ(list_collection_rows(**again)->size(), 1u);
}

TEST_F(LibraryDatabaseTest, GarbageFileIsMovedAsideWithItsCompanions) {
  const auto bad = dir.path() / "bad";
  fs::create_directories(bad);
  const std::string garbage(4096, 'z');
  write_file(bad / "library.sqlite", garbage);
  write_file(bad / "library.sqlite-wal", "old log");
  write_file(bad / "library.sqlite-shm", "old index");
  expect_moved_aside_and_fresh(bad, garbage);
  // SQLite drops companions it cannot use when it closes the damaged file; what is left goes
  // with the file. Either way the new library never replays them.
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path companion = bad / (std::string("library.sqlite") + suffix);
    EXPECT_TRUE(!fs::exists(companion) || file_bytes(companion).find("old") == std::string::npos);
  }
}

TEST_F(LibraryDatabaseTest, TruncatedDatabaseIsMovedAside) {
  const std::string folder = make_folder("shoot");
  auto created =
      create_collection_row(*lib, CreateCollectionInput{.name = "Shoot", .folder_path = folder});
  ASSERT_TRUE(created);
  // Enough rows for many pages.
  std::string rows = "BEGIN;";
  for (int i = 0; i < 400; ++i) {
    rows +=
        "INSERT INTO collection_photos (collection_id, filename, file_size, mtime_unix, is_raw)"
        " VALUES ('" +
        created->id + "', 'IMG_" + std::to_string(i) + std::string(80, 'x') + ".CR2', 1, 1, 1);";
  }
  raw_sql(rows + "COMMIT;");
  lib.reset();
  state->services.library.reset();
  const fs::path file = state->data_dir / "library.sqlite";
  const auto size = fs::file_size(file);
  ASSERT_GT(size, 8u * 4096u);
  fs::resize_file(file, size / 2);
  expect_moved_aside_and_fresh(state->data_dir, file_bytes(file));
}

// Writes garbage over `count` pages of the SQLite file from page `first` (numbered from 1 as
// SQLite numbers them; 0 names the last page) with dd, the page size read from the header.
void damage_pages(const fs::path& file, uint64_t first, uint64_t count) {
  const std::string header = file_bytes(file).substr(0, 100);
  ASSERT_EQ(header.substr(0, 16), std::string("SQLite format 3\0", 16));
  uint64_t page_size = (static_cast<uint8_t>(header[16]) << 8) | static_cast<uint8_t>(header[17]);
  if (page_size == 1) page_size = 65536;
  const uint64_t pages = fs::file_size(file) / page_size;
  ASSERT_GE(pages, first + count);
  if (first == 0) first = pages;
  std::string garbage(page_size * count, '\0');
  uint32_t x = 2463534242u;
  for (char& c : garbage) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  const fs::path source = file.parent_path() / "garbage.bin";
  std::ofstream(source, std::ios::binary) << garbage;
  const std::string command = "dd if='" + source.string() + "' of='" + file.string() +
                              "' bs=" + std::to_string(page_size) +
                              " seek=" + std::to_string(first - 1) +
                              " count=" + std::to_string(count) + " conv=notrunc status=none";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  fs::remove(source);
}

// Garbage over pages inside the file (the header intact) is found by the opening's check of the
// whole file, as a damaged header is: the file goes aside with the notice, and a new library
// lists and makes collections.
TEST_F(LibraryDatabaseTest, PagesDamagedInsideAreFoundAtTheOpening) {
  struct Case {
    const char* what;
    uint64_t first, count;
  };
  for (const Case& c : {Case{"pages 2 to 4", 2, 3}, Case{"the last page", 0, 1}}) {
    SCOPED_TRACE(c.what);
    const fs::path data = dir.path() / (std::string("data-") + std::to_string(c.first));
    {
      auto opened = open_library_database(data);
      ASSERT_TRUE(opened) << opened.error();
      fill_with_collections(**opened, 300);
      ASSERT_EQ(list_collection_rows(**opened)->size(), 300u);
    }
    const fs::path file = data / "library.sqlite";
    damage_pages(file, c.first, c.count);
    expect_moved_aside_and_fresh(data, file_bytes(file));
  }
}

// Damage met while the library is open (its file spoilt under it) is treated as the opening
// treats it, once: the call that met it fails naming the malformed file and where it went, and
// the next calls work on a new library; the file and the notice are there once.
TEST_F(LibraryDatabaseTest, DamageMetWhileRunningMovesTheFileAsideOnce) {
  fill_with_collections(*lib, 300);
  const fs::path file = state->data_dir / "library.sqlite";
  damage_pages(file, 2, 3);
  const std::string damaged = file_bytes(file);
  {
    // The pages read before are in the connection's cache: it reads the file again.
    auto held = lib->lock();
    ASSERT_TRUE(held->execute_batch("PRAGMA shrink_memory;"));
  }
  auto failed = list_collection_rows(*lib);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("malformed"), std::string::npos) << failed.error();
  const std::string notice = lib->take_damage_notice();
  EXPECT_TRUE(
      notice.starts_with("The library file was damaged and could not be read, so a new, "
                         "empty library was started. The damaged file was kept as "))
      << notice;
  EXPECT_TRUE(lib->take_damage_notice().empty());
  // The command that took it tells the page: no page is told it again.
  EXPECT_TRUE(lib->take_untold_damage_notices().empty());
  auto aside = names_starting(state->data_dir, "library.sqlite.damaged-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_NE(notice.find((state->data_dir / aside[0]).string()), std::string::npos) << notice;
  EXPECT_EQ(file_bytes(state->data_dir / aside[0]), damaged);
  EXPECT_EQ(lib->damage_notices(), std::vector<std::string>{notice});

  auto list = list_collection_rows(*lib);
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->empty());
  const std::string folder = make_folder("after");
  ASSERT_TRUE(
      create_collection_row(*lib, CreateCollectionInput{.name = "After", .folder_path = folder}));
  EXPECT_EQ(list_collection_rows(*lib)->size(), 1u);
  EXPECT_EQ(names_starting(state->data_dir, "library.sqlite.damaged-").size(), 1u);
  EXPECT_EQ(lib->damage_notices().size(), 1u);
  lib.reset();
  state->services.library.reset();
  auto again = open_library_database(state->data_dir);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE((*again)->startup_notices().empty());
  EXPECT_EQ(list_collection_rows(**again)->size(), 1u);
}

// A command that meets the damage while running tells the page at once with the event (its
// failure may be one the page retries in silence), and once: get_startup_notices does not give
// it to a page loaded later; the new library takes up "recent.json" as a library made at the
// start does, so the recent shoots come back as collections, and the notice says so. Damage met
// by no command that told it is given by get_startup_notices, once.
TEST_F(LibraryDatabaseTest, ACommandMeetingDamageTellsThePageAndTheNewLibraryTakesUpRecentShoots) {
  auto events = std::make_shared<pelquora::app::testing::RecordingSink>();
  Dispatcher d([this] { return state; }, events);
  register_library_commands(d);
  register_startup_commands(d);
  fill_with_collections(*lib, 300);
  const std::string recent = make_folder("recent shoot");
  write_file(state->data_dir / "recent.json", "[\"" + recent + "\"]");
  damage_pages(state->data_dir / "library.sqlite", 2, 3);
  {
    auto held = lib->lock();
    ASSERT_TRUE(held->execute_batch("PRAGMA shrink_memory;"));
  }
  auto failed = d.run("list_collections", "{}");
  ASSERT_FALSE(failed);
  auto aside = names_starting(state->data_dir, "library.sqlite.damaged-");
  ASSERT_EQ(aside.size(), 1u);
  const std::string notice = lib->damage_notices().at(0);
  EXPECT_EQ(notice,
            "The library file was damaged and could not be read, so a new library was started "
            "with your recent folder as its collection. The damaged file was kept as " +
                (state->data_dir / aside[0]).string() +
                "; the names, notes and tags of its collections are not in the new library");
  EXPECT_TRUE(
      failed.error().starts_with("Could not read collections: database disk image is "
                                 "malformed. "))
      << failed.error();
  EXPECT_TRUE(failed.error().ends_with(". " + notice)) << failed.error();
  ASSERT_EQ(events->events.size(), 1u);
  EXPECT_EQ(events->events[0].first, "library-damaged");
  std::string payload;
  trevanoke::base::json::append_quoted(payload, notice);
  EXPECT_EQ(events->events[0].second, payload);

  auto list = d.run("list_collections", "{}");
  ASSERT_TRUE(list) << list.error();
  auto rows = list_collection_rows(*lib);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].folder_path, recent);
  EXPECT_EQ(events->events.size(), 1u);
  auto notices = d.run("get_startup_notices", "{}");
  ASSERT_TRUE(notices) << notices.error();
  EXPECT_EQ(**notices, "[]");

  // Damage met by a statement whose command did not fail (nothing told the page).
  fill_with_collections(*lib, 300);
  damage_pages(state->data_dir / "library.sqlite", 2, 3);
  {
    auto held = lib->lock();
    ASSERT_TRUE(held->execute_batch("PRAGMA shrink_memory;"));
    (void)held->execute_batch("SELECT count(*) FROM collections WHERE notes <> ''");
  }
  ASSERT_EQ(lib->damage_notices().size(), 2u);
  std::string listed = "[";
  trevanoke::base::json::append_quoted(listed, lib->damage_notices().at(1));
  notices = d.run("get_startup_notices", "{}");
  ASSERT_TRUE(notices) << notices.error();
  EXPECT_EQ(**notices, listed + "]");
  notices = d.run("get_startup_notices", "{}");
  ASSERT_TRUE(notices) << notices.error();
  EXPECT_EQ(**notices, "[]");
}

// A library made before the photo rows kept the note of a photo's start, or the change time of
// their file, gets the columns when it is opened, its rows kept without them, and keeps what is
// written from then on.
TEST_F(LibraryDatabaseTest, ALibraryWithoutTheLaterPhotoColumnsGetsThem) {
  const std::string folder = make_folder("shoot");
  auto created =
      create_collection_row(*lib, CreateCollectionInput{.name = "Shoot", .folder_path = folder});
  ASSERT_TRUE(created) << created.error();
  CachedPhoto row{.filename = "IMG_1.CRW", .file_size = 10, .mtime_unix = 1, .is_raw = true};
  row.start_note = "White balance: Auto (the file records no as-shot white balance)";
  row.ctime_ns = 1'700'000'000'123'456'789;
  ASSERT_TRUE(refresh_cached_photos(*lib, created->id, {row}));
  lib.reset();
  state->services.library.reset();
  raw_sql(
      "ALTER TABLE collection_photos DROP COLUMN start_note;"
      "ALTER TABLE collection_photos DROP COLUMN ctime_ns;");

  auto reopened = open_library_database(state->data_dir);
  ASSERT_TRUE(reopened) << reopened.error();
  CachedPhotoMap rows = read_cached_photos(**reopened, created->id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.begin()->second.file_size, 10u);
  EXPECT_FALSE(rows.begin()->second.start_note);
  EXPECT_FALSE(rows.begin()->second.ctime_ns);
  // Such a row matches no file, whatever its size and time.
  EXPECT_FALSE(row_matches_file(rows.begin()->second, FileStamp{10, 1, row.ctime_ns.value()}));
  ASSERT_TRUE(refresh_cached_photos(**reopened, created->id, {row}));
  rows = read_cached_photos(**reopened, created->id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.begin()->second.start_note, row.start_note);
  EXPECT_EQ(rows.begin()->second.ctime_ns, row.ctime_ns);
  EXPECT_TRUE(row_matches_file(rows.begin()->second, FileStamp{10, 1, row.ctime_ns.value()}));
  EXPECT_FALSE(row_matches_file(rows.begin()->second, FileStamp{10, 1, row.ctime_ns.value() + 1}));
}

TEST_F(LibraryDatabaseTest, BusyDatabaseIsNeverMovedAside) {
  const auto busy = dir.path() / "busy";
  fs::create_directories(busy);
  const fs::path file = busy / "library.sqlite";
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder,
                         "PRAGMA journal_mode = DELETE; CREATE TABLE t(a);"
                         "BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto r = open_library_database(busy, LibraryOpenOptions{.busy_timeout_ms = 50});
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("locked"), std::string::npos) << r.error();
  EXPECT_TRUE(names_starting(busy, "library.sqlite.damaged-").empty());
  EXPECT_TRUE(fs::exists(file));
  // Free again, the same file opens and keeps its table.
  auto later = open_library_database(busy);
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE((*later)->startup_notices().empty());
}

// A catalog in WAL journal mode (as Lightroom Classic keeps one), made by Debian's sqlite3, in a
// folder whose name holds the characters of a URI's query and fragment: reading it leaves the
// folder exactly as it was, and the name opens that file rather than adding parameters.
TEST(ReadOnlyConnectionTest, ReadsAWalCatalogWithoutWritingBesideIt) {
  if (std::system("command -v sqlite3 >/dev/null") != 0) GTEST_SKIP() << "no sqlite3";
  pelquora::app::testing::TempDir dir;
  const fs::path folder = dir.path() / "shoot?mode=rwc&vfs=unix-none#x%41";
  fs::create_directories(folder);
  const fs::path catalog = folder / "Catalog.lrcat";
  const std::string command = "sqlite3 '" + catalog.native() +
                              "' 'PRAGMA journal_mode=WAL; CREATE TABLE t (v INTEGER); "
                              "INSERT INTO t VALUES (7);' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();
  ASSERT_EQ(before, std::vector<std::string>{"Catalog.lrcat"});
  const std::string bytes = trevanoke::base::to_hex(*trevanoke::base::sha256_file(catalog));
  {
    auto db = sql::Connection::open_read_only(catalog);
    ASSERT_TRUE(db) << db.error().message;
    auto q = db->prepare("SELECT v FROM t");
    ASSERT_TRUE(q);
    ASSERT_TRUE(*q->step());
    EXPECT_EQ(*q->integer(0), 7);
    EXPECT_EQ(listing(), before);
  }
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(trevanoke::base::to_hex(*trevanoke::base::sha256_file(catalog)), bytes);
  // The name is only a path: a file named as the query would suggest is not opened instead.
  EXPECT_FALSE(sql::Connection::open_read_only(dir.path() / "shoot"));
}

TEST(MoveAsideTest, NeverReplacesAnEarlierDamagedCopy) {
  pelquora::app::testing::TempDir dir;
  const fs::path file = dir.path() / "library.sqlite";
  std::vector<fs::path> moved;
  for (const char* bytes : {"first", "second"}) {
    std::ofstream(file, std::ios::binary) << bytes;
    std::ofstream(file.string() + "-wal", std::ios::binary) << bytes << " log";
    auto m = move_damaged_database_aside(file);
    ASSERT_TRUE(m) << m.error();
    moved.push_back(*m);
  }
  EXPECT_FALSE(fs::exists(file));
  // Within one second the second copy gets "-2"; in the next second a new stamp.
  EXPECT_NE(moved[0], moved[1]);
  EXPECT_EQ(file_bytes(moved[0]), "first");
  EXPECT_EQ(file_bytes(moved[1]), "second");
  // The log travels with its file and keeps its suffix.
  EXPECT_FALSE(fs::exists(file.string() + "-wal"));
  EXPECT_EQ(file_bytes(moved[0].string() + "-wal"), "first log");
  EXPECT_EQ(file_bytes(moved[1].string() + "-wal"), "second log");
}

TEST_F(LibraryDatabaseTest, FirstStartWithoutRecentFileMarksTheImportDone) {
  // The fixture's library had no recent.json; a later file is never imported.
  std::string folder = make_folder("late");
  write_file(state->data_dir / "recent.json", "[\"" + folder + "\"]");
  auto reopened = open_library_database(state->data_dir);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(list_collection_rows(**reopened)->empty());
}

TEST(LibraryImportTest, ImportsExistingFoldersAmongTheFirstTwelve) {
  pelquora::app::testing::TempDir dir;
  const auto data = dir.path() / "data";
  fs::create_directories(data);
  std::string json = "[";
  std::vector<std::string> folders;
  for (int i = 0; i < 15; ++i) {
    auto f = dir.path() / ("shoot" + std::to_string(i));
    if (i != 1) fs::create_directories(f);  // the second entry is missing
    folders.push_back(f.string());
    json += (i ? "," : "") + std::string("\"") + f.string() + (i == 4 ? "/" : "") + "\"";
  }
  json += ",\"" + folders[0] + "//\"]";  // the same folder again: one collection
  std::ofstream(data / "recent.json") << json;
  const int64_t before = now_unix();
  auto lib = open_library_database(data);
  ASSERT_TRUE(lib) << lib.error();
  auto list = list_collection_rows(**lib);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 11u);  // entries 0, 2..11
  EXPECT_EQ((*list)[0].folder_path, folders[0]);
  EXPECT_EQ((*list)[0].name, "shoot0");
  const CollectionEntry& third = (*list)[1];
  EXPECT_EQ(third.folder_path, folders[2]);
  EXPECT_GE(third.last_opened_at, before - 120);
  EXPECT_LE(third.last_opened_at, before - 119);
  EXPECT_EQ(third.id, make_collection_id(folders[2], third.last_opened_at + 120 - 2));
  EXPECT_EQ((*list)[3].folder_path, folders[4]);  // the trailing slash is dropped
  EXPECT_EQ(third.status, "new");
  EXPECT_EQ(third.last_tab, "cull");
  EXPECT_TRUE(third.folder_online);
}

TEST(FolderPathTest, LinuxDisplayPathsAndKeys) {
  struct Case {
    const char* input;
    const char* display;
  } cases[] = {
      {"/", "/"},
      {"///", "/"},
      {"", ""},
      {"  \n", ""},
      {" /Shoots/Wedding// ", "/Shoots/Wedding"},
      {"/Shoots/Wedding", "/Shoots/Wedding"},
      {"relative/dir/", "relative/dir"},
      {"C:\\Shoots\\", "C:\\Shoots\\"},  // a backslash is an ordinary character on Linux
      {"\u00a0/x/\u2003", "/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_folder_path(c.input), c.display) << c.input;
  // Linux paths are case sensitive: two spellings are two folders.
  EXPECT_NE(folder_key(display_folder_path("/Shoots/A")),
            folder_key(display_folder_path("/shoots/a")));
  EXPECT_EQ(folder_key(display_folder_path("/Shoots/A/")),
            folder_key(display_folder_path("/Shoots/A")));
  EXPECT_EQ(collection_name_for_folder("/Shoots/Smith Wedding"), "Smith Wedding");
  EXPECT_EQ(collection_name_for_folder("/"), "Untitled Collection");
}

TEST(CollectionIdTest, DigestOfKeyTimeAndProcess) {
  const std::string id = make_collection_id("/a", 1700000000);
  ASSERT_EQ(id.size(), 16u);
  std::string bytes = "/a::";
  uint64_t s = 1700000000;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(s >> (8 * i)));
  auto pid = static_cast<uint32_t>(getpid());
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(pid >> (8 * i)));
  auto digest = trevanoke::base::sha256(bytes);
  EXPECT_EQ(id, trevanoke::base::to_hex(std::span<const uint8_t>(digest.data(), 8)));
  EXPECT_NE(id, make_collection_id("/a", 1700000001));
}

TEST_F(LibraryDatabaseTest, CoverPathsOnlyForSafeIds) {
  EXPECT_EQ(collection_cover_path(*lib, "ab-c_9"),
            state->data_dir / "collection-covers" / "ab-c_9.jpg");
  for (std::string bad : {std::string(""), std::string(65, 'a'), std::string("a.b"),
                          std::string("../x"), std::string("a/b"), std::string("\xc3\xa9")}) {
    EXPECT_FALSE(collection_cover_path(*lib, bad)) << bad;
  }
  EXPECT_TRUE(collection_cover_path(*lib, std::string(64, 'a')));
}

TEST(TagsTest, SplitTrimDeduplicateAndCut) {
  EXPECT_EQ(normalize_collection_tags({"Bride, Groom", "bride", " ", "\xc3\x89glise"}),
            (std::vector<std::string>{"Bride", "Groom", "\xc3\x89glise"}));
  std::string long_tag;
  for (int i = 0; i < 40; ++i) long_tag += (i % 2) ? "\xc3\xa9" : "a";
  auto cut = normalize_collection_tags({long_tag});
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0], long_tag.substr(0, 16 * 3));  // 32 characters, 16 of them two bytes long
  std::vector<std::string> many;
  for (int i = 0; i < 15; ++i) many.push_back("t" + std::to_string(i));
  auto ten = normalize_collection_tags(many);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.back(), "t9");
  EXPECT_EQ(tags_json({"a", "b\"c"}), "[\"a\",\"b\\\"c\"]");
  EXPECT_TRUE(parse_tags_json("{\"a\":1}").empty());
  EXPECT_TRUE(parse_tags_json("[1]").empty());
}

TEST_F(LibraryDatabaseTest, RowMappingClampsCountsAndToleratesBadTags) {
  const std::string folder = make_folder("s");
  auto e = create_collection_row(*lib, CreateCollectionInput{.name = "S", .folder_path = folder});
  ASSERT_TRUE(e);
  raw_sql("UPDATE collections SET photo_count = -3, tags_json = 'not json', cover_rev = -1");
  auto r = read_collection_row(*lib, e->id);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->photo_count, 0u);
  EXPECT_EQ((*r)->cover_rev, 0u);
  EXPECT_TRUE((*r)->tags.empty());
}

}  // namespace
}  // namespace pelquora::app::library

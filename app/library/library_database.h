// The library database "library.sqlite": its connection behind one mutex, the schema and the
// one-time import of the recent folders, and the rules every library operation shares (folder
// keys and display paths, collection ids, tags, cover paths and the row mappings).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/library/sqlite.h"
#include "app/payloads.h"

namespace pelquora::app {
struct AppState;
}

namespace pelquora::app::library {

struct LibraryOpenOptions {
  // How long the opening waits for another process's lock before it fails as busy.
  int busy_timeout_ms = 5000;
};

// The one library record: the data folder and the only connection, serialised by `mutex`.
class Library final {
 public:
  Library(std::filesystem::path data_dir, sql::Connection connection,
          LibraryOpenOptions options = {})
      : data_dir_(std::move(data_dir)), options_(options), connection_(std::move(connection)) {}

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // What the opening has to tell the user (a damaged file moved aside, a file found empty), in
  // order.
  std::vector<std::string> startup_notices() const { return notices_; }
  void add_startup_notice(std::string text) { notices_.push_back(std::move(text)); }

  // Ends the connection once no statement runs (a stop of the application): every change is
  // then whole in "library.sqlite". Statements after it are answered that the library is closed.
  void close();

  // Holds the connection mutex for SQL only; never taken while the session lock is held. When
  // a statement run under it was answered that the file is damaged, the file is moved aside
  // and a new library takes its place as the lock is given back, "recent.json" imported into
  // it as at the opening (the notice of it is then what take_damage_notice gives).
  class Lock {
   public:
    explicit Lock(Library& library)
        : library_(library), guard_(library.mutex_), connection_(library.connection_) {}
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    sql::Connection& connection() { return connection_; }
    sql::Connection* operator->() { return &connection_; }

   private:
    Library& library_;
    std::unique_lock<std::mutex> guard_;
    sql::Connection& connection_;
  };
  Lock lock() { return Lock(*this); }

  // A count that moves with every row this library writes (the only connection to its file):
  // equal counts mean nothing stored has changed in between.
  uint64_t change_count() {
    auto held = lock();
    return change_base_ + static_cast<uint64_t>(held->total_changes());
  }

  // The notice of a damaged file found while running and replaced by a new library, once: the
  // command whose statement met the damage adds it to its answer and tells the page. Empty when
  // there is none.
  std::string take_damage_notice();
  // The notices of such replacements that no command has told yet, each given once: to the page
  // that asks next.
  std::vector<std::string> take_untold_damage_notices();
  // Every notice of such a replacement since the opening, in order.
  std::vector<std::string> damage_notices();

 private:
  // With the connection mutex held: ends the connection, its changes kept in the count.
  void end_connection();
  // With the connection mutex held, of a damaged file: where it was kept when a new library took
  // its place, or the notice of what happened instead.
  std::expected<std::filesystem::path, std::string> replace_damaged_file();
  void record_damage_notice(std::string notice);

  std::filesystem::path data_dir_;
  LibraryOpenOptions options_;
  std::vector<std::string> notices_;  // set while opening, read-only afterwards
  std::mutex mutex_;
  sql::Connection connection_;
  uint64_t change_base_ = 0;  // the changes of the connections replaced before this one
  std::mutex damage_mutex_;
  std::string damage_notice_;                // not yet taken by a command
  std::vector<std::string> untold_;          // not yet told to a page
  std::vector<std::string> damage_notices_;  // all of them
};

using LibraryResult = std::expected<std::shared_ptr<Library>, std::string>;

// Creates the data folder, opens or creates "library.sqlite", checks the whole file (SQLite's
// quick check), applies the connection settings and the schema and imports "recent.json" once.
// The library keeps a rollback journal: a change is in "library.sqlite" once it is committed,
// and the journal is gone between changes (a write-ahead log a library of an earlier run kept is
// folded into the file and removed). A file that SQLite finds damaged (not
// a database, malformed pages, or a failed check) is moved aside with its companions under
// "library.sqlite.damaged-YYYYMMDD-HHMMSS" (local time) and a new library takes its place; the
// library's startup_notices() then say where the old file went. A file there with no tables
// while "recent.json" names folders (a library copied or restored without its data) is said in
// a notice too. A busy or locked file, or one that cannot be read, is never moved: the opening
// fails with the step's message.
LibraryResult open_library_database(const std::filesystem::path& data_dir,
                                    const LibraryOpenOptions& options = {});

// Moves a damaged database file and its "-wal", "-shm" and "-journal" companions to
// "NAME.damaged-YYYYMMDD-HHMMSS" (with "-2", "-3"... when that name is taken), the companions
// keeping their suffix after it. Gives the new path of the database file.
std::expected<std::filesystem::path, std::string> move_damaged_database_aside(
    const std::filesystem::path& file);

// The library of the application state, or null when none was opened.
Library* library_of(AppState& state);

// Whole Unix seconds of the system clock, 0 before 1970.
int64_t now_unix();

// A file's size, last-write time (whole Unix seconds, 0 before 1970) and change time (Unix
// nanoseconds, 0 before 1970), all 0 when its metadata cannot be read. Links are followed. The
// change time moves with every write, and no program can set it back: a file rewritten in place
// to its old length and given its old last-write time back has a new one.
struct FileStamp {
  uint64_t size = 0;
  int64_t mtime_unix = 0;
  int64_t ctime_ns = 0;
};
FileStamp file_stamp(const std::filesystem::path& path);

// Linux paths: trim white space, drop trailing "/" except for the root, keep case and bytes.
std::string display_folder_path(std::string_view folder);
// The comparison key of a display path: on Linux the display path itself (paths are case
// sensitive and have one separator).
std::string folder_key(std::string_view display_path);
// The name a folder gives its collection: its last component, or "Untitled Collection".
std::string collection_name_for_folder(std::string_view display_path);
bool is_existing_directory(const std::string& path);

// 16 lower-case hexadecimal digits from the key, the time and the process id.
std::string make_collection_id(std::string_view key, int64_t seconds);
bool is_valid_collection_id(std::string_view id);
std::optional<std::filesystem::path> collection_cover_path(const Library& library,
                                                           std::string_view id);

std::vector<std::string> normalize_collection_tags(const std::vector<std::string>& tags);
std::string tags_json(const std::vector<std::string>& tags);
std::vector<std::string> parse_tags_json(std::string_view text);

// The name of a photo's file as the file system's own bytes (the key of its cached row and of
// the cover choice); the record's text name when it has no path.
std::string photo_file_name(const PhotoEntry& photo);

// One cached photo row of a collection.
struct CachedPhoto {
  std::string filename;  // the file name's own bytes (stored as TEXT, or BLOB when not UTF-8)
  uint64_t file_size = 0;
  int64_t mtime_unix = 0;
  std::optional<int64_t> ctime_ns;  // none on a row an earlier build kept
  bool is_raw = false;
  uint32_t width = 0;
  uint32_t height = 0;
  CaptureFacts capture;
  float as_shot_temp = 5500.0f;
  float as_shot_tint = 0.0f;
  std::optional<CullResult> cull;
  std::optional<std::string> start_note;
};
// The row of the photo at `path` (its file name, or the photo's when `path` is empty), of the
// file whose stamp is `stamp`; without a stamp, the file's is read.
CachedPhoto photo_cache_row(const PhotoEntry& photo, const std::filesystem::path& path,
                            const FileStamp& stamp);
CachedPhoto photo_cache_row(const PhotoEntry& photo, const std::filesystem::path& path);
// Whether the row was made of the file whose stamp is `now`: a known size, and the same size,
// last-write time and change time. A row without a change time matches no file: its photo is
// read afresh once.
bool row_matches_file(const CachedPhoto& row, const FileStamp& now);
// Whether the row's cull verdict carries over to `photo`, read afresh from the file whose stamp
// is `now`: the row has one, of a file of the same size and last-write time, and the photo has
// the row's pixel size and capture time. The change time is left out: a copy of the folder that
// keeps the files' times (a shoot moved to another drive and relocated) moves it, and the
// pictures stay those judged.
bool cull_verdict_carries_over(const CachedPhoto& row, const FileStamp& now,
                               const PhotoEntry& photo);

// The 19 columns every collection SELECT reads, in order.
#define PELQUORA_COLLECTION_COLUMNS                                                            \
  "id, name, folder_path, shoot_date, notes, tags_json, profile_id, status, last_tab, "        \
  "archived, photo_count, picked_count, edited_count, cover_rev, gallery_url, gallery_title, " \
  "created_at, updated_at, last_opened_at"
sql::SqlResult<CollectionEntry> collection_from_row(const sql::Statement& row);

// Parses JSON texts stored by the library; nothing when unreadable.
std::optional<CullResult> parse_cull_json(std::string_view text);
std::optional<CullSummary> parse_cull_summary_json(std::string_view text);

}  // namespace pelquora::app::library

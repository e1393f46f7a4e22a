#include "app/library/library_database.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/app_state.h"
#include "app/photo_id.h"
#include "app/recent_folders.h"
#include "trevanoke/base/digest.h"
#include "trevanoke/base/json.h"
#include "trevanoke/base/text.h"

namespace pelquora::app::library {

namespace fs = std::filesystem;
namespace base = trevanoke::base;

namespace {

// Each table and index is created when missing; there is no schema version.
constexpr sql::SqlText kSchema =
    "CREATE TABLE IF NOT EXISTS library_meta ("
    "  key TEXT PRIMARY KEY,"
    "  value TEXT NOT NULL"
    ");"
    "CREATE TABLE IF NOT EXISTS collections ("
    "  id TEXT PRIMARY KEY,"
    "  name TEXT NOT NULL,"
    "  folder_path TEXT NOT NULL,"
    "  folder_key TEXT NOT NULL UNIQUE,"
    "  shoot_date TEXT NOT NULL DEFAULT '',"
    "  notes TEXT NOT NULL DEFAULT '',"
    "  tags_json TEXT NOT NULL DEFAULT '[]',"
    "  profile_id TEXT,"
    "  status TEXT NOT NULL DEFAULT 'new',"
    "  last_tab TEXT NOT NULL DEFAULT 'cull',"
    "  archived INTEGER NOT NULL DEFAULT 0,"
    "  photo_count INTEGER NOT NULL DEFAULT 0,"
    "  picked_count INTEGER NOT NULL DEFAULT 0,"
    "  edited_count INTEGER NOT NULL DEFAULT 0,"
    "  cover_filename TEXT,"
    "  cover_rev INTEGER NOT NULL DEFAULT 0,"
    "  gallery_url TEXT,"
    "  gallery_title TEXT,"
    "  last_cull_summary_json TEXT,"
    "  created_at INTEGER NOT NULL,"
    "  updated_at INTEGER NOT NULL,"
    "  last_opened_at INTEGER NOT NULL"
    ");"
    "CREATE TABLE IF NOT EXISTS collection_photos ("
    "  collection_id TEXT NOT NULL,"
    "  filename TEXT NOT NULL,"
    "  file_size INTEGER NOT NULL,"
    "  mtime_unix INTEGER NOT NULL,"
    "  is_raw INTEGER NOT NULL,"
    "  width INTEGER NOT NULL DEFAULT 0,"
    "  height INTEGER NOT NULL DEFAULT 0,"
    "  captured_unix INTEGER,"
    "  camera TEXT NOT NULL DEFAULT '',"
    "  lens TEXT NOT NULL DEFAULT '',"
    "  iso REAL,"
    "  aperture REAL,"
    "  shutter TEXT,"
    "  as_shot_temp REAL NOT NULL DEFAULT 5500.0,"
    "  as_shot_tint REAL NOT NULL DEFAULT 0.0,"
    "  cull_json TEXT,"
    "  start_note TEXT,"
    "  ctime_ns INTEGER,"
    "  PRIMARY KEY (collection_id, filename),"
    "  FOREIGN KEY (collection_id) REFERENCES collections(id) ON DELETE CASCADE"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_collections_recent"
    "  ON collections(archived, last_opened_at DESC);"
    "CREATE TABLE IF NOT EXISTS folder_run_history ("
    "  folder_key TEXT PRIMARY KEY,"
    "  folder_path TEXT NOT NULL,"
    "  last_cull_at INTEGER,"
    "  last_cull_engine TEXT,"
    "  last_cull_analyzed INTEGER,"
    "  last_cull_keepers INTEGER,"
    "  last_edit_at INTEGER,"
    "  last_edit_profile TEXT,"
    "  last_edit_count INTEGER"
    ");";

// The columns added to collection_photos after the table was first made, each with the query
// that finds it: a library made before gets them, empty on every row. Builds that know nothing
// of them keep working, since every statement names its columns.
struct AddedColumn {
  sql::SqlText present;
  sql::SqlText add;
};
constexpr AddedColumn kAddedPhotoColumns[] = {
    {"SELECT 1 FROM pragma_table_info('collection_photos') WHERE name = 'start_note'",
     "ALTER TABLE collection_photos ADD COLUMN start_note TEXT;"},
    // The change time of the file a row was made of: a row kept before has none, and its photo
    // is read afresh once (see row_matches_file).
    {"SELECT 1 FROM pragma_table_info('collection_photos') WHERE name = 'ctime_ns'",
     "ALTER TABLE collection_photos ADD COLUMN ctime_ns INTEGER;"},
};

sql::SqlStatus add_later_photo_columns(sql::Connection& connection) {
  for (const AddedColumn& column : kAddedPhotoColumns) {
    {
      auto has = connection.prepare(column.present);
      if (!has) return std::unexpected(has.error());
      auto row = has->step();
      if (!row) return std::unexpected(row.error());
      if (*row) continue;
    }
    if (auto r = connection.execute_batch(column.add); !r) return r;
  }
  return {};
}

constexpr std::size_t kImportedRecentFolders = 12;

// What the import of "recent.json" found: the folders the file names, and the collections it
// made of them.
struct RecentImport {
  std::size_t named = 0;
  std::size_t made = 0;
};

RecentImport import_recent_folders_once(Library& library) {
  RecentImport found;
  {
    auto lock = library.lock();
    auto stmt = lock->prepare("SELECT value FROM library_meta WHERE key = 'migrated_recent_json'");
    if (stmt) {
      auto row = stmt->step();
      if (row && *row && stmt->text(0)) return found;  // imported before, whatever it says
    }
  }
  std::vector<std::string> entries;
  bool readable = false;
  {
    std::ifstream in(library.data_dir() / "recent.json", std::ios::binary);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto doc = base::json::parse(text);
      if (doc && doc->is_array()) {
        readable = true;
        for (const auto& v : doc->as_array()) {
          if (!v.is_string()) {
            readable = false;
            break;
          }
          entries.push_back(v.as_string());
        }
      }
    }
  }
  if (readable) {
    found.named = entries.size();
    const int64_t now = now_unix();
    // Directory probes happen before the lock is taken.
    struct Row {
      std::string display, key, id, name;
      int64_t time;
    };
    std::vector<Row> rows;
    for (std::size_t i = 0; i < entries.size() && i < kImportedRecentFolders; ++i) {
      // A relative entry named a folder of some earlier working folder: it is not imported.
      auto folder = normalize_folder_path(entries[i]);
      if (!folder || !is_existing_directory(*folder)) continue;
      const auto ii = static_cast<int64_t>(i);
      Row r;
      r.display = display_folder_path(*folder);
      r.key = folder_key(r.display);
      r.id = make_collection_id(r.key, now - ii);
      r.name = collection_name_for_folder(r.display);
      r.time = now - 60 * ii;
      rows.push_back(std::move(r));
    }
    auto lock = library.lock();
    auto stmt = lock->prepare(
        "INSERT OR IGNORE INTO collections (id, name, folder_path, folder_key, shoot_date, notes,"
        " tags_json, profile_id, status, last_tab, archived, photo_count, picked_count,"
        " edited_count, cover_filename, cover_rev, gallery_url, gallery_title,"
        " last_cull_summary_json, created_at, updated_at, last_opened_at)"
        " VALUES (?1, ?2, ?3, ?4, '', '', '[]', NULL, 'new', 'cull', 0, 0, 0, 0, NULL, 0, NULL,"
        " NULL, NULL, ?5, ?5, ?5)");
    if (stmt) {
      for (const Row& r : rows) {
        stmt->reset();
        if (stmt->bind(1, std::string_view(r.id)) && stmt->bind(2, std::string_view(r.name)) &&
            stmt->bind(3, std::string_view(r.display)) && stmt->bind(4, std::string_view(r.key)) &&
            stmt->bind(5, r.time)) {
          // An existing id or folder key keeps its row.
          if (stmt->run() && lock->changes() == 1) ++found.made;
        }
      }
    }
  }
  auto lock = library.lock();
  (void)lock->execute_batch(
      "INSERT OR REPLACE INTO library_meta (key, value) VALUES ('migrated_recent_json', '1')");
  return found;
}

}  // namespace

namespace {

// A failed opening step: the message the start-up shows, and whether the file itself is
// damaged (as opposed to busy, locked or unreadable).
struct OpenFailure {
  std::string message;
  bool damaged = false;
};

// SQLite's quick check of every page of the file (its b-trees, free list and records, without
// matching the indexes to their tables): damage anywhere in the file is found at the opening,
// not by the first statement that happens to read the page. A few milliseconds on a library of
// hundreds of collections.
std::expected<void, OpenFailure> quick_check(sql::Connection& connection) {
  auto failed = [](const std::string& what, bool damaged = true) {
    return std::unexpected(OpenFailure{"Could not check library database: " + what, damaged});
  };
  auto stmt = connection.prepare("PRAGMA quick_check(1)");
  if (!stmt) return failed(stmt.error().message, stmt.error().is_damaged_file());
  auto row = stmt->step();
  if (!row) return failed(row.error().message, row.error().is_damaged_file());
  if (!*row) return failed("the check gave no answer");
  auto answer = stmt->text(0);
  if (!answer) return failed(answer.error().message);
  if (*answer == "ok") return {};
  // "*** in database main ***\nPage 4: btreeInitPage() returns error code 11" on one line.
  std::string found = *answer;
  constexpr std::string_view kHeading = "*** in database main ***\n";
  if (found.starts_with(kHeading)) found.erase(0, kHeading.size());
  std::replace(found.begin(), found.end(), '\n', ' ');
  return failed(found);
}

// A rollback journal, removed as each change commits, so that every change is in the library
// file itself once it is made: a write-ahead log kept the changes beside the file until a
// checkpoint, where a copy of the file alone lost them and damage to the log cut them silently.
// Leaving WAL mode folds the log a library of an earlier run kept into the file and removes it;
// that needs the file to itself, so another program holding it open fails the step as busy.
sql::SqlStatus use_rollback_journal(sql::Connection& connection) {
  auto stmt = connection.prepare("PRAGMA journal_mode = DELETE");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  auto mode = *row ? stmt->text(0) : sql::SqlResult<std::string>(std::string());
  if (!mode) return std::unexpected(mode.error());
  if (*mode != "delete") {
    return std::unexpected(
        sql::SqlError{0, "the library file stays in journal mode \"" + *mode + "\""});
  }
  return {};
}

// Whether the file holds no table at all (a new file, or one whose data never reached it).
sql::SqlResult<bool> has_no_tables(sql::Connection& connection) {
  auto stmt = connection.prepare("SELECT count(*) FROM sqlite_schema");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return true;
  auto count = stmt->integer(0);
  if (!count) return std::unexpected(count.error());
  return *count == 0;
}

// An opened library file, and whether it was there before with no tables.
struct Configured {
  sql::Connection connection;
  bool was_empty = false;
};

std::expected<Configured, OpenFailure> open_configured(const fs::path& file,
                                                       const LibraryOpenOptions& options) {
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(file, ec));
  auto connection = sql::Connection::open(file);
  if (!connection) {
    return std::unexpected(
        OpenFailure{"Could not open library database: " + connection.error().message,
                    connection.error().is_damaged_file()});
  }
  connection->set_busy_timeout(options.busy_timeout_ms);
  auto configured = use_rollback_journal(*connection);
  if (configured) {
    // With a rollback journal only a full sync keeps the file whole through a power cut.
    configured = connection->execute_batch(
        "PRAGMA synchronous = FULL;"
        "PRAGMA foreign_keys = ON;");
  }
  if (!configured) {
    return std::unexpected(
        OpenFailure{"Could not configure SQLite library: " + configured.error().message,
                    configured.error().is_damaged_file()});
  }
  if (auto r = quick_check(*connection); !r) return std::unexpected(std::move(r.error()));
  auto empty = has_no_tables(*connection);
  if (!empty) {
    return std::unexpected(OpenFailure{"Could not check library database: " + empty.error().message,
                                       empty.error().is_damaged_file()});
  }
  if (auto r = connection->execute_batch(kSchema); !r) {
    return std::unexpected(OpenFailure{"Could not initialize library schema: " + r.error().message,
                                       r.error().is_damaged_file()});
  }
  if (auto r = add_later_photo_columns(*connection); !r) {
    return std::unexpected(OpenFailure{"Could not initialize library schema: " + r.error().message,
                                       r.error().is_damaged_file()});
  }
  return Configured{std::move(*connection), existed && *empty};
}

// What a new library holds of the recent folders.
std::string new_library_words(std::size_t made) {
  if (made == 0) return "a new, empty library was started";
  if (made == 1) return "a new library was started with your recent folder as its collection";
  return "a new library was started with your " + std::to_string(made) +
         " recent folders as collections";
}

std::string damaged_library_notice(const fs::path& moved, std::size_t made) {
  return "The library file was damaged and could not be read, so " + new_library_words(made) +
         ". The damaged file was kept as " + path_text(moved) +
         "; the names, notes and tags of its collections are not in the new library";
}

std::string empty_library_notice(const fs::path& file, std::size_t made) {
  return "The library file " + path_text(file) +
         " held no collections, though your recent folders show it had some, so " +
         new_library_words(made) +
         ". The names, notes and tags of the earlier collections are "
         "not in it";
}

// SQLite's own words for the damage, kept for the log.
void log_damage(const std::string& cause) {
  std::fprintf(stderr, "Pelquora Editor: the library file is damaged: %s\n", cause.c_str());
}

std::string local_time_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

}  // namespace

std::expected<fs::path, std::string> move_damaged_database_aside(const fs::path& file) {
  static constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};
  const std::string base_name = file.string() + ".damaged-" + local_time_stamp();
  // A free name for the file and each companion: an earlier damaged copy is never replaced.
  fs::path target;
  for (int n = 1; n < 1000; ++n) {
    const std::string candidate = n == 1 ? base_name : base_name + "-" + std::to_string(n);
    std::error_code ec;
    bool taken = fs::exists(fs::symlink_status(candidate, ec));
    for (const char* suffix : kCompanions) {
      taken = taken || fs::exists(fs::symlink_status(candidate + suffix, ec));
    }
    if (!taken) {
      target = candidate;
      break;
    }
  }
  if (target.empty()) return std::unexpected("no free name beside " + file.string());
  std::error_code ec;
  fs::rename(file, target, ec);
  if (ec) return std::unexpected("could not rename " + file.string() + ": " + ec.message());
  // The companions belong to the damaged file: the new library must not replay them.
  for (const char* suffix : kCompanions) {
    const fs::path from = file.string() + suffix;
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    fs::rename(from, target.string() + suffix, ec);
    if (ec) {
      fs::remove(from, ec);
      if (ec) return std::unexpected("could not move " + from.string() + ": " + ec.message());
    }
  }
  return target;
}

LibraryResult open_library_database(const fs::path& data_dir, const LibraryOpenOptions& options) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected("Could not create app data dir: " + ec.message());
  const fs::path file = data_dir / "library.sqlite";
  auto configured = open_configured(file, options);
  std::optional<fs::path> moved_to;
  if (!configured && configured.error().damaged) {
    log_damage(configured.error().message);
    // The connection is closed here (the failed result owns none), before the file moves.
    auto moved = move_damaged_database_aside(file);
    if (!moved) {
      return std::unexpected(configured.error().message +
                             "; the damaged file could not be moved aside: " + moved.error());
    }
    moved_to = *moved;
    configured = open_configured(file, options);
    if (!configured) {
      return std::unexpected(configured.error().message + " (the damaged library was moved to " +
                             path_text(*moved) + ")");
    }
  }
  if (!configured) return std::unexpected(configured.error().message);
  const bool was_empty = configured->was_empty;
  auto library = std::make_shared<Library>(data_dir, std::move(configured->connection), options);
  const RecentImport recent = import_recent_folders_once(*library);
  if (moved_to) {
    library->add_startup_notice(damaged_library_notice(*moved_to, recent.made));
  } else if (was_empty && recent.named > 0) {
    library->add_startup_notice(empty_library_notice(file, recent.made));
  }
  return library;
}

void Library::end_connection() {
  change_base_ += static_cast<uint64_t>(connection_.total_changes()) + 1;
  connection_ = sql::Connection();
}

void Library::close() {
  std::lock_guard held(mutex_);
  end_connection();
}

Library::Lock::~Lock() {
  if (!connection_.health().damaged) return;
  auto replaced = library_.replace_damaged_file();
  guard_.unlock();
  // The new library takes up "recent.json" as one made at the start does.
  std::string notice =
      replaced ? damaged_library_notice(*replaced, import_recent_folders_once(library_).made)
               : std::move(replaced.error());
  std::fprintf(stderr, "Pelquora Editor: %s\n", notice.c_str());
  library_.record_damage_notice(std::move(notice));
}

std::expected<fs::path, std::string> Library::replace_damaged_file() {
  const fs::path file = data_dir_ / "library.sqlite";
  log_damage(connection_.health().message);
  // Closed before the file moves: a connection closed later would tidy its journal by name,
  // which is then the new library's.
  end_connection();
  auto moved = move_damaged_database_aside(file);
  if (!moved) {
    return std::unexpected(
        "The library file is damaged and could not be read, and it could not be set aside: " +
        moved.error());
  }
  auto fresh = open_configured(file, options_);
  if (!fresh) {
    return std::unexpected("The library file was damaged and could not be read. It was kept as " +
                           path_text(*moved) +
                           ", and a new library could not be started: " + fresh.error().message);
  }
  connection_ = std::move(fresh->connection);
  return moved;
}

void Library::record_damage_notice(std::string notice) {
  std::lock_guard held(damage_mutex_);
  damage_notices_.push_back(notice);
  untold_.push_back(notice);
  damage_notice_ = std::move(notice);
}

std::string Library::take_damage_notice() {
  std::lock_guard held(damage_mutex_);
  std::string notice = std::exchange(damage_notice_, std::string());
  // The command that takes it tells the page: it is not told again.
  std::erase(untold_, notice);
  return notice;
}

std::vector<std::string> Library::take_untold_damage_notices() {
  std::lock_guard held(damage_mutex_);
  return std::exchange(untold_, {});
}

std::vector<std::string> Library::damage_notices() {
  std::lock_guard held(damage_mutex_);
  return damage_notices_;
}

Library* library_of(AppState& state) {
  return state.services.library.get();
}

int64_t now_unix() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<int64_t>(s);
}

FileStamp file_stamp(const fs::path& path) {
  // One stat call (links followed): the scan makes one per photo.
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) return {};
  const int64_t seconds = static_cast<int64_t>(sb.st_mtim.tv_sec);
  const int64_t changed = static_cast<int64_t>(sb.st_ctim.tv_sec);
  return FileStamp{
      static_cast<uint64_t>(sb.st_size < 0 ? 0 : sb.st_size), seconds < 0 ? 0 : seconds,
      changed < 0 ? 0 : changed * 1'000'000'000 + static_cast<int64_t>(sb.st_ctim.tv_nsec)};
}

std::string display_folder_path(std::string_view folder) {
  std::string_view t = base::trim(folder);
  if (t.empty()) return {};
  std::size_t end = t.size();
  while (end > 1 && t[end - 1] == '/') --end;
  if (end == 1 && t[0] == '/') return "/";
  return std::string(t.substr(0, end));
}

std::string folder_key(std::string_view display_path) {
  return std::string(display_path);
}

std::string collection_name_for_folder(std::string_view display_path) {
  std::size_t slash = display_path.rfind('/');
  std::string_view last =
      slash == std::string_view::npos ? display_path : display_path.substr(slash + 1);
  if (last.empty()) return "Untitled Collection";
  return std::string(last);
}

bool is_existing_directory(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec);
}

std::string make_collection_id(std::string_view key, int64_t seconds) {
  base::Digester d(base::DigestAlgorithm::kSha256);
  d.update(key);
  d.update(std::string_view("::"));
  uint8_t buf[12];
  auto s = static_cast<uint64_t>(seconds);
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(s >> (8 * i));
  auto pid = static_cast<uint32_t>(::getpid());
  for (int i = 0; i < 4; ++i) buf[8 + i] = static_cast<uint8_t>(pid >> (8 * i));
  d.update(std::span<const uint8_t>(buf, sizeof buf));
  std::vector<uint8_t> digest = d.finish();
  return base::to_hex(std::span<const uint8_t>(digest.data(), 8));
}

bool is_valid_collection_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<fs::path> collection_cover_path(const Library& library, std::string_view id) {
  if (!is_valid_collection_id(id)) return std::nullopt;
  return library.data_dir() / "collection-covers" / (std::string(id) + ".jpg");
}

std::vector<std::string> normalize_collection_tags(const std::vector<std::string>& tags) {
  constexpr std::size_t kMaxTags = 10;
  constexpr std::size_t kMaxTagChars = 32;
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const std::string& text : tags) {
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = text.find(',', start);
      std::string_view piece = std::string_view(text).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start);
      piece = base::trim(piece);
      if (!piece.empty()) {
        std::string key = base::ascii_lowercase(piece);
        bool dup = false;
        for (const auto& s : seen) dup = dup || s == key;
        if (!dup) {
          seen.push_back(std::move(key));
          // The first 32 Unicode scalar values, in the tag's own case.
          std::size_t pos = 0, chars = 0;
          while (pos < piece.size() && chars < kMaxTagChars) {
            auto step = base::decode_utf8(piece, pos);
            pos += step.length == 0 ? 1 : step.length;
            ++chars;
          }
          out.push_back(base::utf8_lossy(piece.substr(0, pos)));
          if (out.size() == kMaxTags) return out;
        }
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

std::string tags_json(const std::vector<std::string>& tags) {
  base::json::Writer w;
  w.begin_array();
  for (const auto& t : tags) w.string(t);
  w.end_array();
  return w.take();
}

std::vector<std::string> parse_tags_json(std::string_view text) {
  auto doc = base::json::parse(text);
  if (!doc || !doc->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& v : doc->as_array()) {
    if (!v.is_string()) return {};
    out.push_back(v.as_string());
  }
  return out;
}

std::string photo_file_name(const PhotoEntry& photo) {
  if (photo.path.empty()) return photo.filename;
  return fs::path(photo.path).filename().native();
}

CachedPhoto photo_cache_row(const PhotoEntry& photo, const fs::path& path, const FileStamp& stamp) {
  CachedPhoto row;
  row.filename = path.empty() ? photo_file_name(photo) : path.filename().native();
  row.file_size = stamp.size;
  row.mtime_unix = stamp.mtime_unix;
  row.ctime_ns = stamp.ctime_ns;
  row.is_raw = photo.is_raw;
  row.width = photo.width;
  row.height = photo.height;
  row.capture = photo.capture;
  row.start_note = photo.start_note;
  row.as_shot_temp = photo.edits.as_shot_temperature;
  row.as_shot_tint = photo.edits.as_shot_tint;
  row.cull = photo.cull;
  return row;
}

CachedPhoto photo_cache_row(const PhotoEntry& photo, const fs::path& path) {
  return photo_cache_row(photo, path, file_stamp(path));
}

bool row_matches_file(const CachedPhoto& row, const FileStamp& now) {
  return now.size != 0 && row.file_size == now.size && row.mtime_unix == now.mtime_unix &&
         row.ctime_ns == now.ctime_ns;
}

bool cull_verdict_carries_over(const CachedPhoto& row, const FileStamp& now,
                               const PhotoEntry& photo) {
  return row.cull && now.size != 0 && row.file_size == now.size &&
         row.mtime_unix == now.mtime_unix && row.width == photo.width &&
         row.height == photo.height &&
         (!row.capture.captured_unix || row.capture.captured_unix == photo.capture.captured_unix);
}

sql::SqlResult<CollectionEntry> collection_from_row(const sql::Statement& row) {
  CollectionEntry e;
  auto tags = row.text(5);
  if (!tags) return std::unexpected(tags.error());
  e.tags = parse_tags_json(*tags);
  TREVANOKE_ASSIGN_OR_RETURN(e.id, row.text(0));
  TREVANOKE_ASSIGN_OR_RETURN(e.name, row.text(1));
  TREVANOKE_ASSIGN_OR_RETURN(e.folder_path, row.text(2));
  TREVANOKE_ASSIGN_OR_RETURN(e.shoot_date, row.text(3));
  TREVANOKE_ASSIGN_OR_RETURN(e.notes, row.text(4));
  TREVANOKE_ASSIGN_OR_RETURN(e.profile_id, row.optional_text(6));
  TREVANOKE_ASSIGN_OR_RETURN(e.status, row.text(7));
  TREVANOKE_ASSIGN_OR_RETURN(e.last_tab, row.text(8));
  int64_t n = 0;
  TREVANOKE_ASSIGN_OR_RETURN(n, row.integer(9));
  e.archived = n != 0;
  auto count = [](int64_t v) { return v < 0 ? uint64_t{0} : static_cast<uint64_t>(v); };
  TREVANOKE_ASSIGN_OR_RETURN(n, row.integer(10));
  e.photo_count = count(n);
  TREVANOKE_ASSIGN_OR_RETURN(n, row.integer(11));
  e.picked_count = count(n);
  TREVANOKE_ASSIGN_OR_RETURN(n, row.integer(12));
  e.edited_count = count(n);
  TREVANOKE_ASSIGN_OR_RETURN(n, row.integer(13));
  e.cover_rev = count(n);
  TREVANOKE_ASSIGN_OR_RETURN(e.gallery_url, row.optional_text(14));
  TREVANOKE_ASSIGN_OR_RETURN(e.gallery_title, row.optional_text(15));
  TREVANOKE_ASSIGN_OR_RETURN(e.created_at, row.integer(16));
  TREVANOKE_ASSIGN_OR_RETURN(e.updated_at, row.integer(17));
  TREVANOKE_ASSIGN_OR_RETURN(e.last_opened_at, row.integer(18));
  return e;
}

std::optional<CullResult> parse_cull_json(std::string_view text) {
  auto doc = base::json::parse(text);
  if (!doc) return std::nullopt;
  auto r = read_cull_result(*doc);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<CullSummary> parse_cull_summary_json(std::string_view text) {
  auto doc = base::json::parse(text);
  if (!doc) return std::nullopt;
  auto r = read_cull_summary(*doc);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace pelquora::app::library

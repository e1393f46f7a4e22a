/*
 * Moves photo rows, cull summaries and run histories between the library database and the
 * application's structs. Photo rows pass through one pair of helpers, bind_cached_photo for
 * writing and cached_photo_from_row for reading, whose numbering must match the SQL texts.
 * Functions that touch the database take the library lock themselves, so those that call another
 * such function close their own lock scope first. Writes of photo rows run in a transaction and
 * report errors, while the reads and the run history answer a database failure with an empty or
 * partial result.
 */
#include "app/library/photo_cache.h"

#include "app/library/collection_status.h"
#include "app/photo_id.h"
#include "trevanoke/base/error.h"

namespace pelquora::app::library {

namespace {

// No cull result becomes an empty optional, stored as NULL, and not as an empty JSON text. The
// COALESCE in save_cull_results relies on that difference.
std::optional<std::string> cull_text(const std::optional<CullResult>& cull) {
  if (!cull) return std::nullopt;
  return to_json(*cull);
}

// SQLite stores reals as doubles. Every float fits a double exactly, so the cast back in
// cached_photo_from_row restores the same value.
std::optional<double> widen(std::optional<float> v) {
  return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
}

// A plain cast would turn a stored -1 into 18446744073709551615; here it becomes 0.
uint64_t non_negative(int64_t v) {
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

// Clamps instead of cutting off the high bits: -5 gives 0, and 5000000000 gives 4294967295.
uint32_t pixel_size(int64_t v) {
  if (v < 0) return 0;
  return v > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(v);
}

// Column numbers follow the SELECT in read_cached_photos and start at 0. The insert's parameters
// start at 1 and put the collection id first, so column n here is parameter n + 2 there: cull_json
// is column 14 and ?16. A new column has to be added to the SELECT, the insert and both helpers.
// The first column that cannot be read ends the function with its error.
sql::SqlResult<CachedPhoto> cached_photo_from_row(const sql::Statement& s) {
  CachedPhoto p;
  auto cull = s.optional_text(14);
  if (!cull) return std::unexpected(cull.error());
  // Two layers are unwrapped: the outer one says whether the read worked, the inner one whether
  // the column was NULL. NULL leaves the photo without a cull result.
  if (*cull) p.cull = parse_cull_json(**cull);
  // File names are handled as raw bytes, since a name on disk need not be valid UTF-8 and has to
  // come back unchanged to match the file.
  TREVANOKE_ASSIGN_OR_RETURN(p.filename, s.file_bytes(0));
  TREVANOKE_ASSIGN_OR_RETURN(const auto file_size, s.integer(1));
  p.file_size = non_negative(file_size);
  TREVANOKE_ASSIGN_OR_RETURN(p.mtime_unix, s.integer(2));
  TREVANOKE_ASSIGN_OR_RETURN(const auto is_raw, s.integer(3));
  p.is_raw = is_raw != 0;
  TREVANOKE_ASSIGN_OR_RETURN(const auto width, s.integer(4));
  p.width = pixel_size(width);
  TREVANOKE_ASSIGN_OR_RETURN(const auto height, s.integer(5));
  p.height = pixel_size(height);
  TREVANOKE_ASSIGN_OR_RETURN(p.capture.captured_unix, s.optional_integer(6));
  TREVANOKE_ASSIGN_OR_RETURN(p.capture.camera, s.text(7));
  TREVANOKE_ASSIGN_OR_RETURN(p.capture.lens, s.text(8));
  TREVANOKE_ASSIGN_OR_RETURN(const auto iso, s.optional_real(9));
  // A NULL leaves the field empty, so an unknown ISO stays distinct from 0.
  if (iso) p.capture.iso = static_cast<float>(*iso);
  TREVANOKE_ASSIGN_OR_RETURN(const auto aperture, s.optional_real(10));
  if (aperture) p.capture.aperture = static_cast<float>(*aperture);
  TREVANOKE_ASSIGN_OR_RETURN(p.capture.shutter, s.optional_text(11));
  TREVANOKE_ASSIGN_OR_RETURN(const auto as_shot_temp, s.real(12));
  p.as_shot_temp = static_cast<float>(as_shot_temp);
  TREVANOKE_ASSIGN_OR_RETURN(const auto as_shot_tint, s.real(13));
  p.as_shot_tint = static_cast<float>(as_shot_tint);
  TREVANOKE_ASSIGN_OR_RETURN(p.start_note, s.optional_text(15));
  TREVANOKE_ASSIGN_OR_RETURN(p.ctime_ns, s.optional_integer(16));
  return p;
}

sql::SqlStatus bind_cached_photo(sql::Statement& s, std::string_view collection_id,
                                 const CachedPhoto& p) {
  // Each bind runs only if those before it succeeded, so the status returned is that of the first
  // failure and the caller can skip running the statement.
  sql::SqlStatus r = s.bind(1, collection_id);
  if (r) r = s.bind_file_bytes(2, p.filename);
  // SQLite integers are signed 64-bit, so the unsigned size is converted with saturation instead
  // of wrapping to a negative number.
  if (r) r = s.bind(3, sql::saturating_int64(p.file_size));
  if (r) r = s.bind(4, p.mtime_unix);
  if (r) r = s.bind(5, int64_t{p.is_raw ? 1 : 0});
  if (r) r = s.bind(6, int64_t{p.width});
  if (r) r = s.bind(7, int64_t{p.height});
  if (r) r = s.bind(8, p.capture.captured_unix);
  if (r) r = s.bind(9, p.capture.camera);
  if (r) r = s.bind(10, p.capture.lens);
  if (r) r = s.bind(11, widen(p.capture.iso));
  if (r) r = s.bind(12, widen(p.capture.aperture));
  if (r) r = s.bind(13, p.capture.shutter);
  if (r) r = s.bind(14, static_cast<double>(p.as_shot_temp));
  if (r) r = s.bind(15, static_cast<double>(p.as_shot_tint));
  if (r) r = s.bind(16, cull_text(p.cull));
  if (r) r = s.bind(17, p.start_note);
  if (r) r = s.bind(18, p.ctime_ns);
  return r;
}

// A macro rather than a constant, so that save_cull_results can append its ON CONFLICT clause by
// literal concatenation. The parameter numbers are those bind_cached_photo uses.
#define PELQUORA_PHOTO_INSERT                                                                   \
  "INSERT INTO collection_photos (collection_id, filename, file_size, mtime_unix, is_raw,"      \
  " width, height, captured_unix, camera, lens, iso, aperture, shutter, as_shot_temp,"          \
  " as_shot_tint, cull_json, start_note, ctime_ns) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9," \
  " ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)"

}  // namespace

CachedPhotoMap read_cached_photos(Library& library, std::string_view collection_id) {
  CachedPhotoMap map;
  // Held until the function returns, because the statement keeps stepping on the shared
  // connection.
  auto lock = library.lock();
  auto stmt = lock->prepare(
      "SELECT filename, file_size, mtime_unix, is_raw, width, height, captured_unix, camera,"
      " lens, iso, aperture, shutter, as_shot_temp, as_shot_tint, cull_json, start_note, ctime_ns"
      " FROM collection_photos WHERE collection_id = ?1");
  if (!stmt || !stmt->bind(1, collection_id)) return map;
  for (;;) {
    auto row = stmt->step();
    // A step error and the end of the rows both stop the loop, so the caller cannot tell a partial
    // map from a complete one.
    if (!row || !*row) break;
    auto p = cached_photo_from_row(*stmt);
    if (!p) continue;  // an unreadable row is dropped
    // The key is copied out first because the next line moves the whole photo, including its own
    // filename, into the map.
    std::string name = p->filename;
    map.insert_or_assign(std::move(name), std::move(*p));
  }
  return map;
}

Outcome<void> refresh_cached_photos(Library& library, std::string_view collection_id,
                                    const std::vector<CachedPhoto>& rows) {
  // The lock is declared before the transaction and so is released after it: a return before the
  // commit ends the transaction while the connection is still held.
  auto lock = library.lock();
  auto tx = sql::Transaction::begin(lock.connection());
  if (!tx) return std::unexpected("Could not start library transaction: " + tx.error().message);
  {
    // Deleting first also removes rows of files no longer in the list; an empty list simply clears
    // the collection. The inner scope finishes this statement before the inserts begin.
    auto del = lock->prepare("DELETE FROM collection_photos WHERE collection_id = ?1");
    // A failed prepare is turned into a status, so one check below covers prepare, bind and run.
    auto r = del ? del->bind(1, collection_id) : sql::SqlStatus(std::unexpected(del.error()));
    if (r) r = del->run();
    if (!r) return std::unexpected("Could not refresh collection photos: " + r.error().message);
  }
  auto insert = lock->prepare(PELQUORA_PHOTO_INSERT);
  if (!insert) {
    return std::unexpected("Could not prepare photo cache insert: " + insert.error().message);
  }
  for (const CachedPhoto& p : rows) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
    // round starts with a reset. Before the first row it has no effect.
    insert->reset();
    auto r = bind_cached_photo(*insert, collection_id, p);
    if (r) r = insert->run();
    // This insert has no conflict clause, so two entries with the same filename fail on the
    // uniqueness of collection and filename, and the earlier rows are restored with the rest of
    // the transaction.
    if (!r) return std::unexpected("Could not insert cached photo row: " + r.error().message);
  }
  if (auto c = tx->commit(); !c) {
    return std::unexpected("Could not commit collection photo cache: " + c.error().message);
  }
  return {};
}

Outcome<void> save_cull_results(Library& library, std::string_view collection_id,
                                const std::vector<PhotoEntry>& photos, const CullSummary& summary) {
  // The JSON text and the rows are built before the lock is taken, which keeps that work out of
  // the time other users of the library have to wait.
  const std::string summary_text = to_json(summary);
  std::vector<CachedPhoto> rows;
  rows.reserve(photos.size());
  for (const PhotoEntry& photo : photos) rows.push_back(photo_cache_row(photo, photo.path));
  const int64_t now = now_unix();
  {
    auto lock = library.lock();
    auto tx = sql::Transaction::begin(lock.connection());
    if (!tx) return std::unexpected("Could not start cull save transaction: " + tx.error().message);
    {
      // A collection deleted meanwhile must not read as a successful save.
      auto exists = lock->prepare("SELECT 1 FROM collections WHERE id = ?1");
      auto b =
          exists ? exists->bind(1, collection_id) : sql::SqlStatus(std::unexpected(exists.error()));
      // The step has three outcomes: an error, no row, or a row. Only the last lets the save go
      // on; the other two return different messages.
      auto row = b ? exists->step() : sql::SqlResult<bool>(std::unexpected(b.error()));
      if (!row) return std::unexpected("Could not save cull summary: " + row.error().message);
      if (!*row) return std::unexpected(std::string("Collection not found."));
    }
    // A photo not yet cached gets a full row. For a known one only the size, the times and the
    // cull result change, so its dimensions, capture data and start note stay as stored. The
    // COALESCE keeps an earlier cull result when this photo brings none: a stored result with a
    // NULL input survives, while a new result replaces it.
    auto upsert = lock->prepare(PELQUORA_PHOTO_INSERT
                                " ON CONFLICT(collection_id, filename) DO UPDATE SET"
                                " file_size = excluded.file_size, mtime_unix = excluded.mtime_unix,"
                                " ctime_ns = excluded.ctime_ns,"
                                " cull_json = COALESCE(excluded.cull_json, cull_json)");
    if (!upsert) return std::unexpected("Could not prepare cull upsert: " + upsert.error().message);
    for (const CachedPhoto& p : rows) {
      upsert->reset();
      auto r = bind_cached_photo(*upsert, collection_id, p);
      if (r) r = upsert->run();
      if (!r) {
        return std::unexpected("Could not save cull result for " +
                               utf8_replace_invalid(p.filename) + ": " + r.error().message);
      }
    }
    auto update = lock->prepare(
        "UPDATE collections SET last_cull_summary_json = ?1, updated_at = ?2 WHERE id = ?3");
    sql::SqlStatus r =
        update ? update->bind(1, summary_text) : sql::SqlStatus(std::unexpected(update.error()));
    if (r) r = update->bind(2, now);
    if (r) r = update->bind(3, collection_id);
    if (r) r = update->run();
    if (!r) return std::unexpected("Could not save cull summary: " + r.error().message);
    // The change count describes the latest write on the connection, so it is read directly after
    // the update, under the same lock and before the commit. Zero means that no collection has
    // this id, and returning here leaves the photo rows unsaved too.
    if (lock->changes() == 0) return std::unexpected(std::string("Collection not found."));
    if (auto c = tx->commit(); !c) {
      return std::unexpected("Could not commit cull results: " + c.error().message);
    }
  }
  // Runs once the block above has committed and released the lock. The cull results are stored by
  // then, so nothing that happens while counting can undo them.
  update_collection_counts(library, collection_id, photos);
  return {};
}

// An unknown collection, one without a stored summary and a database failure all give an empty
// result.
std::optional<CullSummary> read_last_cull_summary(Library& library,
                                                  std::string_view collection_id) {
  auto lock = library.lock();
  auto stmt = lock->prepare("SELECT last_cull_summary_json FROM collections WHERE id = ?1");
  if (!stmt || !stmt->bind(1, collection_id)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto text = stmt->optional_text(0);
  // Checks the read first and NULL second; a collection without a saved summary stops here.
  if (!text || !*text) return std::nullopt;
  return parse_cull_summary_json(**text);
}

std::optional<FolderRunHistory> read_folder_run_history(Library& library,
                                                        std::string_view folder_path) {
  const std::string display = display_folder_path(folder_path);
  if (display.empty()) return std::nullopt;
  // The key is derived from the display form, just as in record_folder_run, so both reach the same
  // row. A path whose display form is empty has no history.
  const std::string key = folder_key(display);
  auto lock = library.lock();
  auto stmt = lock->prepare(
      "SELECT last_cull_at, last_cull_engine, last_cull_analyzed, last_cull_keepers,"
      " last_edit_at, last_edit_profile, last_edit_count FROM folder_run_history"
      " WHERE folder_key = ?1");
  if (!stmt || !stmt->bind(1, key)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  FolderRunHistory h;
  // Keeps "no such run" apart from a run that counted nothing: NULL stays empty, 0 stays 0, and a
  // negative value becomes 0.
  auto count = [](std::optional<int64_t> v) -> std::optional<uint64_t> {
    if (!v) return std::nullopt;
    return non_negative(*v);
  };
  auto cull_at = stmt->optional_integer(0);
  auto engine = stmt->optional_text(1);
  auto analyzed = stmt->optional_integer(2);
  auto keepers = stmt->optional_integer(3);
  auto edit_at = stmt->optional_integer(4);
  auto profile = stmt->optional_text(5);
  auto edited = stmt->optional_integer(6);
  // These test whether the reads worked, not whether the columns hold values. NULLs are normal, as
  // a folder may have had only one kind of run, but one failed read discards the whole record.
  if (!cull_at || !engine || !analyzed || !keepers || !edit_at || !profile || !edited) {
    return std::nullopt;
  }
  h.last_cull_at = *cull_at;
  h.last_cull_engine = *engine;
  h.last_cull_analyzed = count(*analyzed);
  h.last_cull_keepers = count(*keepers);
  h.last_edit_at = *edit_at;
  h.last_edit_profile = *profile;
  h.last_edit_count = count(*edited);
  return h;
}

namespace {

// Upserts one folder's row of folder_run_history: `text` binds the folder key, its display path
// and the time as ?1 to ?3, and bind_run binds the run's own columns from ?4. The row is read
// back afterwards; a failing write leaves the row as it was.
template <class BindRun>
std::optional<FolderRunHistory> record_folder_run(Library& library, std::string_view folder_path,
                                                  sql::SqlText text, BindRun&& bind_run) {
  const std::string display = display_folder_path(folder_path);
  if (display.empty()) return std::nullopt;
  const std::string key = folder_key(display);
  const int64_t now = now_unix();
  {
    // The block ends the lock before read_folder_run_history is called, since that function takes
    // the lock itself.
    auto lock = library.lock();
    auto stmt = lock->prepare(text);
    if (stmt) {
      auto r = stmt->bind(1, key);
      if (r) r = stmt->bind(2, display);
      if (r) r = stmt->bind(3, now);
      if (r) r = bind_run(*stmt);
      // The write status is dropped on purpose of the signature, which has no room for an error:
      // after a failure the caller receives the previous record, or nothing for a new folder.
      if (r) (void)stmt->run();
    }
  }
  // The display path goes through display_folder_path a second time in the read, so finding the
  // row depends on that function leaving its own output unchanged.
  return read_folder_run_history(library, display);
}

}  // namespace

// Names only the cull columns in both halves of the upsert, so the latest edit run stored in the
// same row survives. A second cull run of the folder overwrites the first; no list of runs is
// kept.
std::optional<FolderRunHistory> record_cull_run(Library& library, std::string_view folder_path,
                                                std::string_view engine, uint64_t analyzed,
                                                uint64_t keepers) {
  return record_folder_run(
      library, folder_path,
      "INSERT INTO folder_run_history (folder_key, folder_path, last_cull_at, last_cull_engine,"
      " last_cull_analyzed, last_cull_keepers) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
      " ON CONFLICT(folder_key) DO UPDATE SET folder_path = excluded.folder_path,"
      " last_cull_at = excluded.last_cull_at, last_cull_engine = excluded.last_cull_engine,"
      " last_cull_analyzed = excluded.last_cull_analyzed,"
      " last_cull_keepers = excluded.last_cull_keepers",
      [&](sql::Statement& stmt) {
        // Numbering continues at ?4 because record_folder_run has bound ?1 to ?3. The captured
        // references remain valid, as the lambda is called before this function returns.
        auto r = stmt.bind(4, engine);
        if (r) r = stmt.bind(5, sql::saturating_int64(analyzed));
        if (r) r = stmt.bind(6, sql::saturating_int64(keepers));
        return r;
      });
}

// The counterpart of record_cull_run: it writes the edit columns and leaves the cull columns
// alone, so one row carries the latest run of both kinds.
std::optional<FolderRunHistory> record_edit_run(Library& library, std::string_view folder_path,
                                                std::string_view profile, uint64_t count) {
  return record_folder_run(
      library, folder_path,
      "INSERT INTO folder_run_history (folder_key, folder_path, last_edit_at, last_edit_profile,"
      " last_edit_count) VALUES (?1, ?2, ?3, ?4, ?5)"
      " ON CONFLICT(folder_key) DO UPDATE SET folder_path = excluded.folder_path,"
      " last_edit_at = excluded.last_edit_at, last_edit_profile = excluded.last_edit_profile,"
      " last_edit_count = excluded.last_edit_count",
      [&](sql::Statement& stmt) {
        auto r = stmt.bind(4, profile);
        if (r) r = stmt.bind(5, sql::saturating_int64(count));
        return r;
      });
}

}  // namespace pelquora::app::library

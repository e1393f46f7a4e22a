/*
 * Keeps the rows of the collections table and turns them into CollectionEntry values, with error
 * text ready to show when a step fails. Paths go through the same steps wherever a folder is
 * looked up, created or relocated: normalise, make the display form, derive the folder key, so
 * that one folder meets one row. Statements run under the library lock, inside a scope that ends
 * before the file system is probed. Creating, updating and relocating finish by reading the row
 * back through read_collection_row, so the caller gets what was stored rather than what was sent.
 * Fields and relocation change inside a transaction, while the smaller writes are single
 * statements.
 */
#include "app/library/collections.h"

#include <system_error>

#include "app/recent_folders.h"
#include "trevanoke/base/text.h"

namespace pelquora::app::library {

namespace fs = std::filesystem;
namespace base = trevanoke::base;

namespace {

std::string trimmed(std::string_view s) {
  return std::string(base::trim(s));
}

// Steps a statement that is already bound and keeps three outcomes apart: an error with the
// caller's prefix, an empty optional when no row matches, or the decoded entry. It leaves the file
// system flags to the caller, because it runs while the lock is held.
Outcome<std::optional<CollectionEntry>> read_one(Library& library, sql::Statement& stmt,
                                                 const char* prefix) {
  auto row = stmt.step();
  if (!row) return std::unexpected(prefix + row.error().message);
  if (!*row) return std::optional<CollectionEntry>();
  auto e = collection_from_row(stmt);
  if (!e) return std::unexpected(prefix + e.error().message);
  return std::optional<CollectionEntry>(std::move(*e));
}

// Binds the values to ?1, ?2 and so on in argument order, so the order at each call must follow
// the numbers in the SQL text. A number that the SQL uses twice takes one argument.
template <class... Binds>
sql::SqlStatus bind_all(sql::Statement& stmt, const Binds&... values) {
  // The index is raised before each bind, so the first value goes to 1. After a failed bind the
  // remaining values are skipped and that first error is returned.
  int index = 0;
  sql::SqlStatus status;
  ((status = status ? stmt.bind(++index, values) : status), ...);
  return status;
}

// Turns "no such row" into an error with the given text, since callers have just written the row
// and need an entry. It takes the library lock through read_collection_row, so callers run it
// after their own lock scope has closed.
Outcome<CollectionEntry> reload(Library& library, std::string_view id, const char* missing) {
  auto e = read_collection_row(library, id);
  if (!e) return std::unexpected(e.error());
  if (!*e) return std::unexpected(std::string(missing));
  return std::move(**e);
}

}  // namespace

void fill_collection_probes(Library& library, CollectionEntry& e) {
  // The answer holds only for the moment of the call: a drive unplugged later leaves the flag
  // stale until the entry is read again.
  e.folder_online = is_existing_directory(e.folder_path);
  std::error_code ec;
  auto cover = collection_cover_path(library, e.id);
  // No cover path counts as no cover. The error_code overload makes a file system error read as
  // false instead of throwing out of a plain read.
  e.has_cover = cover && fs::is_regular_file(*cover, ec);
}

// The match is exact and case-sensitive: "edit" passes, "Edit" and "" do not. Both creating a
// collection and saving its last tab rely on this check to keep other values out of last_tab.
bool is_collection_tab(std::string_view tab) {
  return tab == "cull" || tab == "edit" || tab == "deliver";
}

Outcome<std::optional<CollectionEntry>> read_collection_row(Library& library, std::string_view id) {
  // Declared outside the lock scope so that the row survives it: the statement is finalised and
  // the lock released before the probes touch a disk that may be slow or offline.
  Outcome<std::optional<CollectionEntry>> result;
  {
    auto lock = library.lock();
    auto stmt =
        lock->prepare("SELECT " PELQUORA_COLLECTION_COLUMNS " FROM collections WHERE id = ?1");
    if (!stmt) return std::unexpected("Could not read collection: " + stmt.error().message);
    if (auto b = stmt->bind(1, id); !b) {
      return std::unexpected("Could not read collection: " + b.error().message);
    }
    result = read_one(library, *stmt, "Could not read collection: ");
  }
  // The first test is for an error, the second for a missing row; the probes need a real entry,
  // and both other outcomes pass through unchanged.
  if (result && *result) fill_collection_probes(library, **result);
  return result;
}

Outcome<std::optional<CollectionEntry>> find_collection_row_by_folder(Library& library,
                                                                      std::string_view path) {
  auto folder = normalize_folder_path(path);
  if (!folder) return std::unexpected(folder.error());
  // The key is made from the display form, as in creating and relocating. Deriving it straight
  // from the caller's path could give another key and miss the stored row.
  const std::string key = folder_key(display_folder_path(*folder));
  Outcome<std::optional<CollectionEntry>> result;
  {
    auto lock = library.lock();
    auto stmt = lock->prepare("SELECT " PELQUORA_COLLECTION_COLUMNS
                              " FROM collections WHERE folder_key = ?1");
    if (!stmt) {
      return std::unexpected("Could not look up collection by folder: " + stmt.error().message);
    }
    if (auto b = stmt->bind(1, std::string_view(key)); !b) {
      return std::unexpected("Could not look up collection by folder: " + b.error().message);
    }
    result = read_one(library, *stmt, "Could not look up collection by folder: ");
  }
  if (result && *result) fill_collection_probes(library, **result);
  return result;
}

Outcome<std::vector<CollectionEntry>> list_collection_rows(Library& library) {
  std::vector<CollectionEntry> list;
  {
    auto lock = library.lock();
    // Archived rows hold 1 and the others 0, so ascending order puts active collections first.
    // Within each group the latest opened comes first, and creation time settles ties.
    auto stmt = lock->prepare("SELECT " PELQUORA_COLLECTION_COLUMNS
                              " FROM collections"
                              " ORDER BY archived ASC, last_opened_at DESC, created_at DESC");
    if (!stmt) return std::unexpected("Could not query collections: " + stmt.error().message);
    // The first step is checked apart from the later ones: a failure here means nothing could be
    // read and is reported, instead of passing for an empty library.
    auto first = stmt->step();
    if (!first) return std::unexpected("Could not read collections: " + first.error().message);
    bool has_row = *first;
    while (has_row) {
      auto e = collection_from_row(*stmt);
      if (e) list.push_back(std::move(*e));  // an unreadable row is left out
      auto next = stmt->step();
      has_row = next && *next;  // a failure ends the list with the rows read so far
    }
  }
  // Probing each folder and cover waits until the lock is released, so a long list on slow drives
  // does not hold up other users of the library.
  for (auto& e : list) fill_collection_probes(library, e);
  return list;
}

Outcome<CollectionEntry> create_collection_row(Library& library,
                                               const CreateCollectionInput& input) {
  auto folder = normalize_folder_path(input.folder_path);
  if (!folder) return std::unexpected(folder.error());
  const std::string display = display_folder_path(*folder);
  if (!is_existing_directory(display)) return std::unexpected("Folder does not exist: " + display);
  const std::string key = folder_key(display);
  const std::string given_name = trimmed(input.name);
  // The folder's name stands in only for a new row. The re-link below binds given_name instead, so
  // a blank input cannot replace a name chosen earlier with the folder's name.
  const std::string name = given_name.empty() ? collection_name_for_folder(display) : given_name;
  const std::string shoot_date = trimmed(input.shoot_date);
  const std::string notes = trimmed(input.notes);
  // Missing and blank profile ids both become an empty optional, bound as NULL: a new row then has
  // no profile, and a re-linked one keeps its own.
  std::optional<std::string> profile;
  if (input.profile_id) {
    std::string p = trimmed(*input.profile_id);
    if (!p.empty()) profile = std::move(p);
  }
  const std::vector<std::string> tags = normalize_collection_tags(input.tags);
  // An unknown tab is dropped rather than refused. A new row then starts on "cull", while a
  // re-linked row keeps the tab it had.
  const std::optional<std::string> tab =
      input.last_tab && is_collection_tab(*input.last_tab) ? input.last_tab : std::nullopt;
  const int64_t now = now_unix();

  std::string id;
  {
    // One lock covers both the lookup by folder key and the write that follows, so no other holder
    // of the lock can add a collection for the same folder in between.
    auto lock = library.lock();
    auto find = lock->prepare("SELECT id FROM collections WHERE folder_key = ?1");
    if (!find) {
      return std::unexpected("Could not check existing collections: " + find.error().message);
    }
    std::optional<std::string> existing;
    if (auto b = find->bind(1, std::string_view(key)); !b) {
      return std::unexpected("Could not check existing collections: " + b.error().message);
    }
    auto row = find->step();
    if (!row)
      return std::unexpected("Could not check existing collections: " + row.error().message);
    if (*row) {
      auto v = find->text(0);
      if (!v) return std::unexpected("Could not check existing collections: " + v.error().message);
      existing = std::move(*v);
    }
    if (existing) {
      // Re-link: the folder keeps its one collection. A blank name keeps the name the user gave
      // the collection before, as do the other fields the input leaves empty.
      auto update = lock->prepare(
          "UPDATE collections SET name = COALESCE(?1, name), folder_path = ?2,"
          " shoot_date = COALESCE(?3, shoot_date), notes = COALESCE(?4, notes),"
          " tags_json = COALESCE(?5, tags_json), profile_id = COALESCE(?6, profile_id),"
          " last_tab = COALESCE(?7, last_tab), archived = 0, updated_at = ?8,"
          " last_opened_at = ?8 WHERE id = ?9");
      if (!update) {
        return std::unexpected("Could not update existing collection: " + update.error().message);
      }
      // Empty text becomes NULL, which COALESCE replaces with the column's present value. A shoot
      // date of "  " trims to "", binds as NULL and leaves a stored "2024-05-01" alone. Re-linking
      // therefore cannot clear a field; update_collection_fields can.
      auto opt = [](const std::string& s) {
        return s.empty() ? std::optional<std::string>() : std::optional<std::string>(s);
      };
      // Nine values for ?1 to ?9, with now at ?8 serving both updated_at and last_opened_at.
      // Status, counts, cover and creation time are not in the statement, so a re-linked
      // collection keeps them, but it does leave the archive.
      auto b = bind_all(*update, opt(given_name), display, opt(shoot_date), opt(notes),
                        tags.empty() ? std::optional<std::string>() : tags_json(tags), profile, tab,
                        now, *existing);
      if (b) b = update->run();
      if (!b) return std::unexpected("Could not update existing collection: " + b.error().message);
      id = *existing;
    } else {
      id = make_collection_id(key, now);
      auto insert = lock->prepare(
          "INSERT INTO collections (id, name, folder_path, folder_key, shoot_date, notes,"
          " tags_json, profile_id, status, last_tab, archived, photo_count, picked_count,"
          " edited_count, cover_filename, cover_rev, gallery_url, gallery_title,"
          " last_cull_summary_json, created_at, updated_at, last_opened_at)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'new', ?9, 0, 0, 0, 0, NULL, 0, NULL, NULL,"
          " NULL, ?10, ?10, ?10)");
      if (!insert) return std::unexpected("Could not create collection: " + insert.error().message);
      // Ten values for ?1 to ?10; now fills the three time columns, so a new row starts with them
      // equal. Unlike the re-link, empty dates and notes are stored as empty text.
      auto b = bind_all(*insert, id, name, display, key, shoot_date, notes, tags_json(tags),
                        profile, tab.value_or("cull"), now);
      if (b) b = insert->run();
      if (!b) return std::unexpected("Could not create collection: " + b.error().message);
    }
  }
  return reload(library, id, "Created collection could not be reloaded.");
}

// Each optional field that is present gets its own UPDATE, and absent ones are not touched. With
// no field to change, the transaction commits without writing and updated_at stays as it was.
Outcome<CollectionEntry> update_collection_fields(Library& library,
                                                  const UpdateCollectionInput& input) {
  const int64_t now = now_unix();
  {
    auto lock = library.lock();
    // An UPDATE whose id matches nothing still succeeds in SQL, so the row is looked up first to
    // report an unknown id.
    auto find = lock->prepare("SELECT id FROM collections WHERE id = ?1");
    if (!find) return std::unexpected("Could not read collection: " + find.error().message);
    auto b = find->bind(1, std::string_view(input.id));
    // A failed bind is carried on as a failed step, so the one check below reports both.
    auto row = b ? find->step() : sql::SqlResult<bool>(std::unexpected(b.error()));
    if (!row) return std::unexpected("Could not read collection: " + row.error().message);
    if (!*row) return std::unexpected(std::string("Collection not found."));
    find = std::unexpected(sql::SqlError{});  // finalise before the transaction

    // All changes in one transaction: a failure part-way leaves none of them applied.
    auto tx = sql::Transaction::begin(lock.connection());
    if (!tx) return std::unexpected("Could not start library transaction: " + tx.error().message);

    // Takes the result of prepare as it is, so prepare, bind and run failures share one prefix.
    // Every statement passed in must number its parameters the same way: ?1 the new value, ?2 the
    // time, ?3 the id.
    auto apply = [&](sql::SqlResult<sql::Statement> stmt, const char* prefix,
                     auto value) -> Outcome<void> {
      if (!stmt) return std::unexpected(prefix + stmt.error().message);
      auto r = bind_all(*stmt, value, now, input.id);
      if (r) r = stmt->run();
      if (!r) return std::unexpected(prefix + r.error().message);
      return {};
    };
    Outcome<void> r;
    if (input.name) {
      std::string name = trimmed(*input.name);
      // A blank name is ignored, so a collection cannot lose its name here. Blank dates and notes
      // are written as empty text, which is how they are cleared.
      if (!name.empty()) {
        r = apply(lock->prepare("UPDATE collections SET name = ?1, updated_at = ?2 WHERE id = ?3"),
                  "Could not rename collection: ", name);
        if (!r) return std::unexpected(r.error());
      }
    }
    if (input.shoot_date) {
      r = apply(
          lock->prepare("UPDATE collections SET shoot_date = ?1, updated_at = ?2 WHERE id = ?3"),
          "Could not update shoot date: ", trimmed(*input.shoot_date));
      if (!r) return std::unexpected(r.error());
    }
    if (input.notes) {
      r = apply(lock->prepare("UPDATE collections SET notes = ?1, updated_at = ?2 WHERE id = ?3"),
                "Could not update notes: ", trimmed(*input.notes));
      if (!r) return std::unexpected(r.error());
    }
    if (input.tags) {
      r = apply(
          lock->prepare("UPDATE collections SET tags_json = ?1, updated_at = ?2 WHERE id = ?3"),
          "Could not update tags: ", tags_json(normalize_collection_tags(*input.tags)));
      if (!r) return std::unexpected(r.error());
    }
    if (input.profile_id.kind != ProfileIdChange::Kind::kKeep) {
      std::optional<std::string> profile;
      // Any kind other than kKeep and kSet leaves the optional empty and so stores NULL, removing
      // the profile. Setting a blank id has the same effect.
      if (input.profile_id.kind == ProfileIdChange::Kind::kSet) {
        std::string p = trimmed(input.profile_id.value);
        if (!p.empty()) profile = std::move(p);
      }
      r = apply(
          lock->prepare("UPDATE collections SET profile_id = ?1, updated_at = ?2 WHERE id = ?3"),
          "Could not update profile: ", profile);
      if (!r) return std::unexpected(r.error());
    }
    if (input.archived) {
      r = apply(
          lock->prepare("UPDATE collections SET archived = ?1, updated_at = ?2 WHERE id = ?3"),
          "Could not update archive status: ", int64_t{*input.archived ? 1 : 0});
      if (!r) return std::unexpected(r.error());
    }
    if (auto c = tx->commit(); !c) {
      return std::unexpected("Could not commit collection update: " + c.error().message);
    }
  }
  return reload(library, input.id, "Collection not found after update.");
}

Outcome<CollectionEntry> relocate_collection_row(Library& library, std::string_view id,
                                                 std::string_view new_folder_path) {
  auto folder = normalize_folder_path(new_folder_path);
  if (!folder) return std::unexpected(folder.error());
  const std::string display = display_folder_path(*folder);
  if (!is_existing_directory(display)) {
    return std::unexpected("Selected folder does not exist: " + display);
  }
  const std::string key = folder_key(display);
  const int64_t now = now_unix();
  {
    auto lock = library.lock();
    // Declared after the lock, so it is destroyed first: a return before the commit ends the
    // transaction while the connection is still held.
    auto tx = sql::Transaction::begin(lock.connection());
    if (!tx) {
      return std::unexpected("Could not start relocation transaction: " + tx.error().message);
    }
    {
      // The collection's own row is left out of the check, so choosing its present folder again is
      // allowed and just rewrites the path and time.
      auto other = lock->prepare("SELECT name FROM collections WHERE folder_key = ?1 AND id <> ?2");
      if (!other)
        return std::unexpected("Could not verify folder uniqueness: " + other.error().message);
      auto b = bind_all(*other, key, id);
      auto row = b ? other->step() : sql::SqlResult<bool>(std::unexpected(b.error()));
      if (!row)
        return std::unexpected("Could not verify folder uniqueness: " + row.error().message);
      if (*row) {
        auto name = other->text(0);
        if (!name)
          return std::unexpected("Could not verify folder uniqueness: " + name.error().message);
        return std::unexpected("That folder is already linked to collection \"" + *name + "\".");
      }
    }
    // Must be read before the UPDATE below overwrites folder_key, or the history could no longer
    // be found. For an unknown id it stays empty, and the change count reports the missing row.
    std::optional<std::string> old_key;
    {
      auto cur = lock->prepare("SELECT folder_key FROM collections WHERE id = ?1");
      if (!cur) {
        return std::unexpected("Could not read previous collection folder: " + cur.error().message);
      }
      auto b = cur->bind(1, id);
      auto row = b ? cur->step() : sql::SqlResult<bool>(std::unexpected(b.error()));
      if (!row) {
        return std::unexpected("Could not read previous collection folder: " + row.error().message);
      }
      if (*row) {
        auto k = cur->text(0);
        if (!k) {
          return std::unexpected("Could not read previous collection folder: " + k.error().message);
        }
        old_key = std::move(*k);
      }
    }
    {
      auto update = lock->prepare(
          "UPDATE collections SET folder_path = ?1, folder_key = ?2, updated_at = ?3 WHERE id = "
          "?4");
      if (!update)
        return std::unexpected("Could not relocate collection: " + update.error().message);
      auto b = bind_all(*update, display, key, now, id);
      if (b) b = update->run();
      if (!b) return std::unexpected("Could not relocate collection: " + b.error().message);
      // The count belongs to the latest write on the connection, so it has to be read before the
      // history statements run.
      if (lock->changes() == 0) return std::unexpected(std::string("Collection not found."));
    }
    // With equal keys the merge would write the history row onto itself and the DELETE would then
    // remove it, so the move runs only when the key really changes.
    if (old_key && *old_key != key) {
      // The folder's run history moves with it; when the new folder has a history of its own,
      // each record (cull, edit) keeps the later of the two, a tie going to the moved row.
      auto merge = lock->prepare(
          "INSERT INTO folder_run_history (folder_key, folder_path, last_cull_at,"
          " last_cull_engine, last_cull_analyzed, last_cull_keepers, last_edit_at,"
          " last_edit_profile, last_edit_count)"
          " SELECT ?1, ?2, last_cull_at, last_cull_engine, last_cull_analyzed, last_cull_keepers,"
          " last_edit_at, last_edit_profile, last_edit_count FROM folder_run_history"
          " WHERE folder_key = ?3 AND true"
          " ON CONFLICT(folder_key) DO UPDATE SET folder_path = excluded.folder_path,"
          " last_cull_at = CASE WHEN COALESCE(excluded.last_cull_at, -1) >="
          "   COALESCE(last_cull_at, -1) THEN excluded.last_cull_at ELSE last_cull_at END,"
          " last_cull_engine = CASE WHEN COALESCE(excluded.last_cull_at, -1) >="
          "   COALESCE(last_cull_at, -1) THEN excluded.last_cull_engine ELSE last_cull_engine END,"
          " last_cull_analyzed = CASE WHEN COALESCE(excluded.last_cull_at, -1) >="
          "   COALESCE(last_cull_at, -1) THEN excluded.last_cull_analyzed"
          "   ELSE last_cull_analyzed END,"
          " last_cull_keepers = CASE WHEN COALESCE(excluded.last_cull_at, -1) >="
          "   COALESCE(last_cull_at, -1) THEN excluded.last_cull_keepers"
          "   ELSE last_cull_keepers END,"
          " last_edit_at = CASE WHEN COALESCE(excluded.last_edit_at, -1) >="
          "   COALESCE(last_edit_at, -1) THEN excluded.last_edit_at ELSE last_edit_at END,"
          " last_edit_profile = CASE WHEN COALESCE(excluded.last_edit_at, -1) >="
          "   COALESCE(last_edit_at, -1) THEN excluded.last_edit_profile"
          "   ELSE last_edit_profile END,"
          " last_edit_count = CASE WHEN COALESCE(excluded.last_edit_at, -1) >="
          "   COALESCE(last_edit_at, -1) THEN excluded.last_edit_count ELSE last_edit_count END");
      // Binds the new key, the new path and the old key. Say the moved row has a cull at 100 and
      // an edit at 50, and the new folder a cull at 200 and no edit: 100 >= 200 fails, so the cull
      // columns stay, while 50 >= -1 holds, so the edit columns move. Without old history the
      // SELECT yields nothing and nothing is inserted.
      if (merge && bind_all(*merge, key, display, *old_key)) (void)merge->run();
      auto drop = lock->prepare("DELETE FROM folder_run_history WHERE folder_key = ?1");
      if (drop && drop->bind(1, std::string_view(*old_key))) (void)drop->run();
    }
    if (auto c = tx->commit(); !c) {
      return std::unexpected("Could not commit collection relocation: " + c.error().message);
    }
  }
  return reload(library, id, "Collection not found after relocation.");
}

// Removes the library's row and cover image; the photo folder is not touched. An id that matches
// no row also counts as success.
Outcome<void> delete_collection_row(Library& library, std::string_view id) {
  {
    auto lock = library.lock();
    auto stmt = lock->prepare("DELETE FROM collections WHERE id = ?1");
    if (!stmt)
      return std::unexpected("Could not remove collection from library: " + stmt.error().message);
    auto b = stmt->bind(1, id);
    if (b) b = stmt->run();
    if (!b)
      return std::unexpected("Could not remove collection from library: " + b.error().message);
  }
  // The cover goes only after the row is deleted, so a failed delete leaves the collection with
  // its image. An error removing the file is ignored, since the collection itself is already gone.
  if (auto cover = collection_cover_path(library, id)) {
    std::error_code ec;
    fs::remove(*cover, ec);
  }
  return {};
}

Outcome<void> set_collection_last_tab_row(Library& library, std::string_view id,
                                          std::string_view tab) {
  // An unknown tab is reported as success with nothing written, so the stored tab and opening time
  // both stay.
  if (!is_collection_tab(tab)) return {};
  const int64_t now = now_unix();
  auto lock = library.lock();
  auto stmt =
      lock->prepare("UPDATE collections SET last_tab = ?1, last_opened_at = ?2 WHERE id = ?3");
  if (!stmt) return std::unexpected("Could not save collection tab: " + stmt.error().message);
  // Saving a tab also counts as opening the collection, which moves it up in the list. It leaves
  // updated_at alone, because no detail of the collection has changed.
  auto b = bind_all(*stmt, tab, now, id);
  if (b) b = stmt->run();
  if (!b) return std::unexpected("Could not save collection tab: " + b.error().message);
  return {};
}

// Returns nothing and drops failures, since the opening time only affects list order.
// run_folder_scan calls it before reading the row, so the entry it replies with carries the new
// time.
void touch_collection_opened(Library& library, std::string_view id) {
  const int64_t now = now_unix();
  auto lock = library.lock();
  auto stmt = lock->prepare("UPDATE collections SET last_opened_at = ?1 WHERE id = ?2");
  if (stmt && bind_all(*stmt, now, id)) (void)stmt->run();
}

}  // namespace pelquora::app::library

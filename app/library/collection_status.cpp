/*
 * Keeps a collection's database row in step with the photos of its folder: counts, status, file
 * stamps, delivery and cover. After a change, sync_collection_after_change copies the session
 * under its lock, then refreshes the stamps, the counts and, where needed, the cover from that
 * copy. Database work runs under the library lock, while file stamps are read, covers rendered and
 * image files written outside it. Most database failures here are silent and leave the old values,
 * but saving a cover reports its errors.
 */
#include "app/library/collection_status.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/app_state.h"
#include "app/library/library_services.h"
#include "app/memory.h"
#include "trevanoke/base/temp_file.h"

namespace pelquora::app::library {

namespace fs = std::filesystem;
namespace base = trevanoke::base;

namespace {
// A collection counts what its folder's files hold: a change whose write failed stays in the
// session, unsaved, and is not counted until a write of it succeeds.
FileMarks file_marks_of(const PhotoEntry& p) {
  // Without separate file marks, the session's own flag and edited state are taken as what the
  // file holds. A photo flagged 1 in the session whose file marks say 0 therefore doesn't count as
  // picked.
  return p.file_marks.value_or(FileMarks{p.flag, p.edited});
}
// A pick is a photo flagged as picked; stars alone are a rating, not a pick (the page counts
// picks the same way).
bool is_pick(const PhotoEntry& p) {
  return file_marks_of(p).flag == 1;
}
int64_t as_i64(uint64_t v) {
  return sql::saturating_int64(v);
}
}  // namespace

// The counts overlap: a photo both picked and edited raises both. A cull result on a single photo
// is enough to set has_cull_results.
CollectionCounts count_collection_photos(const std::vector<PhotoEntry>& photos) {
  CollectionCounts c;
  c.photos = photos.size();
  for (const PhotoEntry& p : photos) {
    if (is_pick(p)) ++c.picked;
    if (file_marks_of(p).edited) ++c.edited;
    if (p.cull) c.has_cull_results = true;
  }
  return c;
}

// The first matching rule wins, so 3 picks and 1 edit give "edited". Except for "delivered", the
// status can also fall back: when the last edit is undone those 3 picks give "culled", and with no
// picks or cull results it is "new" again.
std::string derive_collection_status(std::string_view stored, const CollectionCounts& c) {
  if (stored == "delivered") return "delivered";
  if (c.edited >= 1) return "edited";
  if (c.picked >= 1 || c.has_cull_results) return "culled";
  return "new";
}

// Two passes, so a pick anywhere beats an earlier unflagged photo: flags -1, 0, 1 give index 2,
// flags -1, 0, 0 give index 1. An empty list or one with only rejected photos gives nothing.
std::optional<std::size_t> choose_cover_photo(const std::vector<PhotoEntry>& photos) {
  for (std::size_t i = 0; i < photos.size(); ++i) {
    if (is_pick(photos[i])) return i;
  }
  for (std::size_t i = 0; i < photos.size(); ++i) {
    if (file_marks_of(photos[i]).flag != -1) return i;
  }
  // A rejected photo never stands for the shoot.
  return std::nullopt;
}

void update_collection_counts(Library& library, std::string_view collection_id,
                              const std::vector<PhotoEntry>& photos) {
  const CollectionCounts counts = count_collection_photos(photos);
  const int64_t now = now_unix();
  // The lock is held from the read of the status to its update, so other users of this lock can't
  // change the row in between.
  auto lock = library.lock();
  std::string stored;
  {
    auto select = lock->prepare("SELECT status FROM collections WHERE id = ?1");
    if (!select || !select->bind(1, collection_id)) return;
    auto row = select->step();
    // A status that cannot be read is never overwritten: it may be "delivered".
    if (!row || !*row) return;
    auto text = select->text(0);
    if (!text) return;
    stored = std::move(*text);
  }
  const std::string status = derive_collection_status(stored, counts);
  // The CASE applies the delivered rule again inside the statement, for a row marked delivered
  // since the read. The counts of a delivered collection are still updated.
  auto update = lock->prepare(
      "UPDATE collections SET photo_count = ?1, picked_count = ?2, edited_count = ?3,"
      " status = CASE WHEN status = 'delivered' THEN status ELSE ?4 END, updated_at = ?5"
      " WHERE id = ?6");
  if (!update) return;
  // Each bind runs only if the one before succeeded, so the update never runs with a parameter
  // left out.
  auto r = update->bind(1, as_i64(counts.photos));
  if (r) r = update->bind(2, as_i64(counts.picked));
  if (r) r = update->bind(3, as_i64(counts.edited));
  if (r) r = update->bind(4, status);
  if (r) r = update->bind(5, now);
  if (r) r = update->bind(6, collection_id);
  if (r) (void)update->run();
}

// Stamps are collected before the library lock is taken, so slow file access doesn't hold up other
// library users. Files that are missing or report size 0 keep their stored stamp.
void refresh_cached_photo_files(Library& library, std::string_view collection_id,
                                const std::vector<PhotoEntry>& changed) {
  struct Noted {
    std::string filename;
    FileStamp stamp;
  };
  std::vector<Noted> noted;
  for (const PhotoEntry& p : changed) {
    std::error_code ec;
    if (!fs::exists(fs::path(p.path), ec)) continue;
    FileStamp s = file_stamp(p.path);
    if (s.size == 0) continue;
    noted.push_back({photo_file_name(p), s});
  }
  if (noted.empty()) return;
  auto lock = library.lock();
  auto tx = sql::Transaction::begin(lock.connection());
  if (!tx) return;
  {
    // The parameter numbers don't follow the order in the text: ctime_ns is ?5 although it stands
    // before ?3. The binds below go by number.
    auto update = lock->prepare(
        "UPDATE collection_photos SET file_size = ?1, mtime_unix = ?2, ctime_ns = ?5"
        " WHERE collection_id = ?3 AND filename = ?4");
    if (update) {
      for (const Noted& n : noted) {
        // One prepared statement serves all rows and must be reset before it is bound again. A row
        // that fails is skipped, and the others are still committed.
        update->reset();
        auto r = update->bind(1, as_i64(n.stamp.size));
        if (r) r = update->bind(2, n.stamp.mtime_unix);
        if (r) r = update->bind(3, collection_id);
        if (r) r = update->bind_file_bytes(4, n.filename);
        if (r) r = update->bind(5, n.stamp.ctime_ns);
        if (r) (void)update->run();
      }
    }
  }
  (void)tx->commit();
}

// Overwrites the link and title of an earlier delivery. Afterwards derive_collection_status keeps
// the status, whatever the counts become. An unknown id matches no row and changes nothing.
void mark_collection_delivered(Library& library, std::string_view collection_id,
                               std::string_view gallery_url, std::string_view gallery_title) {
  const int64_t now = now_unix();
  auto lock = library.lock();
  auto update = lock->prepare(
      "UPDATE collections SET status = 'delivered', gallery_url = ?1, gallery_title = ?2,"
      " updated_at = ?3 WHERE id = ?4");
  if (!update) return;
  auto r = update->bind(1, gallery_url);
  if (r) r = update->bind(2, gallery_title);
  if (r) r = update->bind(3, now);
  if (r) r = update->bind(4, collection_id);
  if (r) (void)update->run();
}

// An empty cover file gives an empty vector, not nothing; callers that need an image must check
// for that.
std::optional<std::vector<uint8_t>> read_collection_cover(Library& library, std::string_view id) {
  auto path = collection_cover_path(library, id);
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// A missing row and a failed query look the same to the caller: both give nothing, which
// refresh_collection_cover takes as a reason to render again.
std::optional<std::string> read_cover_filename(Library& library, std::string_view id) {
  auto lock = library.lock();
  auto stmt = lock->prepare("SELECT cover_filename FROM collections WHERE id = ?1");
  if (!stmt || !stmt->bind(1, id)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto name = stmt->optional_file_bytes(0);
  if (!name) return std::nullopt;
  return *name;
}

// Checks that the collection exists, writes the image, then records its file name and returns the
// raised revision. The image comes first, so the row doesn't announce a revision whose file is not
// yet in place.
Outcome<uint64_t> save_collection_cover(Library& library, std::string_view id,
                                        std::string_view cover_filename,
                                        const std::vector<uint8_t>& jpeg) {
  auto path = collection_cover_path(library, id);
  if (!path) return std::unexpected(std::string("Invalid collection ID."));
  {
    auto lock = library.lock();
    auto stmt = lock->prepare("SELECT 1 FROM collections WHERE id = ?1");
    // Errors are handed along the chain, so a failed prepare, bind or step ends up in row and is
    // reported at one place.
    auto b = stmt ? stmt->bind(1, id) : sql::SqlStatus(std::unexpected(stmt.error()));
    auto row = b ? stmt->step() : sql::SqlResult<bool>(std::unexpected(b.error()));
    if (!row) {
      return std::unexpected("Could not check collection before saving cover: " +
                             row.error().message);
    }
    if (!*row) return std::unexpected(std::string("Collection no longer exists."));
  }
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected("Could not create covers dir: " + ec.message());
  {
    // The bytes go to a temporary file in the target's own folder and are synced before they take
    // the target's place, so a write that fails part way leaves the earlier cover as it was.
    auto temp = base::create_partial_temp_file(path->parent_path());
    if (!temp) return std::unexpected("Could not save cover thumbnail: " + temp.error().message);
    base::Status s = temp->write(std::span<const uint8_t>(jpeg));
    if (s) s = temp->sync();
    if (s) s = base::persist_temp_file(std::move(*temp), *path, /*no_overwrite=*/false);
    if (!s) return std::unexpected("Could not save cover thumbnail: " + s.error().message);
  }
  const int64_t now = now_unix();
  // The library was unlocked during the file write, so the collection may be gone by now; the
  // update's returned row tells.
  auto lock = library.lock();
  // The revision comes back from the same statement that raises it: it is never guessed.
  auto update = lock->prepare(
      "UPDATE collections SET cover_filename = ?1, cover_rev = cover_rev + 1, updated_at = ?2"
      " WHERE id = ?3 RETURNING cover_rev");
  if (!update) return std::unexpected("Could not update cover metadata: " + update.error().message);
  auto r = update->bind_file_bytes(1, cover_filename);
  if (r) r = update->bind(2, now);
  if (r) r = update->bind(3, id);
  if (!r) return std::unexpected("Could not update cover metadata: " + r.error().message);
  auto row = update->step();
  if (!row) return std::unexpected("Could not update cover metadata: " + row.error().message);
  if (!*row) {
    // With no row left, the image just written would belong to nothing, so it is removed. A failed
    // removal is ignored.
    fs::remove(*path, ec);
    return std::unexpected(std::string("Collection was deleted while saving cover."));
  }
  // The value must be read while the statement stands on its row, before the run below moves it
  // on.
  auto rev = update->integer(0);
  if (!rev) return std::unexpected("Could not read cover revision: " + rev.error().message);
  (void)update->run();  // finish the statement
  return *rev < 0 ? uint64_t{0} : static_cast<uint64_t>(*rev);
}

// Any failure, or having no photo to choose, leaves the existing cover in place. With force, the
// cover is rendered even when the same photo is chosen again, as its edits may have changed.
void refresh_collection_cover(AppState& state, std::string_view id,
                              const std::vector<PhotoEntry>& photos, bool force) {
  Library* library = library_of(state);
  if (!library) return;
  auto chosen = choose_cover_photo(photos);
  if (!chosen) return;
  const PhotoEntry& photo = photos[*chosen];
  if (!force) {
    auto path = collection_cover_path(*library, id);
    std::error_code ec;
    // Rendering is skipped only if the image file exists and the stored name is the chosen
    // photo's; a lost file is rendered anew.
    if (path && fs::is_regular_file(*path, ec)) {
      auto stored = read_cover_filename(*library, id);
      if (stored && *stored == photo_file_name(photo)) return;
    }
  }
  std::expected<JpegBytes, ImageError> jpeg;
  {
    // Nobody waits for a cover: its decode gives way to the page's.
    const BackgroundImageWork background;
    jpeg = photo_engine(state.services).render_thumbnail_image(state, photo, 480);
  }
  if (!jpeg) return;
  (void)save_collection_cover(*library, id, photo_file_name(photo), *jpeg);
}

void sync_collection_after_change(AppState& state, uint64_t generation, bool refresh_cover,
                                  const std::optional<std::vector<PhotoEntry>>& changed) {
  Library* library = library_of(state);
  if (!library) return;
  std::string id;
  std::vector<PhotoEntry> photos;
  {
    std::lock_guard lock(state.library.session_mutex);
    // Checked under the session lock, so the copied photos belong to the folder in which the
    // change was made. If another folder has been opened since, nothing is written.
    if (state.library.folder_generation.load() != generation ||
        !state.library.session.collection_id)
      return;
    id = *state.library.session.collection_id;
    photos = state.library.session.photos;
  }
  if (changed) refresh_cached_photo_files(*library, id, *changed);
  update_collection_counts(*library, id, photos);
  // The counts above were stored under the copied id and stay right after a folder change; only
  // the costly cover work is dropped.
  if (state.library.folder_generation.load() != generation) return;
  if (refresh_cover) {
    refresh_collection_cover(state, id, photos, true);
    return;
  }
  // A change that rejected the cover's photo gives the collection another cover.
  if (auto stored = read_cover_filename(*library, id)) {
    const bool cover_rejected = std::ranges::any_of(photos, [&](const PhotoEntry& p) {
      return file_marks_of(p).flag == -1 && photo_file_name(p) == *stored;
    });
    // Force isn't needed: the choice skips rejected photos, so it normally differs from the stored
    // name and is rendered. If all photos are rejected, the old cover stays.
    if (cover_rejected) refresh_collection_cover(state, id, photos, false);
  }
}

}  // namespace pelquora::app::library

#include "app/photo_id.h"

#include <span>

#include "trevanoke/base/digest.h"
#include "trevanoke/base/text.h"

namespace pelquora::app {

std::string photo_id_for_path(const std::filesystem::path& path) {
  // The path's own bytes: equal to its text for every valid UTF-8 path, and distinct for two
  // names that differ only in bytes the text would replace by U+FFFD.
  auto digest = trevanoke::base::sha256(path.native());
  return trevanoke::base::to_hex(std::span<const uint8_t>(digest.data(), 10));
}

namespace {

void know_files_as(PhotoEntry& photo, const OwnXmpWrites::State& left) {
  photo.xmp_stamps = left.stamps;
  photo.xmp_values = left.values;
}

// The photo knows its files as the application's last own write of them left them: the one
// marked, or a later one made from them. A write another program's change came after, which a
// later write took up, leaves them known as they were.
void know_written_files(const AppState& state, PhotoEntry& photo, const WrittenValues& w) {
  if (!w.stamps || !w.values) return;
  const OwnXmpWrites& own = state.engine.own_xmp_writes;
  if (const auto since = own.since(photo.id, *w.stamps); since && !since->empty()) {
    know_files_as(photo, since->back());
    return;
  }
  if (own.before_last_run(photo.id, *w.stamps)) return;
  photo.xmp_stamps = w.stamps;
  photo.xmp_values = w.values;
}

}  // namespace

std::size_t mark_photos_xmp_synced(AppState& state, uint64_t folder_generation,
                                   const WrittenMap& written, const NotSavedMap& not_saved) {
  if (written.empty() && not_saved.empty()) return 0;
  std::vector<std::string> redrawn;
  std::size_t marked = 0;
  {
    auto session = state.library.edit_session();
    if (state.library.folder_generation.load() != folder_generation) return 0;
    // The photo's revision is the write's, or one the watch raised it to from the write's.
    const auto unchanged = [&](const PhotoEntry& photo, const WrittenValues& w) {
      return session->write_marks(photo.id, w.rev, photo.rev, w.taken_up.has_value()) &&
             photo.flag == w.flag && photo.rating == w.rating;
    };
    for (PhotoEntry& photo : session->photos) {
      const auto it = written.find(photo.id);
      const bool was_written = it != written.end();
      const bool same = was_written && unchanged(photo, it->second);
      // What another program wrote, which a write took up, is known to be in the files only
      // where the photo shows it.
      if (was_written && (same || !it->second.taken_up))
        know_written_files(state, photo, it->second);
      if (same) {
        ++marked;
        const WrittenValues& w = it->second;
        photo.xmp_synced = true;
        photo.save_error.reset();
        photo.file_marks.reset();
        if (const auto& t = w.taken_up) {
          // What another program wrote is shown with the change made over it, as a new revision
          // so that its pictures are made again.
          photo.flag = t->flag;
          photo.rating = t->rating;
          photo.label = t->label;
          if (photo.edits != t->edits || photo.edited != t->edited) {
            photo.edits = t->edits;
            photo.edited = t->edited;
            redrawn.push_back(photo.id);
          }
          photo.rev = state.library.edit_revision.fetch_add(1);
        }
        if (const auto& r = w.read) {
          photo.xmp_synced = r->synced;
          if (r->error.empty()) {
            photo.xmp_error.reset();
          } else {
            photo.xmp_error = r->error;
          }
        }
      } else if (auto failed = not_saved.find(photo.id);
                 failed != not_saved.end() && unchanged(photo, failed->second.values)) {
        photo.xmp_synced = false;
        photo.save_error = failed->second.reason;
        photo.file_marks = failed->second.file;
      }
    }
  }
  if (!redrawn.empty()) {
    std::lock_guard lock(state.thumbnails.mutex);
    for (const std::string& id : redrawn) state.thumbnails.cache.remove_photo(id);
  }
  return marked;
}

void begin_own_xmp_write(const AppState& state, PhotoEntry& photo) {
  if (!photo.xmp_stamps || !photo.xmp_values) return;
  const auto since = state.engine.own_xmp_writes.since(photo.id, *photo.xmp_stamps);
  if (!since || since->empty()) return;
  know_files_as(photo, since->back());
}

void end_own_xmp_write(AppState& state, const std::string& photo_id,
                       const std::optional<XmpStamps>& from, const WrittenValues& written) {
  if (!written.stamps || !written.values) return;
  state.engine.own_xmp_writes.wrote(photo_id, from, {*written.stamps, *written.values});
}

void take_in_own_xmp_writes(const AppState& state, PhotoEntry& copy) {
  if (!copy.xmp_stamps || !copy.xmp_values) return;
  const auto since = state.engine.own_xmp_writes.since(copy.id, *copy.xmp_stamps);
  if (!since || since->empty()) return;
  // What the copy changed that its files did not have stays.
  const XmpValues& known = *copy.xmp_values;
  const XmpValues& left = since->back().values;
  if (copy.flag == known.flag) copy.flag = left.flag;
  if (copy.rating == known.rating) copy.rating = left.rating;
  if (copy.label == known.label) copy.label = left.label;
  if (copy.edits == known.edits) {
    copy.edits = left.edits;
    copy.edited = left.edited;
  }
  know_files_as(copy, since->back());
}

}  // namespace pelquora::app

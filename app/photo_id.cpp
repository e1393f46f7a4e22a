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

void mark_photos_xmp_synced(AppState& state, uint64_t folder_generation, const WrittenMap& written,
                            const NotSavedMap& not_saved) {
  if (written.empty() && not_saved.empty()) return;
  std::vector<std::string> redrawn;
  {
    auto session = state.library.edit_session();
    if (state.library.folder_generation.load() != folder_generation) return;
    const auto unchanged = [](const PhotoEntry& photo, const WrittenValues& w) {
      return photo.rev == w.rev && photo.flag == w.flag && photo.rating == w.rating;
    };
    for (PhotoEntry& photo : session->photos) {
      if (auto it = written.find(photo.id); it != written.end() && unchanged(photo, it->second)) {
        const WrittenValues& w = it->second;
        photo.xmp_synced = true;
        photo.save_error.reset();
        photo.file_marks.reset();
        if (w.stamps) photo.xmp_stamps = w.stamps;
        if (w.values) photo.xmp_values = w.values;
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
  if (redrawn.empty()) return;
  std::lock_guard lock(state.thumbnails.mutex);
  for (const std::string& id : redrawn) state.thumbnails.cache.remove_photo(id);
}

}  // namespace pelquora::app

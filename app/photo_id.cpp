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

void mark_photos_xmp_synced(AppState& state, uint64_t folder_generation,
                            const WrittenMap& written) {
  if (written.empty()) return;
  auto session = state.library.edit_session();
  if (state.library.folder_generation.load() != folder_generation) return;
  for (PhotoEntry& photo : session->photos) {
    auto it = written.find(photo.id);
    if (it == written.end()) continue;
    const WrittenValues& w = it->second;
    if (photo.rev == w.rev && photo.flag == w.flag && photo.rating == w.rating) {
      photo.xmp_synced = true;
    }
  }
}

}  // namespace pelquora::app

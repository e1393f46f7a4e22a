// A collection's summary of its folder: photo, pick and edit counts, the status derived from
// them, the delivered mark, and the cover image with its revision.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/library/collections.h"
#include "app/library/library_database.h"

namespace pelquora::app {
struct AppState;
}

namespace pelquora::app::library {

struct CollectionCounts {
  uint64_t photos = 0;
  uint64_t picked = 0;
  uint64_t edited = 0;
  bool has_cull_results = false;
};
CollectionCounts count_collection_photos(const std::vector<PhotoEntry>& photos);
// "delivered" is kept; then "edited", "culled", "new".
std::string derive_collection_status(std::string_view stored, const CollectionCounts& counts);
// Index of the cover photo in the list: the first pick, else the first photo not rejected;
// nothing when every photo is rejected or there is none.
std::optional<std::size_t> choose_cover_photo(const std::vector<PhotoEntry>& photos);

void sync_collection_after_change(AppState& state, uint64_t generation, bool refresh_cover,
                                  const std::optional<std::vector<PhotoEntry>>& changed);
void update_collection_counts(Library& library, std::string_view collection_id,
                              const std::vector<PhotoEntry>& photos);
void refresh_cached_photo_files(Library& library, std::string_view collection_id,
                                const std::vector<PhotoEntry>& changed);
void mark_collection_delivered(Library& library, std::string_view collection_id,
                               std::string_view gallery_url, std::string_view gallery_title);
std::optional<std::vector<uint8_t>> read_collection_cover(Library& library, std::string_view id);
std::optional<std::string> read_cover_filename(Library& library, std::string_view id);
// The new cover revision, or the message of the step that failed.
Outcome<uint64_t> save_collection_cover(Library& library, std::string_view id,
                                        std::string_view cover_filename,
                                        const std::vector<uint8_t>& jpeg);
void refresh_collection_cover(AppState& state, std::string_view id,
                              const std::vector<PhotoEntry>& photos, bool force);

}  // namespace pelquora::app::library

// The collection photo cache (one row per photo file of a collection's folder), the stored
// cull summary of a collection and the per-folder history of the latest AI runs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/library/collections.h"
#include "app/library/library_database.h"

namespace pelquora::app::library {

using CachedPhotoMap = std::map<std::string, CachedPhoto, std::less<>>;

// Every readable row of the collection; any database failure gives what was read so far.
CachedPhotoMap read_cached_photos(Library& library, std::string_view collection_id);
// Replaces all rows of the collection, all or nothing.
Outcome<void> refresh_cached_photos(Library& library, std::string_view collection_id,
                                    const std::vector<CachedPhoto>& rows);
// Stores every photo's cull result and the summary in one transaction, then recomputes the
// counts. Fails, storing nothing, when the collection is gone or any row cannot be written.
Outcome<void> save_cull_results(Library& library, std::string_view collection_id,
                                const std::vector<PhotoEntry>& photos, const CullSummary& summary);

std::optional<CullSummary> read_last_cull_summary(Library& library, std::string_view collection_id);
std::optional<FolderRunHistory> record_cull_run(Library& library, std::string_view folder_path,
                                                std::string_view engine, uint64_t analyzed,
                                                uint64_t keepers);
std::optional<FolderRunHistory> record_edit_run(Library& library, std::string_view folder_path,
                                                std::string_view profile, uint64_t count);
std::optional<FolderRunHistory> read_folder_run_history(Library& library,
                                                        std::string_view folder_path);

}  // namespace pelquora::app::library

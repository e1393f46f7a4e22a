// The open shoot folder session: installing a scanned folder, finding photos by id, the
// session reply and the completion of a stored cull summary with the vision figures.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/payloads.h"

namespace pelquora::app::library {

// Replaces the folder, photos, link and index together; the folder moves to the front of the
// recent folders (at most 20). Called with the session lock held.
void install_scanned_folder(ShootSession& session, const std::filesystem::path& folder,
                            std::vector<PhotoEntry> photos,
                            std::optional<std::string> collection_id);

// A copy of the photo with that id. Called with the session lock held.
std::optional<PhotoEntry> find_session_photo(const ShootSession& session, std::string_view id);

std::optional<CullSummary> refresh_cull_summary_vision_stats(std::optional<CullSummary> summary,
                                                             const std::vector<PhotoEntry>& photos);

// The reply of get_session, read from the session and the library.
SessionSnapshot load_session(AppState& state);

// The JSON text of get_session. It is built (the JSON of load_session) only when the session's
// revision, the library's change count or the linked collection's folder and cover probes
// differ from those of the cached text; otherwise every caller shares the cached text.
// Concurrent callers wait for one build. After a large build the allocator is asked to give
// its free memory back, so a 50,000-photo reply does not leave its copies behind.
std::shared_ptr<const std::string> session_reply_json(AppState& state);

}  // namespace pelquora::app::library

#include "app/library/session.h"

#include <algorithm>
#include <cmath>

#include "app/library/collections.h"
#include "app/library/photo_cache.h"
#include "app/photo_id.h"
#include "app/recent_folders.h"

namespace pelquora::app::library {

void install_scanned_folder(ShootSession& session, const std::filesystem::path& folder,
                            std::vector<PhotoEntry> photos,
                            std::optional<std::string> collection_id) {
  session.photo_index.clear();
  for (std::size_t i = 0; i < photos.size(); ++i) session.photo_index.emplace(photos[i].id, i);
  session.photos = std::move(photos);
  session.collection_id = std::move(collection_id);
  // The scan installs normalised folders; any other caller gets the same form where it can.
  auto normalized = normalize_folder_path(folder.native());
  const std::string text =
      normalized && !normalized->empty() ? path_text(*normalized) : path_text(folder);
  push_recent_folder(session.recent_folders, text);
  session.folder = text;
}

std::optional<PhotoEntry> find_session_photo(const ShootSession& session, std::string_view id) {
  auto it = session.photo_index.find(id);
  if (it == session.photo_index.end() || it->second >= session.photos.size()) return std::nullopt;
  const PhotoEntry& p = session.photos[it->second];
  if (p.id != id) return std::nullopt;
  return p;
}

std::optional<CullSummary> refresh_cull_summary_vision_stats(std::optional<CullSummary> summary,
                                                             const std::vector<PhotoEntry>& photos) {
  if (!summary) return summary;
  if (!summary->local_vlm_active || summary->vlm_reviewed != 0) return summary;
  uint64_t count = 0;
  float sum = 0;
  for (const PhotoEntry& p : photos) {
    if (!p.cull || !p.cull->vlm_quality_score) continue;
    float v = std::clamp(*p.cull->vlm_quality_score, 0.0f, 1.0f);
    sum += std::clamp(v * 9.0f + 1.0f, 1.0f, 10.0f);
    ++count;
  }
  summary->vlm_reviewed = count;
  if (count != 0 && !summary->vlm_avg_score) {
    float mean = sum / static_cast<float>(count);
    summary->vlm_avg_score = std::round(mean * 10.0f) / 10.0f;
  }
  return summary;
}

SessionSnapshot load_session(AppState& state) {
  SessionSnapshot reply;
  std::optional<std::string> collection_id;
  {
    std::lock_guard lock(state.session_mutex);
    reply.folder = state.session.folder;
    reply.photos = state.session.photos;
    reply.recent_folders = state.session.recent_folders;
    collection_id = state.session.collection_id;
  }
  Library* library = library_of(state);
  if (!library) return reply;
  if (collection_id) {
    auto row = read_collection_row(*library, *collection_id);
    if (row && *row) reply.collection = std::move(**row);
    reply.last_cull_summary = refresh_cull_summary_vision_stats(
        read_last_cull_summary(*library, *collection_id), reply.photos);
  }
  if (reply.folder) reply.folder_run_history = read_folder_run_history(*library, *reply.folder);
  return reply;
}

}  // namespace pelquora::app::library

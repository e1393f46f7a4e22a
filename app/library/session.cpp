#include "app/library/session.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>

#include "app/library/collections.h"
#include "app/library/photo_cache.h"
#include "app/photo_id.h"
#include "app/recent_folders.h"
#include "trevanoke/base/json.h"

namespace pelquora::app::library {

void install_scanned_folder(ShootSession& session, const std::filesystem::path& folder,
                            std::vector<PhotoEntry> photos,
                            std::optional<std::string> collection_id) {
  session.photo_index.clear();
  for (std::size_t i = 0; i < photos.size(); ++i) session.photo_index.emplace(photos[i].id, i);
  session.photos = std::move(photos);
  session.collection_id = std::move(collection_id);
  ++session.revision;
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

std::optional<CullSummary> refresh_cull_summary_vision_stats(
    std::optional<CullSummary> summary, const std::vector<PhotoEntry>& photos) {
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
    std::lock_guard lock(state.library.session_mutex);
    reply.folder = state.library.session.folder;
    reply.photos = state.library.session.photos;
    reply.recent_folders = state.library.session.recent_folders;
    collection_id = state.library.session.collection_id;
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

namespace {

// A reply at least this large hands the allocator's free memory back once it is built.
constexpr std::size_t kTrimAfterReplyBytes = std::size_t{1} << 20;

using ReplySource = SessionReplyCache::Source;

// The probes of the collection the cached reply showed, taken again now.
void probe_again(Library& library, ReplySource& source) {
  if (!source.collection_id || !source.collection_folder) return;
  CollectionEntry e;
  e.id = *source.collection_id;
  e.folder_path = *source.collection_folder;
  fill_collection_probes(library, e);
  source.folder_online = e.folder_online;
  source.has_cover = e.has_cover;
}

}  // namespace

std::shared_ptr<const std::string> session_reply_json(AppState& state) {
  SessionReplyCache& cache = state.library.session_reply;
  std::lock_guard build(cache.build_mutex);
  Library* library = library_of(state);
  // Read before the reply's data: a change made during the build leaves a newer revision or
  // count behind, so the next call builds again.
  ReplySource now;
  {
    std::lock_guard lock(state.library.session_mutex);
    now.session_revision = state.library.session.revision;
  }
  if (library) now.library_changes = library->change_count();
  if (cache.json && cache.source) {
    ReplySource probed = now;
    probed.collection_id = cache.source->collection_id;
    probed.collection_folder = cache.source->collection_folder;
    if (library) probe_again(*library, probed);
    if (probed == *cache.source) return cache.json;
  }

  std::shared_ptr<const std::string> json;
  {
    const SessionSnapshot reply = load_session(state);
    if (reply.collection) {
      now.collection_id = reply.collection->id;
      now.collection_folder = reply.collection->folder_path;
      now.folder_online = reply.collection->folder_online;
      now.has_cover = reply.collection->has_cover;
    }
    // The last reply's size is a close guess for this one: the text grows once, not by doubling.
    const std::size_t guess = cache.json ? cache.json->size() + cache.json->size() / 16 : 4096;
    json::Writer w(json::Style::kCompact, guess);
    write_json(w, reply);
    std::string text = w.take();
    if (text.capacity() > text.size() + text.size() / 8) text.shrink_to_fit();
    json = std::make_shared<const std::string>(std::move(text));
  }
  cache.source = std::move(now);
  cache.json = json;
  // The photo copies and the writer's growth are free again; without this each pool thread's
  // arena keeps its share of them.
  if (json->size() >= kTrimAfterReplyBytes) malloc_trim(0);
  return json;
}

}  // namespace pelquora::app::library

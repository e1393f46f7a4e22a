#include "app/library/folder_scan.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/jobs.h"
#include "app/library/collection_status.h"
#include "app/library/collections.h"
#include "app/library/library_services.h"
#include "app/library/photo_cache.h"
#include "app/library/session.h"
#include "app/memory.h"
#include "app/photo_id.h"
#include "app/recent_folders.h"
#include "trevanoke/base/temp_file.h"
#include "trevanoke/base/text.h"

namespace pelquora::app::library {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxScanWorkers = 4;
// The skipped files a scan names at most (a folder of documents would name thousands).
constexpr std::size_t kMaxSkippedFiles = 200;
constexpr uint64_t kProgressEvery = 15;

struct Slot {
  std::mutex mutex;
  std::optional<std::pair<PhotoEntry, CachedPhoto>> value;
};

struct ScanShared {
  ScanShared(const FolderScanRequest& r, const std::vector<fs::path>& f, const CachedPhotoMap& c,
             std::vector<Slot>& s)
      : request(r), files(f), cached(c), slots(s) {}
  const FolderScanRequest& request;
  const std::vector<fs::path>& files;
  const CachedPhotoMap& cached;
  std::vector<Slot>& slots;
  std::atomic<std::size_t> next{0};
  // Counting and reporting happen under one lock so that the progress
  // events of the workers reach the front end in increasing order.
  std::mutex done_mutex;
  uint64_t done = 0;
  std::mutex failure_mutex;
  std::optional<std::string> failure;  // a worker that ended abnormally
};

std::string file_name_text(const fs::path& path) {
  std::string name = path.filename().native();
  return trevanoke::base::is_valid_utf8(name) ? name : std::string("photo");
}

bool superseded(const FolderScanRequest& r) {
  return r.state->library.folder_generation.load() != r.generation;
}

void progress(const FolderScanRequest& r, uint64_t done, uint64_t total, const std::string& label) {
  if (r.events) emit_job_progress(*r.events, "scan", done, total, label);
}

PhotoEntry entry_from_cache(const CachedPhoto& row) {
  PhotoEntry p;
  p.is_raw = row.is_raw;
  p.width = row.width;
  p.height = row.height;
  p.capture = row.capture;
  p.start_note = row.start_note;
  p.cull = row.cull;
  return p;
}

// Why a file of the folder is not listed, or none for files no one would take for a photo:
// sidecars and hidden files.
std::optional<std::string> skip_reason(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name[0] == '.') return std::nullopt;
  std::string ext = path.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  ext = trevanoke::base::ascii_lowercase(ext);
  if (ext == "xmp") return std::nullopt;
  if (ext.empty()) return std::string("it has no file type");
  return "." + utf8_replace_invalid(ext) + " is not a photo type Pelquora Editor opens";
}

void apply_xmp(PhotoEntry& p, XmpPhotoState x) {
  p.flag = x.flag;
  p.rating = x.rating;
  p.label = std::move(x.label);
  p.edits = std::move(x.edits);
  p.edited = x.edited;
  p.xmp_synced = x.xmp_synced;
  p.xmp_stamps = x.stamps;
  p.xmp_values = xmp_values_of(p);
  if (x.xmp_error.empty()) {
    p.xmp_error.reset();
  } else {
    p.xmp_error = std::move(x.xmp_error);
  }
}

void scan_one(ScanShared& shared, std::size_t i) {
  const FolderScanRequest& r = shared.request;
  AppState& state = *r.state;
  const PhotoEngine& engine = photo_engine(state.services);
  const fs::path& path = shared.files[i];
  // The cached rows are keyed by the name's own bytes; `name` is only its text.
  const std::string file_name = path.filename().native();
  const std::string name = file_name_text(path);
  const FileStamp stamp = file_stamp(path);

  const CachedPhoto* row = nullptr;
  if (!shared.cached.empty()) {
    auto it = shared.cached.find(file_name);
    if (it != shared.cached.end()) row = &it->second;
  }
  PhotoEntry photo;
  // The same file as when its row was cached: the same name (the map key) and stamp.
  const bool same_file = row && row_matches_file(*row, stamp);
  if (same_file && row->width != 0 && row->height != 0) {
    photo = entry_from_cache(*row);
    apply_xmp(photo,
              engine.read_xmp_photo_state(path, row->is_raw, row->as_shot_temp, row->as_shot_tint));
  } else {
    const bool raw = is_raw_photo_path(path);
    PhotoFacts facts = engine.read_photo_facts(state, path, raw);
    // The photo's kind follows its name (sidecar naming, raw defaults, the sliders), even when
    // its content decodes as a rendered image.
    photo.is_raw = raw;
    photo.width = facts.width;
    photo.height = facts.height;
    photo.capture = std::move(facts.capture);
    photo.start_note = std::move(facts.start_note);
    apply_xmp(photo, engine.read_xmp_photo_state(path, photo.is_raw, facts.as_shot_temperature,
                                                 facts.as_shot_tint));
    // A re-read file keeps its cached verdict while it is the picture judged.
    if (row && cull_verdict_carries_over(*row, stamp, photo)) photo.cull = row->cull;
  }
  photo.id = photo_id_for_path(path);
  photo.filename = name;
  photo.path = path.native();
  photo.rev = state.library.edit_revision.fetch_add(1);

  CachedPhoto cached = photo_cache_row(photo, path, stamp);
  {
    std::lock_guard lock(shared.slots[i].mutex);
    shared.slots[i].value.emplace(std::move(photo), std::move(cached));
  }
  const uint64_t total = shared.files.size();
  std::lock_guard done_lock(shared.done_mutex);
  const uint64_t d = ++shared.done;
  if (d == total || d % kProgressEvery == 0) {
    progress(r, d, total,
             "Loading folder (" + std::to_string(d) + "/" + std::to_string(total) + ")\u2026");
  }
}

void scan_photo_worker(ScanShared& shared) {
  // A measure that waits for memory ends with the scan.
  const ImageWorkCancel stop(shared.request.cancel);
  try {
    for (;;) {
      if (shared.request.cancel.is_cancelled() || superseded(shared.request)) return;
      std::size_t i = shared.next.fetch_add(1);
      if (i >= shared.files.size()) return;
      scan_one(shared, i);
    }
  } catch (const std::exception& e) {
    std::lock_guard lock(shared.failure_mutex);
    if (!shared.failure) shared.failure = e.what();
  } catch (...) {
    std::lock_guard lock(shared.failure_mutex);
    if (!shared.failure) shared.failure = "a scan worker ended abnormally";
  }
  // Only a failed worker gets here with a failure; it stops the others at their next check.
  std::lock_guard lock(shared.failure_mutex);
  if (shared.failure) shared.request.cancel.cancel();
}

}  // namespace

std::size_t scan_worker_count(std::size_t photos) {
  return photos == 0 ? 1 : std::min(photos, kMaxScanWorkers);
}

std::expected<SessionSnapshot, std::string> run_folder_scan(const FolderScanRequest& r) {
  AppState& state = *r.state;
  Library* library = library_of(state);
  CachedPhotoMap cached;
  if (r.collection_id && library) cached = read_cached_photos(*library, *r.collection_id);

  std::vector<std::string> names;
  std::vector<SkippedFile> skipped;
  {
    std::error_code ec;
    fs::directory_iterator it(r.folder, ec);
    if (ec) return std::unexpected("Could not read folder: " + ec.message());
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      fs::path path = r.folder / it->path().filename();
      std::error_code sec;
      auto status = fs::status(path, sec);
      if (sec) {
        skipped.push_back({file_name_text(path), "it cannot be read: " + sec.message()});
        continue;
      }
      if (!fs::is_regular_file(status)) {
        // A folder, a pipe or a device (or a link to one) under a photo's name is named: one
        // would look for it among the photos. Folders of other names are not files of the shoot.
        if (is_supported_photo_path(path)) {
          skipped.push_back({file_name_text(path), fs::is_directory(status)
                                                       ? "it is a folder"
                                                       : "it is not a regular file"});
        }
        continue;
      }
      if (!is_supported_photo_path(path)) {
        if (auto why = skip_reason(path)) skipped.push_back({file_name_text(path), *why});
        continue;
      }
      names.push_back(it->path().filename().native());
    }
  }
  std::sort(skipped.begin(), skipped.end(),
            [](const SkippedFile& a, const SkippedFile& b) { return a.name < b.name; });
  if (skipped.size() > kMaxSkippedFiles) skipped.resize(kMaxSkippedFiles);
  // Byte order of the names (all files share the folder, so this is the path order).
  std::stable_sort(names.begin(), names.end());
  std::vector<fs::path> files;
  files.reserve(names.size());
  for (const std::string& name : names) files.push_back(r.folder / name);
  const std::size_t n = files.size();
  progress(r, 0, n == 0 ? 1 : n, "Opening " + std::to_string(n) + " photos\u2026");

  std::vector<Slot> slots(n);
  ScanShared shared(r, files, cached, slots);
  {
    const CancelFlag worker_cancel = r.cancel;
    std::vector<std::thread> workers;
    const std::size_t count = scan_worker_count(n);
    for (std::size_t w = 0; w < count; ++w) {
      try {
        workers.emplace_back([&shared] { scan_photo_worker(shared); });
      } catch (const std::system_error& e) {
        std::lock_guard lock(shared.failure_mutex);
        if (!shared.failure) shared.failure = e.what();
        worker_cancel.cancel();
        break;
      }
    }
    for (auto& t : workers) t.join();
  }
  if (shared.failure) return std::unexpected("Folder scan failed: " + *shared.failure);
  if (r.cancel.is_cancelled()) return std::unexpected(std::string("Folder scan canceled."));
  if (superseded(r)) return std::unexpected(std::string("Folder switch superseded."));

  std::vector<PhotoEntry> photos;
  std::vector<CachedPhoto> rows;
  photos.reserve(n);
  rows.reserve(n);
  for (Slot& slot : slots) {
    if (!slot.value) return std::unexpected(std::string("Folder switch superseded."));
    photos.push_back(std::move(slot.value->first));
    rows.push_back(std::move(slot.value->second));
  }

  {
    std::lock_guard lock(state.thumbnails.mutex);
    state.thumbnails.cache.clear();
  }
  // The decoded-photo cache belongs to the engine bridge, which clears it on its own
  // generation check.

  SessionSnapshot reply;
  std::vector<std::string> recent;
  {
    std::lock_guard lock(state.library.session_mutex);
    if (superseded(r)) return std::unexpected(std::string("Folder switch superseded."));
    install_scanned_folder(state.library.session, r.folder, std::move(photos), r.collection_id);
    recent = state.library.session.recent_folders;
    reply.photos = state.library.session.photos;
    reply.recent_folders = recent;
    reply.folder = state.library.session.folder;
  }
  (void)save_recent_folders(state.data_dir, recent);
  // The shoot's thumbnails are made ahead of the grid from here on.
  if (const std::shared_ptr<ImageProtocol>& images = state.services.images) {
    images->folder_opened(r.state, r.generation);
  }
  if (const std::shared_ptr<ExternalEditWatch>& watch = state.services.external_edit_watch) {
    watch->watch_shoot(r.generation, reply.photos);
  }

  if (r.collection_id && library) {
    const std::string& id = *r.collection_id;
    if (superseded(r)) return std::unexpected(std::string("Folder switch superseded."));
    (void)refresh_cached_photos(*library, id, rows);
    touch_collection_opened(*library, id);
    update_collection_counts(*library, id, reply.photos);
    refresh_collection_cover(state, id, reply.photos, false);
    if (superseded(r)) return std::unexpected(std::string("Folder switch superseded."));
    auto row = read_collection_row(*library, id);
    if (!row || !*row) {
      auto session = state.library.edit_session();
      if (!superseded(r) && session->collection_id == id) session->collection_id.reset();
    } else {
      reply.collection = std::move(**row);
      if (reply.collection->profile_id && !superseded(r)) {
        ai_services(state.services).activate_profile(state, *reply.collection->profile_id);
      }
    }
    bool any_cull = std::any_of(reply.photos.begin(), reply.photos.end(),
                                [](const PhotoEntry& p) { return p.cull.has_value(); });
    if (any_cull) {
      reply.last_cull_summary =
          refresh_cull_summary_vision_stats(read_last_cull_summary(*library, id), reply.photos);
    }
  }
  if (superseded(r)) return std::unexpected(std::string("Folder switch superseded."));
  if (library && reply.folder)
    reply.folder_run_history = read_folder_run_history(*library, *reply.folder);
  reply.skipped_files = std::move(skipped);
  return reply;
}

std::expected<SessionSnapshot, std::string> open_shoot_folder(
    std::shared_ptr<EventSink> events, const fs::path& given,
    std::optional<std::string> collection_id, std::shared_ptr<AppState> state) {
  auto normalized = normalize_folder_path(given.native());
  if (!normalized) return std::unexpected(normalized.error());
  const fs::path folder(*normalized);
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) {
    return std::unexpected("Folder is offline or does not exist: " + path_text(folder) +
                           ". Reconnect the drive or use Relocate Folder.");
  }
  // Saves cut off by a crash or a kill may have left their temporary files beside the photos.
  (void)trevanoke::base::remove_leftover_partial_files(folder,
                                                       trevanoke::base::kStrayPartialFileAge);
  photo_engine(state->services).remove_abandoned_saves(folder);
  cancel_background_work(*state);
  CancelFlag cancel;
  {
    std::lock_guard lock(state->jobs.scan_cancel_mutex);
    state->jobs.scan_cancel = cancel;
  }
  const uint64_t generation = state->library.folder_generation.fetch_add(1) + 1;
  FolderScanRequest request{std::move(events), folder, std::move(collection_id),
                            std::move(state),  cancel, generation};
  // The command already runs on the blocking pool: the scan runs on this thread, so a scan
  // never waits for a second pool thread.
  try {
    return run_folder_scan(request);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Folder scan failed: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("Folder scan failed: the scan ended abnormally"));
  }
}

}  // namespace pelquora::app::library

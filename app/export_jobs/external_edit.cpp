#include "app/export_jobs/external_edit.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "app/child_environment.h"
#include "app/export_jobs/external_editors.h"
#include "app/library/collection_status.h"
#include "app/library/library_database.h"
#include "app/library/session.h"
#include "app/metadata/photo_packets.h"
#include "app/metadata/xmp_stamps.h"
#include "app/photo_id.h"
#include "trevanoke/base/text.h"

namespace pelquora::app::export_jobs {

namespace fs = std::filesystem;
namespace base = trevanoke::base;

// ---- The watch ----

void ExternalEditWatches::register_watch(uint64_t generation, std::string photo_id,
                                         const fs::path& path, std::optional<FileState> seen) {
  const auto signature = seen ? seen : file_state(path);
  if (!signature) return;
  std::lock_guard lock(mutex_);
  std::erase_if(watches_,
                [&](const WatchedEdit& w) { return w.generation == generation && w.path == path; });
  watches_.push_back(
      {std::move(photo_id), path, *signature, std::nullopt, {}, generation, false, true});
}

void ExternalEditWatches::watch_shoot(uint64_t generation, const std::vector<PhotoEntry>& photos) {
  std::vector<metadata::SidecarQuery> queries;
  queries.reserve(photos.size());
  for (const PhotoEntry& photo : photos) queries.push_back({fs::path(photo.path), photo.is_raw});
  const std::vector<fs::path> sidecars = metadata::find_photo_sidecars(queries);
  std::vector<WatchedEdit> added;
  added.reserve(photos.size());
  for (std::size_t i = 0; i < photos.size(); ++i) {
    const fs::path& path = queries[i].path;
    const auto signature = file_state(path);
    if (!signature) continue;
    WatchedEdit w{photos[i].id, path, *signature, std::nullopt, {}, generation};
    w.sidecar = sidecars[i];
    w.sidecar_seen = file_state(w.sidecar).value_or(FileState{});
    added.push_back(std::move(w));
  }
  std::lock_guard lock(mutex_);
  std::erase_if(watches_, [&](const WatchedEdit& w) { return w.generation != generation; });
  std::map<fs::path, WatchedEdit*> watched;
  for (WatchedEdit& w : watches_) watched.emplace(w.path, &w);
  std::vector<WatchedEdit> kept;
  for (WatchedEdit& w : added) {
    const auto at = watched.find(w.path);
    if (at == watched.end()) {
      kept.push_back(std::move(w));
    } else if (at->second->sidecar.empty()) {
      // A file handed over before the shoot was watched is watched with its sidecar too.
      at->second->sidecar = std::move(w.sidecar);
      at->second->sidecar_seen = w.sidecar_seen;
    }
  }
  for (WatchedEdit& w : kept) watches_.push_back(std::move(w));
}

void ExternalEditWatches::file_changed(uint64_t generation, const std::string& photo_id) {
  std::lock_guard lock(mutex_);
  for (WatchedEdit& w : watches_) {
    if (w.generation == generation && w.photo_id == photo_id) w.settled = true;
  }
}

std::vector<WatchedEdit> ExternalEditWatches::snapshot() const {
  std::lock_guard lock(mutex_);
  return watches_;
}

bool ExternalEditWatches::handed_over(uint64_t generation, const std::string& photo_id) const {
  std::lock_guard lock(mutex_);
  return std::any_of(watches_.begin(), watches_.end(), [&](const WatchedEdit& w) {
    return w.generation == generation && w.photo_id == photo_id && w.handed_over;
  });
}

namespace {

// The open collection's cover is made again when it was made from one of the refreshed photos.
void remake_cover_of_refreshed(AppState& state, uint64_t generation,
                               const std::vector<PhotoEntry>& refreshed) {
  library::Library* library = library::library_of(state);
  if (!library || refreshed.empty()) return;
  std::optional<std::string> id;
  {
    std::lock_guard lock(state.library.session_mutex);
    if (state.library.folder_generation.load() != generation) return;
    id = state.library.session.collection_id;
  }
  if (!id) return;
  const std::optional<std::string> cover = library::read_cover_filename(*library, *id);
  if (!cover) return;
  for (const PhotoEntry& photo : refreshed) {
    if (library::photo_file_name(photo) == *cover) {
      library::refresh_collection_cover(state, *id, {photo}, true);
      return;
    }
  }
}

}  // namespace

XmpTakeUp take_up_changed_xmp(AppState& state, uint64_t generation, const std::string& photo_id,
                              const std::function<void()>& before) {
  const metadata::MetadataEngine& engine = metadata::metadata_engine_of(state);
  bool told = false;
  // A command that changes the photo between the read and its marking makes the marking wait
  // for its own write, which takes the files up too; the read is made again after it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::optional<PhotoEntry> photo;
    {
      std::lock_guard lock(state.library.session_mutex);
      if (state.library.folder_generation.load() != generation) return XmpTakeUp::kNone;
      photo = library::find_session_photo(state.library.session, photo_id);
    }
    // A photo that never read its files (none known) has nothing to compare them with, as its
    // writes do not.
    if (!photo || !photo->xmp_stamps) return XmpTakeUp::kNone;
    WrittenValues values;
    const fs::path path(photo->path);
    const fs::path sidecar = metadata::find_photo_sidecar(path, photo->is_raw);
    {
      // The locks every write of the photo's XMP takes: its sidecar's and a DNG's own.
      const auto sidecar_lock = state.engine.file_locks.lock_for(sidecar.native());
      std::lock_guard sidecar_guard(*sidecar_lock);
      std::shared_ptr<std::mutex> dng_lock;
      std::unique_lock<std::mutex> dng_guard;
      if (metadata::has_dng_extension(path)) {
        dng_lock = state.engine.file_locks.lock_for(path.native());
        dng_guard = std::unique_lock(*dng_lock);
      }
      values = metadata::take_up_photo_files(
          engine, *photo, metadata::reading_dng_mode(state.data_dir, path, photo->is_raw));
    }
    if (!values.stamps || metadata::stamps_agree(*photo->xmp_stamps, *values.stamps))
      return XmpTakeUp::kNone;
    // Files as one of the application's own writes left them: that write marks the session.
    if (state.engine.own_xmp_writes.since(photo_id, *values.stamps)) return XmpTakeUp::kNone;
    // Each file that changed is as the application's last own write of it left it, for this
    // photo or another that reads it (IMG_1.CR2's write of the IMG_1.xmp that IMG_1.DNG reads
    // too), or as an undo put it back: the writer shows it on every photo that reads it.
    const auto own = [&](const fs::path& file, const XmpFileStamp& known, const XmpFileStamp& now) {
      if (metadata::stamp_agrees(known, now)) return true;
      const auto left = state.engine.own_xmp_writes.left_by_last_write(file);
      return left && metadata::stamp_agrees(*left, now);
    };
    if (own(sidecar, photo->xmp_stamps->sidecar, values.stamps->sidecar) &&
        (!metadata::has_dng_extension(path) ||
         own(path, photo->xmp_stamps->dng, values.stamps->dng)))
      return XmpTakeUp::kNone;
    if (!std::exchange(told, true) && before) before();
    if (mark_photos_xmp_synced(state, generation, {{photo_id, values}}) == 0) continue;
    auto session = state.library.edit_session();
    const auto at = session->photo_index.find(photo_id);
    if (state.library.folder_generation.load() != generation || at == session->photo_index.end() ||
        at->second >= session->photos.size())
      return XmpTakeUp::kNone;
    PhotoEntry& now = session->photos[at->second];
    // A write of the photo made before, under way now, marks it once it has taken up the same.
    if (values.taken_up && now.rev != photo->rev)
      session->watch_raised(photo_id, photo->rev, now.rev, true);
    const bool unsaved = values.taken_up && values.values && *values.taken_up != *values.values;
    if (unsaved) {
      // The session's change the files never had is not in them yet.
      now.xmp_synced = false;
      if (photo->save_error) {
        now.save_error = photo->save_error;
        now.file_marks = FileMarks{values.values->flag, values.values->edited};
      }
    }
    if (now.flag == photo->flag && now.rating == photo->rating && now.label == photo->label &&
        now.edits == photo->edits && now.edited == photo->edited &&
        now.xmp_error == photo->xmp_error && now.xmp_synced == photo->xmp_synced &&
        now.save_error == photo->save_error)
      return XmpTakeUp::kNone;
    return values.taken_up ? XmpTakeUp::kTakenUp : XmpTakeUp::kUnreadable;
  }
  return XmpTakeUp::kNone;
}

std::vector<PhotoEntry> ExternalEditWatches::step(AppState& state, WatchClock::time_point now,
                                                  std::set<std::string>* reloaded) {
  const uint64_t generation = state.library.folder_generation.load();
  // Each settled change: the photo, its file, and whether the file itself changed (else only
  // its sidecar).
  struct Change {
    std::string photo_id;
    fs::path path;
    bool file = false;
  };
  std::vector<Change> changes;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(watches_, [&](const WatchedEdit& w) { return w.generation != generation; });
    for (WatchedEdit& w : watches_) {
      bool sidecar_changed = false;
      if (!w.sidecar.empty()) {
        const FileState sidecar = file_state(w.sidecar).value_or(FileState{});
        if (sidecar == w.sidecar_seen) {
          w.sidecar_pending.reset();
        } else if (!w.sidecar_pending || *w.sidecar_pending != sidecar) {
          w.sidecar_pending = sidecar;
          w.sidecar_pending_since = now;
        } else if (now - w.sidecar_pending_since >= kSettleTime) {
          w.sidecar_seen = sidecar;
          w.sidecar_pending.reset();
          sidecar_changed = true;
        }
      }
      if (sidecar_changed) changes.push_back({w.photo_id, w.path, false});
      const auto signature = file_state(w.path);
      if (signature && *signature != w.seen) {
        const auto own = state.engine.own_writes.judge(w.path, w.seen, *signature);
        if (own == OwnFileWrites::Verdict::kWriting) continue;
        if (own == OwnFileWrites::Verdict::kOwn) {
          w.seen = *signature;
          w.pending.reset();
          w.settled = false;
          continue;
        }
      }
      const bool settled = std::exchange(w.settled, false);
      if (!signature || *signature == w.seen) {
        w.pending.reset();
      } else if (!settled && (!w.pending || *w.pending != *signature)) {
        w.pending = signature;
        w.pending_since = now;
      } else if (settled || now - w.pending_since >= kSettleTime) {
        w.seen = *signature;
        w.pending.reset();
        if (sidecar_changed) {
          changes.back().file = true;
        } else {
          changes.push_back({w.photo_id, w.path, true});
        }
      }
    }
  }
  std::vector<PhotoEntry> refreshed;
  // The thumbnail sizes each refreshed photo was shown at, made again under its new revision.
  std::vector<std::vector<uint32_t>> shown_sizes;
  for (const Change& change : changes) {
    std::vector<uint32_t> sizes;
    bool sizes_taken = false;
    const auto take_sizes = [&] {
      if (std::exchange(sizes_taken, true)) return;
      std::lock_guard lock(state.thumbnails.mutex);
      sizes = state.thumbnails.cache.remove_photo(change.photo_id);
    };
    PhotoFacts facts;
    if (change.file) {
      take_sizes();
      if (state.services.engine) {
        state.services.engine->evict_decoded_photo(change.path);
        facts = state.services.engine->read_photo_facts(state, change.path, false);
      }
    }
    // A sidecar, or a DNG's packet that another program rewrote the DNG for.
    const XmpTakeUp xmp = take_up_changed_xmp(state, generation, change.photo_id, take_sizes);
    if (!change.file && xmp == XmpTakeUp::kNone) continue;
    auto session = state.library.edit_session();
    if (state.library.folder_generation.load() != generation) break;
    const auto at = session->photo_index.find(change.photo_id);
    if (at == session->photo_index.end() || at->second >= session->photos.size()) continue;
    PhotoEntry& photo = session->photos[at->second];
    if (facts.width != 0 && facts.height != 0) {
      photo.width = facts.width;
      photo.height = facts.height;
    }
    const uint64_t rev = state.library.edit_revision.fetch_add(1);
    // Its pictures are made again, with its edits and marks as they were or as another program
    // changed them: a write of them under way still marks the photo once it ends.
    if (xmp != XmpTakeUp::kUnreadable) {
      session->watch_raised(photo.id, photo.rev, rev, xmp == XmpTakeUp::kTakenUp);
    }
    photo.rev = rev;
    if (xmp == XmpTakeUp::kTakenUp && reloaded) reloaded->insert(photo.id);
    refreshed.push_back(photo);
    shown_sizes.push_back(std::move(sizes));
  }
  // The page shows its notice with the new pictures: their thumbnails are in the cache before
  // the photos are answered, so that they come at once rather than after the other renders.
  if (state.services.engine) {
    for (std::size_t i = 0; i < refreshed.size(); ++i) {
      const PhotoEntry& photo = refreshed[i];
      for (uint32_t size : shown_sizes[i]) {
        auto permit = state.thumbnails.thumbnail_permits.acquire();
        if (state.library.folder_generation.load() != generation) return refreshed;
        auto jpeg = state.services.engine->render_thumbnail_image(state, photo, size);
        // A picture that cannot be made is refused when the page asks for it.
        if (!jpeg) break;
        std::lock_guard lock(state.thumbnails.mutex);
        state.thumbnails.cache.insert(
            ThumbnailKey{photo.id, generation, photo.rev, size},
            std::make_shared<const std::vector<uint8_t>>(std::move(*jpeg)));
      }
    }
  }
  remake_cover_of_refreshed(state, generation, refreshed);
  return refreshed;
}

void ExternalEditWatches::pass(AppState& state, EventSink* events, uint64_t tick) {
  if (tick % 30 == 0 && state.services.vision) state.services.vision->stop_if_idle();
  {
    std::lock_guard lock(mutex_);
    if (watches_.empty()) return;
  }
  const uint64_t generation = state.library.folder_generation.load();
  std::set<std::string> reloaded;
  const std::vector<PhotoEntry> refreshed = step(state, WatchClock::now(), &reloaded);
  if (refreshed.empty() || !events) return;
  std::vector<PhotoEntry> edits, xmp_changed, changed;
  for (const PhotoEntry& photo : refreshed) {
    (handed_over(generation, photo.id) ? edits
     : reloaded.contains(photo.id)     ? xmp_changed
                                       : changed)
        .push_back(photo);
  }
  if (!edits.empty()) events->emit("external-edit-updated", json_text(edits));
  if (!xmp_changed.empty()) events->emit("photo-xmp-changed", json_text(xmp_changed));
  if (!changed.empty()) events->emit("photo-file-changed", json_text(changed));
}

void ExternalEditWatches::run(std::shared_ptr<AppState> state, std::shared_ptr<EventSink> events) {
  for (uint64_t tick = 1;; ++tick) {
    std::this_thread::sleep_for(kWatchInterval);
    pass(*state, events.get(), tick);
  }
}

ExternalEditWatches* external_edit_watches(AppState& state) {
  return dynamic_cast<ExternalEditWatches*>(state.services.external_edit_watch.get());
}

// ---- Names and the launch ----

EditorColorSpace parse_editor_color_space(std::string_view text) {
  const std::string lower = base::ascii_lowercase(base::trim(text));
  if (lower == "srgb") return EditorColorSpace::kSrgb;
  if (lower == "adobergb" || lower == "adobe_rgb" || lower == "adobe rgb") {
    return EditorColorSpace::kAdobeRgb;
  }
  return EditorColorSpace::kProPhoto;
}

std::string editor_name_from_path(const fs::path& path) {
  if (!path.has_filename()) return path_text(path);
  return path_text(path.stem());
}

fs::path external_edit_copy_path(const fs::path& photo, std::string_view extension) {
  const fs::path folder = photo.has_parent_path() ? photo.parent_path() : fs::path(".");
  const std::string stem_bytes = photo.stem().string();
  const std::string stem =
      base::is_valid_utf8(stem_bytes) && !stem_bytes.empty() ? stem_bytes : "photo";
  while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  const std::string ext(extension);
  // A name is free when neither a file nor a sidecar is there under it: a copy given the name of
  // a sidecar left behind would show that sidecar's settings over its own rendered ones.
  const auto free = [](const fs::path& candidate) {
    return !file_state(candidate) && !metadata::photo_sidecar_present(candidate);
  };
  fs::path candidate = folder / (stem + "-Edit." + ext);
  if (free(candidate)) return candidate;
  for (int n = 2; n <= 9999; ++n) {
    candidate = folder / (stem + "-Edit-" + std::to_string(n) + "." + ext);
    if (free(candidate)) return candidate;
  }
  return folder / (stem + "-Edit-" + std::to_string(::getpid()) + "." + ext);
}

std::expected<void, std::string> launch_external_editor(const fs::path& editor,
                                                        const fs::path& file) {
  const std::string name = editor_name_from_path(editor);
  if (!file_state(editor)) {
    return std::unexpected(name + " is no longer installed at " + path_text(editor));
  }
  if (!file_state(file)) return std::unexpected(path_text(file) + " does not exist");
  auto command = external_editor_command(editor, file);
  if (!command) return std::unexpected(command.error());
  if (command->empty()) return std::unexpected(name + " could not be started: no command");
  std::vector<char*> argv;
  for (std::string& a : *command) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  ChildEnvironment env;
  pid_t pid = 0;
  // The program is an absolute path (external_editor_command resolved it): no search, no shell.
  const int rc = ::posix_spawn(&pid, argv.front(), &actions, nullptr, argv.data(), env.envp());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(name + " could not be started: " + std::strerror(rc));
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a waiter the editor still runs; its exit is collected by no one until we end.
  }
  return {};
}

// ---- The command ----

namespace {

struct Prepared {
  fs::path file;
  bool new_copy = false;
};

std::expected<Prepared, std::string> prepare_external_edit_file(AppState& state,
                                                                const PhotoEntry& photo,
                                                                ExternalEditMode mode,
                                                                EditorColorSpace space) {
  const fs::path source = photo.path;
  if (!photo.is_raw && mode == ExternalEditMode::kCopy) {
    const std::string name = source.filename().string();
    const std::size_t dot = name.rfind('.');
    std::string ext = "jpg";
    if (dot != std::string::npos && dot != 0 && base::is_valid_utf8(name.substr(dot + 1))) {
      ext = name.substr(dot + 1);
    }
    const fs::path target = external_edit_copy_path(source, ext);
    std::error_code ec;
    // Never replaces a file: a name taken meanwhile fails the copy.
    fs::copy_file(source, target, fs::copy_options::none, ec);
    if (ec) {
      return std::unexpected("copy " + path_text(source) + " -> " + path_text(target) + ": " +
                             ec.message());
    }
    return Prepared{target, true};
  }
  if (!photo.is_raw && mode == ExternalEditMode::kOriginal) return Prepared{source, false};
  const fs::path target = external_edit_copy_path(source, "tif");
  if (!state.services.exporter) {
    return std::unexpected(std::string("export is not available in this build"));
  }
  auto written = state.services.exporter->export_editor_tiff(source, photo.edits, target,
                                                             static_cast<uint8_t>(space));
  if (!written) return std::unexpected(written.error());
  return Prepared{target, true};
}

PhotoEntry external_edit_photo_entry(AppState& state, const fs::path& copy,
                                     const PhotoEntry& source, std::string id) {
  PhotoFacts facts;
  XmpPhotoState xmp;
  if (const auto& engine = state.services.engine) {
    facts = engine->read_photo_facts(state, copy, false);
    xmp = engine->read_xmp_photo_state(copy, false, 0, 0);
  }
  PhotoEntry e = source;
  e.id = std::move(id);
  e.path = copy.string();
  const std::string name = copy.filename().string();
  e.filename = base::is_valid_utf8(name) ? name : "photo-Edit.tif";
  e.is_raw = false;
  if (facts.width != 0) e.width = facts.width;
  if (facts.height != 0) e.height = facts.height;
  // What the edited copy's EXIF does not say is kept from the original.
  if (facts.capture.captured_unix) e.capture.captured_unix = facts.capture.captured_unix;
  if (!facts.capture.camera.empty()) e.capture.camera = facts.capture.camera;
  if (!facts.capture.lens.empty()) e.capture.lens = facts.capture.lens;
  if (facts.capture.iso) e.capture.iso = facts.capture.iso;
  if (facts.capture.aperture) e.capture.aperture = facts.capture.aperture;
  if (facts.capture.shutter) e.capture.shutter = facts.capture.shutter;
  e.edits = xmp.edits;
  e.edited = xmp.edited;
  e.xmp_synced = xmp.xmp_synced;
  e.xmp_error.reset();
  // The copy's own files as just read, never its photo's: the marks it takes from its photo are
  // a change these files do not have yet.
  e.xmp_stamps = xmp.stamps;
  e.xmp_values = XmpValues{xmp.flag, xmp.rating, xmp.label, xmp.edits, xmp.edited};
  e.save_error.reset();
  e.file_marks.reset();
  e.unsaved_edits_from.reset();
  e.cull.reset();
  e.rev = state.library.edit_revision.fetch_add(1);
  return e;
}

// Writes the copy's marks to its metadata as a mark change does, and marks it synchronised when
// the session still shows it as written. A copy without marks has nothing to write.
std::expected<void, std::string> save_copy_marks(AppState& state,
                                                 metadata::MetadataWriteOrder& order,
                                                 uint64_t generation,
                                                 const metadata::PendingWrite& write) {
  const PhotoEntry& copy = write.photo;
  if (copy.flag == 0 && copy.rating == 0 && copy.label.empty()) return {};
  const metadata::MetadataEngine& engine = metadata::metadata_engine_of(state);
  metadata::SaveOptions options;
  options.dng_sidecar = metadata::read_dng_mode_setting(state.data_dir) == DngMode::kSidecar;
  auto saved = metadata::save_photo_metadata(state, engine, order, {write}, options);
  if (!saved) return std::unexpected(saved.error());
  // Its failure is the command's: the photo is not marked as not saved.
  saved->not_saved.clear();
  (void)metadata::mark_saved(state, engine, generation, *saved, options.dng_sidecar);
  if (saved->first_failure) return std::unexpected(*saved->first_failure);
  return {};
}

void index_photos(ShootSession& session) {
  session.photo_index.clear();
  for (std::size_t i = 0; i < session.photos.size(); ++i) {
    session.photo_index[session.photos[i].id] = i;
  }
}

void insert_photo_after(ShootSession& session, const std::string& after, PhotoEntry entry) {
  auto at = std::find_if(session.photos.begin(), session.photos.end(),
                         [&](const PhotoEntry& p) { return p.id == after; });
  session.photos.insert(at == session.photos.end() ? at : at + 1, std::move(entry));
  index_photos(session);
}

// A new copy whose hand-off failed before the editor had it goes again: from the folder it was
// written to and from the session it joined. Only new copies come here, never a photo's own file.
void discard_new_copy(AppState& state, uint64_t generation, const fs::path& copy,
                      const std::string& id) {
  std::error_code ec;
  fs::remove(copy, ec);
  if (state.library.folder_generation.load() != generation) return;
  auto session = state.library.edit_session();
  if (state.library.folder_generation.load() != generation) return;
  if (std::erase_if(session->photos, [&](const PhotoEntry& p) { return p.id == id; }) != 0) {
    index_photos(*session);
  }
}

}  // namespace

void register_edit_command(Dispatcher& d, std::shared_ptr<metadata::MetadataWriteOrder> order) {
  d.add<commands::EditInExternalEditor>([order](CommandContext& ctx,
                                                const EditInExternalEditorArgs& args)
                                            -> TypedReply<commands::EditInExternalEditor> {
    AppState& state = *ctx.state;
    const uint64_t generation = state.library.folder_generation.load();
    const ExternalEditorConfig config = load_external_editor_config(state.data_dir);
    std::string editor_path;
    if (args.editor_path && !base::trim(*args.editor_path).empty()) {
      editor_path = std::string(base::trim(*args.editor_path));
    } else if (!config.editors.empty()) {
      editor_path = config.editors.front().path;
    } else {
      return std::unexpected(std::string(
          "Choose an external editor first (such as Adobe Photoshop or Affinity Photo)."));
    }
    // The page cannot name a program of its own: the trimmed path must equal, byte for byte, the
    // path of a configured editor (each checked when saved: an absolute executable file or a
    // desktop entry of the application folders) or of one that detection lists now. What starts
    // is that executable, or the command of that desktop entry's Exec.
    std::string display;
    for (const ExternalEditorEntry& e : config.editors) {
      if (e.path == editor_path) {
        display = base::trim(e.name).empty() ? std::string() : e.name;
        break;
      }
    }
    bool known = std::any_of(config.editors.begin(), config.editors.end(),
                             [&](const ExternalEditorEntry& e) { return e.path == editor_path; });
    if (!known) {
      for (const ExternalEditorEntry& e : detect_external_editors()) {
        if (e.path == editor_path) {
          known = true;
          display = e.name;
          break;
        }
      }
    }
    if (!known) {
      return std::unexpected(editor_path +
                             " is not one of the configured or detected external editors");
    }
    if (display.empty()) display = editor_name_from_path(editor_path);

    std::vector<PhotoEntry> photos;
    {
      std::lock_guard lock(state.library.session_mutex);
      const std::set<std::string, std::less<>> wanted(args.photo_ids.begin(), args.photo_ids.end());
      for (const PhotoEntry& p : state.library.session.photos) {
        if (wanted.contains(p.id)) photos.push_back(p);
      }
    }
    if (photos.empty()) {
      return std::unexpected(
          std::string("Select at least one photo to open in an external editor."));
    }
    auto job = begin_background_job(ctx.state, "Edit in " + display);
    if (!job) return std::unexpected(job.error());
    const ExternalEditMode mode = args.mode.value_or(ExternalEditMode::kAdjusted);
    const EditorColorSpace space = parse_editor_color_space(config.color_space);

    return guarded_task<ExternalEditReply>(
        "Edit in external editor failed: ", [&]() -> TypedReply<commands::EditInExternalEditor> {
          ExternalEditReply reply;
          reply.editor_name = display;
          const std::size_t n = photos.size();
          for (std::size_t i = 0; i < n; ++i) {
            if (job->cancel().is_cancelled()) break;
            PhotoEntry& photo = photos[i];
            // The editor gets the marks and edits the file holds now, when another program
            // changed it since the application last read it; a photo sharing its sidecar shows
            // them too.
            if (take_up_changed_xmp(state, generation, photo.id) != XmpTakeUp::kNone) {
              (void)metadata::show_shared_sidecars(
                  state, metadata::metadata_engine_of(state), generation, {photo.id},
                  metadata::read_dng_mode_setting(state.data_dir) == DngMode::kSidecar);
              std::lock_guard lock(state.library.session_mutex);
              if (auto now = library::find_session_photo(state.library.session, photo.id))
                photo = std::move(*now);
            }
            if (ctx.events) {
              emit_job_progress(*ctx.events, "edit-in", i, n,
                                "Preparing " + photo.filename + " for " + display + " (" +
                                    std::to_string(i + 1) + "/" + std::to_string(n) + ")\u2026");
            }
            auto prepared = prepare_external_edit_file(state, photo, mode, space);
            if (!prepared) return std::unexpected(prepared.error());
            std::string watched_id = photo.id;
            if (prepared->new_copy) {
              watched_id = photo_id_for_path(prepared->file);
              // Its sequence is taken before it joins the folder: a mark set on it later wins.
              const metadata::PendingWrite marks{
                  external_edit_photo_entry(state, prepared->file, photo, watched_id),
                  order->next_sequence()};
              if (state.library.folder_generation.load() == generation) {
                auto session = state.library.edit_session();
                if (state.library.folder_generation.load() == generation) {
                  insert_photo_after(*session, photo.id, marks.photo);
                }
              }
              reply.new_photo_ids.push_back(watched_id);
              if (auto saved = save_copy_marks(state, *order, generation, marks); !saved) {
                discard_new_copy(state, generation, prepared->file, watched_id);
                return std::unexpected("Failed saving copy metadata: " + saved.error());
              }
            }
            // The signature the watch starts from is the one before the editor starts: an editor
            // that saves at once must still be noticed.
            const std::optional<FileState> before = file_state(prepared->file);
            if (auto launched = launch_external_editor(editor_path, prepared->file); !launched) {
              return std::unexpected(launched.error());
            }
            if (ExternalEditWatches* watches = external_edit_watches(state)) {
              watches->register_watch(generation, watched_id, prepared->file, before);
            }
            reply.opened_paths.push_back(path_text(prepared->file));
          }
          library::sync_collection_after_change(state, generation, false, std::nullopt);
          std::lock_guard lock(state.library.session_mutex);
          reply.photos = state.library.session.photos;
          return reply;
        });
  });
}

}  // namespace pelquora::app::export_jobs

/*
 * Registers the photo library's commands with the dispatcher and fills the services they rely on.
 * Commands that need the database borrow the library from the services, answer with a fixed error
 * when there is none, and do their database work inside a wrapper that turns exceptions into error
 * replies. Opening a collection reads or creates its row first, then hands the row's folder and id
 * to the same function that opens a plain folder. The session can change while a command runs, so
 * it is read under its mutex or changed through an edit handle, and a folder generation number
 * tells a long save whether another folder has been opened meanwhile.
 */
#include "app/library/library_commands.h"

#include <exception>
#include <system_error>

#include "app/library/collection_status.h"
#include "app/library/collections.h"
#include "app/library/folder_scan.h"
#include "app/library/image_requests.h"
#include "app/library/library_services.h"
#include "app/library/photo_cache.h"
#include "app/library/session.h"
#include "app/photo_id.h"
#include "app/recent_folders.h"
#include "trevanoke/base/json.h"
#include "trevanoke/base/text.h"

namespace pelquora::app::library {

namespace fs = std::filesystem;

namespace {

// Runs a command's library work; a fault inside it becomes "<prefix>: <cause>". A failure that
// met a damaged library file says also that the file was moved aside for a new library, and
// the page is told of it with the event "library-damaged" (the notice as its payload) whatever
// it does with the failure.
template <class F>
auto guarded(CommandContext& ctx, Library* library, const char* prefix, F&& work)
    -> decltype(work()) {
  // The lambda is called on the spot, so a value, a returned error and a caught exception all end
  // up in one result and the notice step below treats them alike.
  auto result = [&]() -> decltype(work()) {
    try {
      return work();
    } catch (const std::exception& e) {
      // Only exceptions get the prefix: a throw of "disk full" under "Could not load collection"
      // gives "Could not load collection: disk full", while an error that the work returns keeps
      // its own words.
      return std::unexpected(std::string(prefix) + ": " + e.what());
    } catch (...) {
      return std::unexpected(std::string(prefix) + ": the task ended abnormally");
    }
  }();
  // Asked only after the work has returned: the library records a damage notice when its lock is
  // released, which happens inside the work. Taking the notice clears it, so one notice is
  // attached to one failure. Work that succeeds leaves the notice in the library, for a later
  // failure or for take_untold_damage_notices.
  if (!result && library) {
    if (std::string notice = library->take_damage_notice(); !notice.empty()) {
      if (ctx.events) ctx.events->emit("library-damaged", json_text(notice));
      return std::unexpected(result.error() + ". " + notice);
    }
  }
  return result;
}

// Null when no library database is open. The services keep ownership, so the pointer is not to be
// deleted.
Library* need_library(CommandContext& ctx) {
  return library_of(*ctx.state);
}

std::unexpected<std::string> no_library() {
  return std::unexpected(std::string("The library database is not open"));
}

std::string trimmed(std::string_view s) {
  return std::string(trevanoke::base::trim(s));
}

using namespace app::commands;

void register_open_commands(Dispatcher& d) {
  d.add<OpenFolder>([](CommandContext& ctx, const PathArgs& args) -> TypedReply<OpenFolder> {
    // A plain folder has no collection to link, hence nullopt where the two commands below pass
    // the row's id.
    return open_shoot_folder(ctx.events, fs::path(trimmed(args.path)), std::nullopt, ctx.state);
  });
  d.add<OpenCollection>([](CommandContext& ctx, const IdArgs& args) -> TypedReply<OpenCollection> {
    Library* library = need_library(ctx);
    if (!library) return no_library();
    // Only the row lookup is guarded; an error returned by the opening that follows is passed on
    // in its own words.
    auto row = guarded(ctx, library, "Could not load collection",
                       [&]() -> std::expected<CollectionEntry, std::string> {
                         auto r = read_collection_row(*library, args.id);
                         if (!r) return std::unexpected(r.error());
                         // Two layers are told apart here: a failed read was handled above, and a
                         // read that worked but found no such id arrives as an empty optional.
                         if (!*r) return std::unexpected(std::string("Collection not found."));
                         return std::move(**r);
                       });
    if (!row) return std::unexpected(row.error());
    return open_shoot_folder(ctx.events, fs::path(row->folder_path), row->id, ctx.state);
  });
  d.add<CreateCollection>(
      [](CommandContext& ctx, const CreateCollectionArgs& args) -> TypedReply<CreateCollection> {
        Library* library = need_library(ctx);
        if (!library) return no_library();
        auto row = guarded(ctx, library, "Could not create collection",
                           [&]() -> std::expected<CollectionEntry, std::string> {
                             return create_collection_row(*library, args.input);
                           });
        if (!row) return std::unexpected(row.error());
        return open_shoot_folder(ctx.events, fs::path(row->folder_path), row->id, ctx.state);
      });
  // The reply is the cached text itself: every caller shares it.
  d.add<GetSession>([](CommandContext& ctx, const NoArgs&) -> CommandResult {
    // A null library is fine here: the reply is made from the session, and guarded then merely
    // skips its notice step.
    return guarded(ctx, library_of(*ctx.state), "Could not load active session",
                   [&]() -> CommandResult { return session_reply_json(*ctx.state); });
  });
}

// Copies the open folder and its photos, does the slow file and database work on the copies, and
// links the session to the collection at the end. With start_generation 7, a generation of 8 at
// the first check refuses the save; if it becomes 8 later, the collection is still saved from the
// copies but the session, now another folder's, is not linked.
std::expected<CollectionEntry, std::string> save_folder_as_collection_task(
    CreateCollectionInput input, uint64_t start_generation, AppState& state) {
  Library* library = library_of(state);
  if (!library) return std::unexpected(std::string("The library database is not open"));
  std::string folder;
  std::vector<PhotoEntry> photos;
  {
    // Folder and photos are copied under one hold of the mutex so that they belong together, and
    // the mutex is free again before any file is examined.
    std::lock_guard lock(state.library.session_mutex);
    if (state.library.folder_generation.load() != start_generation) {
      return std::unexpected(
          std::string("Active shoot folder changed before collection could be saved."));
    }
    if (!state.library.session.folder) {
      return std::unexpected(std::string("No shoot folder is currently open."));
    }
    folder = *state.library.session.folder;
    photos = state.library.session.photos;
  }
  // The open folder decides, whatever path the caller sent.
  input.folder_path = folder;
  auto entry = create_collection_row(*library, input);
  if (!entry) return std::unexpected(entry.error());
  // Read before refresh_cached_photos writes rows under the same id, because verdicts in the
  // earlier rows may still be needed.
  const CachedPhotoMap cached = read_cached_photos(*library, entry->id);
  std::vector<CachedPhoto> rows;
  rows.reserve(photos.size());
  for (const PhotoEntry& photo : photos) {
    // One stamp serves both the new row and the verdict check, so both speak of the same state of
    // the file. A file that cannot be examined gets size 0, and no cached verdict carries over to
    // it.
    const FileStamp stamp = file_stamp(photo.path);
    CachedPhoto row = photo_cache_row(photo, photo.path, stamp);
    // A verdict the session already holds wins; the cache only fills a gap.
    if (!photo.cull) {
      auto it = cached.find(row.filename);
      // A verdict cached under the file's name carries over while it is the picture judged.
      if (it != cached.end() && cull_verdict_carries_over(it->second, stamp, photo)) {
        // The change time is left out of this comparison, unlike in row_matches_file. A chmod
        // alters only that time, so the verdict stays; a modified time going from 1000 to 1001
        // seconds drops it.
        row.cull = it->second.cull;
      }
    }
    rows.push_back(std::move(row));
  }
  (void)refresh_cached_photos(*library, entry->id, rows);
  auto summary = ai_services(state.services).rebuild_cull_summary(photos);
  if (!summary) {
    update_collection_counts(*library, entry->id, photos);
  } else {
    (void)save_cull_results(*library, entry->id, photos, *summary);
  }
  refresh_collection_cover(state, entry->id, photos, true);
  if (state.library.folder_generation.load() == start_generation) {
    {
      // The generation is read again once the session is held for editing, since a folder may have
      // been opened after the check above; without this, that folder's session would receive this
      // collection's id.
      auto session = state.library.edit_session();
      if (state.library.folder_generation.load() == start_generation)
        session->collection_id = entry->id;
    }
    if (entry->profile_id) ai_services(state.services).activate_profile(state, *entry->profile_id);
  }
  // The entry was obtained before the counts, cull results and cover were dealt with, so the row
  // is read again for the reply.
  auto reloaded = read_collection_row(*library, entry->id);
  if (!reloaded) return std::unexpected(reloaded.error());
  if (!*reloaded) return std::unexpected(std::string("Saved collection could not be reloaded."));
  return std::move(**reloaded);
}

void register_collection_commands(Dispatcher& d) {
  d.add<ListCollections>([](CommandContext& ctx, const NoArgs&) -> TypedReply<ListCollections> {
    Library* library = need_library(ctx);
    if (!library) return no_library();
    return guarded(ctx, library, "Could not list collections",
                   [&]() -> TypedReply<ListCollections> { return list_collection_rows(*library); });
  });
  d.add<FindCollectionByFolder>(
      [](CommandContext& ctx, const PathArgs& args) -> TypedReply<FindCollectionByFolder> {
        Library* library = need_library(ctx);
        if (!library) return no_library();
        return guarded(ctx, library, "Could not look up collection",
                       [&]() -> TypedReply<FindCollectionByFolder> {
                         return find_collection_row_by_folder(*library, args.path);
                       });
      });
  d.add<UpdateCollection>(
      [](CommandContext& ctx, const UpdateCollectionArgs& args) -> TypedReply<UpdateCollection> {
        Library* library = need_library(ctx);
        if (!library) return no_library();
        // The returned entry cannot show this by itself, as it also carries a profile that was
        // merely kept. Renaming a collection that has a profile therefore does not activate the
        // profile again.
        const bool profile_given = args.input.profile_id.kind != ProfileIdChange::Kind::kKeep;
        return guarded(
            ctx, library, "Could not update collection", [&]() -> TypedReply<UpdateCollection> {
              auto entry = update_collection_fields(*library, args.input);
              if (!entry) return std::unexpected(entry.error());
              if (profile_given && entry->profile_id) {
                bool linked = false;
                {
                  // The answer is copied out so that the mutex is not held while the profile is
                  // activated. A session without a collection never compares equal to an id.
                  std::lock_guard lock(ctx.state->library.session_mutex);
                  linked = ctx.state->library.session.collection_id == entry->id;
                }
                if (linked)
                  ai_services(ctx.services).activate_profile(*ctx.state, *entry->profile_id);
              }
              return entry;
            });
      });
  d.add<RelocateCollection>(
      [](CommandContext& ctx,
         const RelocateCollectionArgs& args) -> TypedReply<RelocateCollection> {
        Library* library = need_library(ctx);
        if (!library) return no_library();
        return guarded(ctx, library, "Could not relocate collection",
                       [&]() -> TypedReply<RelocateCollection> {
                         return relocate_collection_row(*library, args.id, args.new_folder_path);
                       });
      });
  d.add<DeleteCollection>([](CommandContext& ctx,
                             const IdArgs& args) -> TypedReply<DeleteCollection> {
    Library* library = need_library(ctx);
    if (!library) return no_library();
    auto r =
        guarded(ctx, library, "Could not delete collection", [&]() -> TypedReply<DeleteCollection> {
          auto deleted = delete_collection_row(*library, args.id);
          if (!deleted) return std::unexpected(deleted.error());
          return Null{};
        });
    if (!r) return r;
    // Reached only when the deletion succeeded; after a failure the session keeps its link.
    auto session = ctx.state->library.edit_session();
    // The folder stays open and only its link goes. Deleting one collection while another is open
    // leaves the other's link alone.
    if (session->collection_id == args.id) session->collection_id.reset();
    return r;
  });
  d.add<SetCollectionLastTab>(
      [](CommandContext& ctx, const CollectionTabArgs& args) -> TypedReply<SetCollectionLastTab> {
        Library* library = need_library(ctx);
        if (!library) return no_library();
        return guarded(ctx, library, "Could not save collection tab",
                       [&]() -> TypedReply<SetCollectionLastTab> {
                         auto r = set_collection_last_tab_row(*library, args.id, args.tab);
                         if (!r) return std::unexpected(r.error());
                         return Null{};
                       });
      });
  d.add<SaveCurrentFolderAsCollection>(
      [](CommandContext& ctx,
         const CreateCollectionArgs& args) -> TypedReply<SaveCurrentFolderAsCollection> {
        // Taken before any other step, as the mark against which the task detects a change of
        // folder.
        const uint64_t start = ctx.state->library.folder_generation.load();
        // The library may be null: the task makes its own check and returns the error for it.
        return guarded(ctx, library_of(*ctx.state), "Could not save collection",
                       [&]() -> TypedReply<SaveCurrentFolderAsCollection> {
                         return save_folder_as_collection_task(args.input, start, *ctx.state);
                       });
      });
  d.add<RevealFolder>([](CommandContext& ctx, const PathArgs& args) -> TypedReply<RevealFolder> {
    auto normalized = normalize_folder_path(args.path);
    if (!normalized) return std::unexpected(normalized.error());
    const std::string& folder = *normalized;
    std::error_code ec;
    // With the error code overload a path that cannot be examined counts as no directory instead
    // of throwing.
    if (folder.empty() || !fs::is_directory(fs::path(folder), ec)) {
      return std::unexpected("Folder does not exist on this computer: " + folder);
    }
    auto opened = system_opener(ctx.services).open_folder(folder);
    if (opened) return Null{};
    // The opener has failed, so the file manager is tried next, and if that fails too the error
    // names both causes. No library takes part, hence the null pointer: there is no damage notice
    // to take.
    return guarded(ctx, nullptr, "Could not reveal folder", [&]() -> TypedReply<RevealFolder> {
      auto r = reveal_folder_in_file_manager(folder);
      if (!r) return std::unexpected(r.error() + " (before it, " + opened.error() + ")");
      return Null{};
    });
  });
}

}  // namespace

std::expected<void, std::string> reveal_folder_in_file_manager(const std::string& folder) {
  std::error_code ec;
  // Checked here as well, since the header offers this function to callers that have not looked at
  // the folder.
  if (folder.empty() || !fs::is_directory(fs::path(folder), ec)) {
    return std::unexpected("Folder does not exist on this computer: " + folder);
  }
  // GIO's launcher asks the desktop's default file manager, waited for as the opener is.
  auto r = run_opener("gio", {"open", path_text(fs::path(folder))});
  if (!r) return std::unexpected("Could not open the file manager: " + r.error());
  return {};
}

void register_library_commands(Dispatcher& dispatcher) {
  register_open_commands(dispatcher);
  register_collection_commands(dispatcher);
}

std::expected<std::vector<std::string>, std::string> open_library_service(const fs::path& data_dir,
                                                                          Services& services) {
  auto library = open_library_database(data_dir);
  // On failure services.library stays as it was; while it is null, commands that need the database
  // answer that it is not open.
  if (!library) return std::unexpected(library.error());
  // Copied out before the move below, which leaves the local pointer null.
  std::vector<std::string> notices = (*library)->startup_notices();
  services.library = std::move(*library);
  return notices;
}

// Replaces just the engine, AI, opener and image services. The library member is not touched, so
// this may run before or after open_library_service.
void add_library_services(Services& services) {
  Services defaults = default_library_services();
  services.engine = std::move(defaults.engine);
  services.ai = std::move(defaults.ai);
  services.opener = std::move(defaults.opener);
  // Built with the default argument, so opening a folder also starts making its thumbnails ahead
  // of the grid.
  services.images = std::make_shared<LibraryImages>();
}

}  // namespace pelquora::app::library

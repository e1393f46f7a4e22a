#include "app/library/library_commands.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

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

extern char** environ;

namespace pelquora::app::library {

namespace fs = std::filesystem;

namespace {

template <class T>
std::string json_of(const T& value) {
  json::Writer w;
  write_json(w, value);
  return w.take();
}

std::string json_of(const std::optional<CollectionEntry>& value) {
  return value ? json_of(*value) : json_null();
}

std::string json_of(const std::vector<CollectionEntry>& list) {
  json::Writer w;
  w.begin_array();
  for (const auto& e : list) write_json(w, e);
  w.end_array();
  return w.take();
}

// Runs a command's library work; a fault inside it becomes "<prefix>: <cause>".
template <class F>
CommandResult guarded(const char* prefix, F&& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(prefix) + ": " + e.what());
  } catch (...) {
    return std::unexpected(std::string(prefix) + ": the task ended abnormally");
  }
}

Library* need_library(CommandContext& ctx) { return library_of(*ctx.state); }

CommandResult no_library() {
  return std::unexpected(std::string("The library database is not open"));
}

CommandResult session_reply(std::expected<SessionSnapshot, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return json_of(*r);
}

std::string trimmed(std::string_view s) { return std::string(trevanoke::base::trim(s)); }

#define PELQUORA_ARG(var, expr)                         \
  auto var##_arg = (expr);                               \
  if (!var##_arg) return std::unexpected(var##_arg.error()); \
  auto& var = *var##_arg

void register_open_commands(Dispatcher& d) {
  d.add("open_folder", [](CommandContext& ctx, const CommandArgs& args) -> CommandResult {
    PELQUORA_ARG(path, args.required("path", arg_string));
    return session_reply(open_shoot_folder(ctx.events, fs::path(trimmed(path)), std::nullopt, ctx.state));
  });
  d.add("open_collection", [](CommandContext& ctx, const CommandArgs& args) -> CommandResult {
    PELQUORA_ARG(id, args.required("id", arg_string));
    Library* library = need_library(ctx);
    if (!library) return no_library();
    std::optional<CollectionEntry> row;
    auto read = guarded("Could not load collection", [&]() -> CommandResult {
      auto r = read_collection_row(*library, id);
      if (!r) return std::unexpected(r.error());
      if (!*r) return std::unexpected(std::string("Collection not found."));
      row = std::move(**r);
      return std::string();
    });
    if (!read) return read;
    return session_reply(open_shoot_folder(ctx.events, fs::path(row->folder_path), row->id, ctx.state));
  });
  d.add("create_collection", [](CommandContext& ctx, const CommandArgs& args) -> CommandResult {
    PELQUORA_ARG(input, args.required("input", read_create_collection_input));
    Library* library = need_library(ctx);
    if (!library) return no_library();
    std::optional<CollectionEntry> row;
    auto created = guarded("Could not create collection", [&]() -> CommandResult {
      auto r = create_collection_row(*library, input);
      if (!r) return std::unexpected(r.error());
      row = std::move(*r);
      return std::string();
    });
    if (!created) return created;
    return session_reply(open_shoot_folder(ctx.events, fs::path(row->folder_path), row->id, ctx.state));
  });
  d.add("get_session", [](CommandContext& ctx, const CommandArgs&) -> CommandResult {
    return guarded("Could not load active session",
                   [&]() -> CommandResult { return std::string(*session_reply_json(*ctx.state)); });
  });
}

std::expected<CollectionEntry, std::string> save_folder_as_collection_task(
    CreateCollectionInput input, uint64_t start_generation, AppState& state) {
  Library* library = library_of(state);
  if (!library) return std::unexpected(std::string("The library database is not open"));
  std::string folder;
  std::vector<PhotoEntry> photos;
  {
    std::lock_guard lock(state.library.session_mutex);
    if (state.library.folder_generation.load() != start_generation) {
      return std::unexpected(std::string("Active shoot folder changed before collection could be saved."));
    }
    if (!state.library.session.folder) {
      return std::unexpected(std::string("No shoot folder is currently open."));
    }
    folder = *state.library.session.folder;
    photos = state.library.session.photos;
  }
  input.folder_path = folder;
  auto entry = create_collection_row(*library, input);
  if (!entry) return std::unexpected(entry.error());
  const CachedPhotoMap cached = read_cached_photos(*library, entry->id);
  std::vector<CachedPhoto> rows;
  rows.reserve(photos.size());
  for (const PhotoEntry& photo : photos) {
    CachedPhoto row = photo_cache_row(photo, photo.path);
    if (!photo.cull) {
      auto it = cached.find(row.filename);
      // Only the same file (name, size and last-write time) with the same pixel size and
      // capture time takes over a cached verdict.
      if (it != cached.end() && row.file_size != 0 && it->second.file_size == row.file_size &&
          it->second.mtime_unix == row.mtime_unix && it->second.width == photo.width &&
          it->second.height == photo.height &&
          (!it->second.captured_unix || it->second.captured_unix == photo.captured_unix)) {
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
      auto session = state.library.edit_session();
      if (state.library.folder_generation.load() == start_generation) session->collection_id = entry->id;
    }
    if (entry->profile_id) ai_services(state.services).activate_profile(state, *entry->profile_id);
  }
  auto reloaded = read_collection_row(*library, entry->id);
  if (!reloaded) return std::unexpected(reloaded.error());
  if (!*reloaded) return std::unexpected(std::string("Saved collection could not be reloaded."));
  return std::move(**reloaded);
}

void register_collection_commands(Dispatcher& d) {
  d.add("list_collections", [](CommandContext& ctx, const CommandArgs&) -> CommandResult {
    Library* library = need_library(ctx);
    if (!library) return no_library();
    return guarded("Could not list collections", [&]() -> CommandResult {
      auto r = list_collection_rows(*library);
      if (!r) return std::unexpected(r.error());
      return json_of(*r);
    });
  });
  d.add("find_collection_by_folder", [](CommandContext& ctx, const CommandArgs& args) -> CommandResult {
    PELQUORA_ARG(path, args.required("path", arg_string));
    Library* library = need_library(ctx);
    if (!library) return no_library();
    return guarded("Could not look up collection", [&]() -> CommandResult {
      auto r = find_collection_row_by_folder(*library, path);
      if (!r) return std::unexpected(r.error());
      return json_of(*r);
    });
  });
  d.add("update_collection", [](CommandContext& ctx, const CommandArgs& args) -> CommandResult {
    PELQUORA_ARG(input, args.required("input", read_update_collection_input));
    Library* library = need_library(ctx);
    if (!library) return no_library();
    const bool profile_given = input.profile_id.kind != ProfileIdChange::Kind::kKeep;
    return guarded("Could not update collection", [&]() -> CommandResult {
      auto entry = update_collection_fields(*library, input);
      if (!entry) return std::unexpected(entry.error());
      if (profile_given && entry->profile_id) {
        bool linked = false;
        {
          std::lock_guard lock(ctx.state->library.session_mutex);
          linked = ctx.state->library.session.collection_id == entry->id;
        }
        if (linked) ai_services(ctx.services).activate_profile(*ctx.state, *entry->profile_id);
      }
      return json_of(*entry);
    });
  });
  d.add("relocate_collection", [](CommandContext& ctx, const CommandArgs& args) -> CommandResult {
    PELQUORA_ARG(id, args.required("id", arg_string));
    PELQUORA_ARG(folder, args.required("newFolderPath", arg_string));
    Library* library = need_library(ctx);
    if (!library) return no_library();
    return guarded("Could not relocate collection", [&]() -> CommandResult {
      auto r = relocate_collection_row(*library, id, folder);
      if (!r) return std::unexpected(r.error());
      return json_of(*r);
    });
  });
  d.add("delete_collection", [](CommandContext& ctx, const CommandArgs& args) -> CommandResult {
    PELQUORA_ARG(id, args.required("id", arg_string));
    Library* library = need_library(ctx);
    if (!library) return no_library();
    auto r = guarded("Could not delete collection", [&]() -> CommandResult {
      auto d = delete_collection_row(*library, id);
      if (!d) return std::unexpected(d.error());
      return json_null();
    });
    if (!r) return r;
    auto session = ctx.state->library.edit_session();
    if (session->collection_id == id) session->collection_id.reset();
    return r;
  });
  d.add("set_collection_last_tab", [](CommandContext& ctx, const CommandArgs& args) -> CommandResult {
    PELQUORA_ARG(id, args.required("id", arg_string));
    PELQUORA_ARG(tab, args.required("tab", arg_string));
    Library* library = need_library(ctx);
    if (!library) return no_library();
    return guarded("Could not save collection tab", [&]() -> CommandResult {
      auto r = set_collection_last_tab_row(*library, id, tab);
      if (!r) return std::unexpected(r.error());
      return json_null();
    });
  });
  d.add("save_current_folder_as_collection",
        [](CommandContext& ctx, const CommandArgs& args) -> CommandResult {
          PELQUORA_ARG(input, args.required("input", read_create_collection_input));
          const uint64_t start = ctx.state->library.folder_generation.load();
          return guarded("Could not save collection", [&]() -> CommandResult {
            auto r = save_folder_as_collection_task(input, start, *ctx.state);
            if (!r) return std::unexpected(r.error());
            return json_of(*r);
          });
        });
  d.add("reveal_folder", [](CommandContext& ctx, const CommandArgs& args) -> CommandResult {
    PELQUORA_ARG(path, args.required("path", arg_string));
    auto normalized = normalize_folder_path(path);
    if (!normalized) return std::unexpected(normalized.error());
    const std::string& folder = *normalized;
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(fs::path(folder), ec)) {
      return std::unexpected("Folder does not exist on this computer: " + folder);
    }
    if (system_opener(ctx.services).open_folder(folder)) return json_null();
    return guarded("Could not reveal folder", [&]() -> CommandResult {
      auto r = reveal_folder_in_file_manager(folder);
      if (!r) return std::unexpected(r.error());
      return json_null();
    });
  }, NeedsState::kNo);
}

}  // namespace

std::expected<void, std::string> reveal_folder_in_file_manager(const std::string& folder) {
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(fs::path(folder), ec)) {
    return std::unexpected("Folder does not exist on this computer: " + folder);
  }
  const std::string text = path_text(fs::path(folder));
  // GIO's launcher asks the desktop's default file manager; the program is not waited for.
  char gio[] = "gio";
  char open[] = "open";
  std::vector<char*> argv{gio, open, const_cast<char*>(text.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "gio", nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected("Could not open the file manager: " + std::string(std::strerror(rc)));
  try {
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  } catch (const std::system_error&) {
    // The child is reaped at exit.
  }
  return {};
}

void register_library_commands(Dispatcher& dispatcher) {
  register_open_commands(dispatcher);
  register_collection_commands(dispatcher);
}

std::expected<std::vector<std::string>, std::string> open_library_service(
    const fs::path& data_dir, Services& services) {
  auto library = open_library_database(data_dir);
  if (!library) return std::unexpected(library.error());
  std::vector<std::string> notices = (*library)->startup_notices();
  services.library = std::move(*library);
  return notices;
}

void add_library_services(Services& services) {
  Services defaults = default_library_services();
  services.engine = std::move(defaults.engine);
  services.ai = std::move(defaults.ai);
  services.opener = std::move(defaults.opener);
  services.images = std::make_shared<LibraryImages>();
}

}  // namespace pelquora::app::library

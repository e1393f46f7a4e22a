// Photo identity (the id derived from a photo's path text), the marking of photos whose
// written metadata still matches their edits, flag and rating, and what each metadata write
// knows of the files the application's own writes left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/path_text.h"
#include "app/photo_workers.h"

namespace pelquora::app {

// 20 lower-case hexadecimal digits: the first 10 bytes of the SHA-256 of the path's bytes (the
// path text whenever the path is valid UTF-8).
std::string photo_id_for_path(const std::filesystem::path& path);

// Marks xmpSynced on the session's photos whose rev, flag and rating still equal what was
// written (their last failure goes), and the reason of the failure on those whose write failed
// and that have not changed since, unless the folder was switched since the write began. Every
// written photo, changed since or not, knows its files as the application's last own write of
// them left them (OwnXmpWrites), however late its own write is marked; one whose write took up
// another program's change knows them so only when it shows what was taken up. Gives how many
// of the written photos were marked (not changed since).
std::size_t mark_photos_xmp_synced(AppState& state, uint64_t folder_generation,
                                   const WrittenMap& written, const NotSavedMap& not_saved = {});

// Under the lock of the file a metadata write of `photo` (the copy of the session's photo the
// write was made from) changes, just before the write: `photo` knowing its files as the
// application's own writes since left them (xmp_stamps and xmp_values), so that a write begun
// before another of the photo's ended is not taken for another program's. (Whether the write
// goes ahead at all is the write order's to say.)
void begin_own_xmp_write(const AppState& state, PhotoEntry& photo);
// Under the same lock, once the write of `photo_id` from files as `from` (none: files another
// program had changed, which it took up) has written `written`: the files as it left them.
void end_own_xmp_write(AppState& state, const std::string& photo_id,
                       const std::optional<XmpStamps>& from, const WrittenValues& written);
// A copy of a photo taken before the application's own writes of it since: what they left in its
// files (its marks, label and edits) and its files as they left them.
void take_in_own_xmp_writes(const AppState& state, PhotoEntry& copy);

}  // namespace pelquora::app

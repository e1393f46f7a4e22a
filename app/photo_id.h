// Photo identity (the id derived from a photo's path text) and the marking of photos whose
// written metadata still matches their edits, flag and rating.
#pragma once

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
// and that have not changed since, unless the folder was switched since the write began.
void mark_photos_xmp_synced(AppState& state, uint64_t folder_generation, const WrittenMap& written,
                            const NotSavedMap& not_saved = {});

}  // namespace pelquora::app

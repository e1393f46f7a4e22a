// Opening a shoot folder: the folder check, the new folder generation and cancel flag, and the
// scan that lists the folder's photos, reads them on up to four workers (reusing the linked
// collection's cached rows for unchanged files) and installs them into the session.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/events.h"
#include "app/payloads.h"

namespace pelquora::app::library {

struct FolderScanRequest {
  std::shared_ptr<EventSink> events;  // may be null: no progress events
  std::filesystem::path folder;
  std::optional<std::string> collection_id;
  std::shared_ptr<AppState> state;
  CancelFlag cancel;
  uint64_t generation = 0;
};

// The scan's fixed worker rule: min(photos, 4), 1 for an empty folder.
std::size_t scan_worker_count(std::size_t photos);

// The folder is first brought to its stored form (normalize_folder_path): a relative path or one
// with a NUL character is refused with that rule's message, before anything changes.
std::expected<SessionSnapshot, std::string> open_shoot_folder(
    std::shared_ptr<EventSink> events, const std::filesystem::path& folder,
    std::optional<std::string> collection_id, std::shared_ptr<AppState> state);

std::expected<SessionSnapshot, std::string> run_folder_scan(const FolderScanRequest& request);

}  // namespace pelquora::app::library

// The photo library's IPC commands (opening folders and collections, the session, the
// collection commands) and its start: the library database and the image protocol.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/dispatcher.h"

namespace pelquora::app::library {

// open_folder, open_collection, create_collection, get_session, list_collections,
// find_collection_by_folder, update_collection, relocate_collection, delete_collection,
// set_collection_last_tab, save_current_folder_as_collection, reveal_folder.
void register_library_commands(Dispatcher& dispatcher);

// Opens the library database of the data folder into `services` and gives the opening's
// notices to the user.
std::expected<std::vector<std::string>, std::string> open_library_service(
    const std::filesystem::path& data_dir, Services& services);

// The photo library's defaults (library_services.h) and its image protocol, into `services`.
void add_library_services(Services& services);

// The fallback of reveal_folder: starts the desktop's file manager on the folder through GIO,
// its failure to start or its failure status being the error ("Could not open the file
// manager: gio failed (exit status 2)").
std::expected<void, std::string> reveal_folder_in_file_manager(const std::string& folder);

}  // namespace pelquora::app::library

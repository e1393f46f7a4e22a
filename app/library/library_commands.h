// The photo library's IPC commands (opening folders and collections, the session, the
// collection commands) and its installation into the shell: the library factory and the
// image-protocol handler.
#pragma once

#include <expected>
#include <string>

#include "app/dispatcher.h"

namespace pelquora::app::library {

// open_folder, open_collection, create_collection, get_session, list_collections,
// find_collection_by_folder, update_collection, relocate_collection, delete_collection,
// set_collection_last_tab, save_current_folder_as_collection, reveal_folder.
void register_library_commands(Dispatcher& dispatcher);

// Installs open_library_database and handle_image_request into subsystems().
void install_library_subsystem();

// The fallback of reveal_folder: starts the desktop's file manager on the folder.
std::expected<void, std::string> reveal_folder_in_file_manager(const std::string& folder);

}  // namespace pelquora::app::library

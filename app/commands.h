// The registration of every command of the application with the dispatcher, and the
// installation of the subsystems' factories. A subsystem adds itself with two calls of its own:
// one in install_subsystems (its factories and hooks in subsystems(), e.g. the library's
// open_library_database and handle_image_request) and one in register_all_commands (its
// commands, through Dispatcher::add). Because it includes every subsystem, commands.cpp sits
// above them (tools/layering/layers.txt) and is built apart from the core, as pelquora_commands.
#pragma once

#include "app/dispatcher.h"

namespace pelquora::app {

// cancel_active_job and cancel_training_job.
void register_job_commands(Dispatcher& dispatcher);
// remove_recent_folder.
void register_recent_folder_commands(Dispatcher& dispatcher);
// get_startup_notices: the texts start-up has for the user (a list, usually empty).
void register_startup_commands(Dispatcher& dispatcher);

// Fills subsystems() before the setup step runs (called once by main).
void install_subsystems();

void register_all_commands(Dispatcher& dispatcher);

}  // namespace pelquora::app

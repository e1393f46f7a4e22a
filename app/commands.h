// The registration of every command of the application with the dispatcher, and the factory of
// the services that start-up asks for. A subsystem adds itself with two calls of its own: one
// in the factory (its services, e.g. the library's database and image protocol) and one in
// register_all_commands (its commands, through Dispatcher::add). Because it includes every
// subsystem, commands.cpp sits above them (tools/layering/layers.txt) and is built apart from
// the core, as pelquora_commands.
#pragma once

#include <memory>

#include "app/dispatcher.h"
#include "app/services.h"

namespace pelquora::app {

// cancel_active_job and cancel_training_job.
void register_job_commands(Dispatcher& dispatcher);
// remove_recent_folder.
void register_recent_folder_commands(Dispatcher& dispatcher);
// get_startup_notices: the texts the application has for the user (a list, usually empty),
// each given to one page once.
void register_startup_commands(Dispatcher& dispatcher);

// The services of every subsystem built into the program, for the setup step.
std::shared_ptr<const ServiceFactory> make_service_factory();

void register_all_commands(Dispatcher& dispatcher);

}  // namespace pelquora::app

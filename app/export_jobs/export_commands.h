// The commands of the export jobs and external editors: export_jpegs,
// get_external_editor_config and save_external_editor_config.
#pragma once

#include "app/dispatcher.h"

namespace pelquora::app::export_jobs {

void register_export_commands(Dispatcher& dispatcher);

}  // namespace pelquora::app::export_jobs

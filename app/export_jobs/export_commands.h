// The commands of the export jobs and external editors: export_jpegs,
// get_external_editor_config, save_external_editor_config and edit_in_external_editor.
#pragma once

#include <memory>

#include "app/dispatcher.h"
#include "app/metadata/photo_metadata.h"

namespace pelquora::app::export_jobs {

// `order` is the one the manual marks' writes keep (register_metadata_commands gives it); the
// marks of external-edit copies are written in it.
void register_export_commands(Dispatcher& dispatcher,
                              std::shared_ptr<metadata::MetadataWriteOrder> order = nullptr);

}  // namespace pelquora::app::export_jobs

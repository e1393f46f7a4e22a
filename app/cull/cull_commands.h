// The AI cull's commands: run_ai_cull, which runs the cull job in the background-job slot, and
// apply_cull_flags, which turns the verdicts the photos carry into marks and saves them.
#pragma once

#include <memory>

#include "app/dispatcher.h"
#include "app/metadata/photo_metadata.h"

namespace pelquora::app::cull {

// `order` is the one the manual marks' writes keep (register_metadata_commands gives it).
void register_cull_commands(Dispatcher& dispatcher,
                            std::shared_ptr<metadata::MetadataWriteOrder> order);

}  // namespace pelquora::app::cull

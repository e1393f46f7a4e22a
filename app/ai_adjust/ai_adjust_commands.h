// The commands of the AI auto-adjust: the five profile commands, run_ai_auto_adjust,
// run_ai_crop and the four training commands.
#pragma once

#include <memory>

#include "app/dispatcher.h"
#include "app/metadata/photo_metadata.h"

namespace pelquora::app::ai_adjust {

// `order` is the one the manual marks' and edits' writes keep.
void register_ai_adjust_commands(Dispatcher& dispatcher,
                                 std::shared_ptr<metadata::MetadataWriteOrder> order);

}  // namespace pelquora::app::ai_adjust

// The gallery publishing commands: device sign-in, connection status, sign-out and the publish
// job, over the gallery client of extensions/galleries and the service's configuration in the
// data folder or the environment.
#pragma once

#include <memory>
#include <vector>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "extensions/galleries/publish_job.h"

namespace pelquora::app::galleries {

// pelquora_start_sign_in, pelquora_poll_sign_in, pelquora_status, pelquora_sign_out and
// pelquora_publish_gallery.
void register_gallery_commands(Dispatcher& dispatcher);

// The photos a publish takes from the session, in its order: those named (each once), else the
// picked ones, else all.
std::vector<PhotoEntry> choose_publish_photos(const std::vector<PhotoEntry>& session,
                                              const std::vector<std::string>& photo_ids);

// What the publish job asks of the application: the export through the state's exporter, the
// exported JPEG's size from its header, the progress events and the delivered marking.
pelquora::galleries::PublishHooks publish_hooks(std::shared_ptr<AppState> state,
                                                std::shared_ptr<EventSink> events,
                                                std::vector<PhotoEntry> photos);

}  // namespace pelquora::app::galleries

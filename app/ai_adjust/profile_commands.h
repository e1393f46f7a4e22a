// The profile store of the application and the five profile commands: list_profiles,
// set_active_profile, create_profile, delete_profile and import_profile. Each opens the store
// afresh, does its one change through the store's operations and answers the whole list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/library/library_services.h"
#include "extensions/ai_adjust/profile_store.h"

namespace pelquora::app::ai_adjust {

namespace aa = pelquora::ai_adjust;

inline constexpr std::string_view kPauseTrainingBeforeDelete =
    "Pause background training on this profile before deleting it.";

// The store under the state's data folder, with the application's resource folders.
aa::ProfileStore open_profile_store(const AppState& state);

// "Built-in starter", "Stage 1 · Local Photographic Ridge", ...
std::string stage_label(aa::ProfileStage stage);

// Every readable profile as the front end lists it, in the store's order; exactly one entry is
// active when the list is not empty.
std::vector<ProfileSummary> list_profile_summaries(const AppState& state);

void register_profile_commands(Dispatcher& dispatcher);

// The photo library's AI services in the application: the built-in cull summary, and a
// collection's editing profile made the active one in the state's profile store (a failure to
// write it is swallowed, as the library asks).
class ProfileStoreAi final : public library::BuiltInAi {
 public:
  void activate_profile(AppState& state, const std::string& profile_id) const override;
};

}  // namespace pelquora::app::ai_adjust

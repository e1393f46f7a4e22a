/*
 * Answers the front end's profile commands by turning the stored profiles into summaries. A
 * handler opens the store under the state's data folder, refuses a bad request, makes its change
 * and then reads the whole list again, so the reply shows what is stored after the change. Nothing
 * is kept between calls. Errors from the store reach the caller as their own text, without a list.
 */
#include "app/ai_adjust/profile_commands.h"

#include <cmath>

#include "app/command_table.h"
#include "app/jobs.h"
#include "extensions/ai_adjust/profile_import.h"
#include "trevanoke/base/text.h"
#include "trevanoke/inference/runtime_search.h"

namespace pelquora::app::ai_adjust {

aa::ProfileStore open_profile_store(const AppState& state) {
  return aa::open_profile_store(
      state.data_dir, trevanoke::inference::resource_search_dirs(state.engine.resource_dir()));
}

std::string stage_label(aa::ProfileStage stage) {
  switch (stage) {
    case aa::ProfileStage::kBuiltInStarter:
      return "Built-in starter";
    case aa::ProfileStage::kStage1:
      return "Stage 1 \u00b7 Local Photographic Ridge";
    case aa::ProfileStage::kStage2:
      return "Stage 2 \u00b7 Vision Embedding + Ridge";
    case aa::ProfileStage::kStage3:
      return "Stage 3 \u00b7 Neural ONNX Model";
  }
  // Reached for a value outside the listed stages. The switch has no default, so a compiler that
  // checks enum switches can point out a newly added stage.
  return "Built-in starter";
}

std::vector<ProfileSummary> list_profile_summaries(const AppState& state) {
  const aa::ProfileStore store = open_profile_store(state);
  const std::vector<aa::ListedProfile> listed = aa::list_all_profiles(store);
  // May be null, which the loop tests before it compares ids.
  const aa::ListedProfile* active = aa::active_profile_id(store, listed);
  std::vector<ProfileSummary> out;
  out.reserve(listed.size());
  for (const aa::ListedProfile& entry : listed) {
    const aa::PelquoraProfile& p = entry.profile;
    ProfileSummary s;
    s.id = p.id;
    s.name = p.name;
    s.author = p.author;
    s.notes = p.notes;
    s.is_starter = entry.is_starter;
    s.is_active = active && active->profile.id == p.id;
    // Any stored stage counts as trained, whatever the profile's stage field says.
    s.is_trained = p.stage1 || p.stage2 || p.stage3;
    // The bank and the profile each hold a count and the larger one is shown: 0 in the bank and
    // 250 in the profile gives 250.
    s.sample_count = std::max(aa::stored_sample_count(store, p), p.sample_count);
    s.stage_label = stage_label(p.stage);
    if (p.stage1) {
      const float mae = p.stage1->val_mae[0];
      // An error that is NaN, infinite, zero or negative is not passed on as a measured one.
      if (std::isfinite(mae) && mae > 0.0f) s.exposure_mae = mae;
    }
    s.updated_unix = p.updated_unix;
    out.push_back(std::move(s));
  }
  return out;
}

void ProfileStoreAi::activate_profile(AppState& state, const std::string& profile_id) const {
  (void)aa::write_active_profile(open_profile_store(state), profile_id);
}

namespace {

using Reply = std::expected<std::vector<ProfileSummary>, std::string>;

// The status argument is evaluated before this runs, so the store change is already made when the
// list is read.
Reply after(const AppState& state, const aa::TextStatus& status) {
  if (!status) return std::unexpected(status.error());
  return list_profile_summaries(state);
}

// An id must name a listed profile byte for byte: a stray id would otherwise be stored as the
// active one, or "deleted" with a success reply.
aa::TextStatus check_listed_profile(const aa::ProfileStore& store, std::string_view id) {
  for (const aa::ListedProfile& entry : aa::list_all_profiles(store)) {
    if (entry.profile.id == id) return {};
  }
  return std::unexpected("No profile has the id `" + std::string(id) + "`");
}

}  // namespace

void register_profile_commands(Dispatcher& d) {
  d.add<commands::ListProfiles>(
      [](CommandContext& ctx, const NoArgs&) -> TypedReply<commands::ListProfiles> {
        return list_profile_summaries(*ctx.state);
      });
  d.add<commands::SetActiveProfile>(
      [](CommandContext& ctx, const IdArgs& args) -> TypedReply<commands::SetActiveProfile> {
        const aa::ProfileStore store = open_profile_store(*ctx.state);
        if (auto ok = check_listed_profile(store, args.id); !ok) return std::unexpected(ok.error());
        return after(*ctx.state, aa::write_active_profile(store, args.id));
      });
  d.add<commands::CreateProfile>(
      [](CommandContext& ctx, const NameArgs& args) -> TypedReply<commands::CreateProfile> {
        auto created = aa::create_user_profile(open_profile_store(*ctx.state), args.name);
        if (!created) return std::unexpected(created.error());
        return list_profile_summaries(*ctx.state);
      });
  d.add<commands::DeleteProfile>(
      [](CommandContext& ctx, const IdArgs& args) -> TypedReply<commands::DeleteProfile> {
        // Tested before the store is opened, so a profile in training is refused before any of its
        // data is touched.
        if (is_training_profile(*ctx.state, args.id)) {
          return std::unexpected(std::string(kPauseTrainingBeforeDelete));
        }
        const aa::ProfileStore store = open_profile_store(*ctx.state);
        if (auto ok = check_listed_profile(store, args.id); !ok) return std::unexpected(ok.error());
        return after(*ctx.state, aa::delete_user_profile(store, args.id));
      });
  d.add<commands::ImportProfile>(
      [](CommandContext& ctx, const PathArgs& args) -> TypedReply<commands::ImportProfile> {
        const aa::ProfileStore store = open_profile_store(*ctx.state);
        // Spaces or a newline around a pasted path would otherwise become part of the file name.
        const std::string path(trevanoke::base::trim(args.path));
        auto imported = aa::import_profile_file(store, path);
        if (!imported) return std::unexpected(imported.error());
        // The import is complete at this point, so an error from here concerns only making the
        // profile active.
        return after(*ctx.state, aa::write_active_profile(store, imported->profile.id));
      });
}

}  // namespace pelquora::app::ai_adjust

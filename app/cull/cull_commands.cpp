#include "app/cull/cull_commands.h"

#include <exception>
#include <set>

#include "app/command_table.h"
#include "app/cull/cull_job.h"
#include "app/jobs.h"
#include "app/library/collection_status.h"
#include "app/photo_id.h"
#include "trevanoke/inference/runtime_search.h"

namespace pelquora::app::cull {

namespace {

std::expected<CullRunReply, std::string> run_ai_cull(
    CommandContext& ctx, const RunAiCullArgs& args,
    std::shared_ptr<metadata::MetadataWriteOrder> order) {
  auto job = begin_background_job(ctx.state, kCullJobLabel);
  if (!job) return std::unexpected(job.error());
  AppState& state = *ctx.state;
  const uint64_t generation = state.library.folder_generation.load();
  std::vector<PhotoEntry> photos;
  {
    std::set<std::string> wanted;
    if (args.photo_ids) wanted.insert(args.photo_ids->begin(), args.photo_ids->end());
    std::lock_guard lock(state.library.session_mutex);
    for (const PhotoEntry& p : state.library.session.photos) {
      if (wanted.empty() || wanted.contains(p.id)) photos.push_back(p);
    }
  }
  CullJobInput input{ctx.events, std::move(photos),
                     trevanoke::inference::resource_search_dirs(state.engine.resource_dir()),
                     std::move(*job), generation, args.options,
                     // Without a mode the application's DNG metadata setting decides, as for
                     // the manual marks.
                     args.dng_mode.value_or(metadata::read_dng_mode_setting(state.data_dir)),
                     std::move(order)};
  try {
    return run_cull_job(std::move(input));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("AI Cull failed: ") + e.what());
  }
}

std::expected<std::vector<PhotoEntry>, std::string> apply_cull_flags(
    AppState& state, const ApplyCullFlagsArgs& args, metadata::MetadataWriteOrder& order) {
  // A count above 5 is applied as 5 (and 0 as 1), but a negative one is no star count at all.
  if (args.selection_stars && *args.selection_stars < 0) {
    return std::unexpected("selectionStars cannot be negative (" +
                           std::to_string(*args.selection_stars) + ")");
  }
  const int32_t stars = args.selection_stars ? cull_star_count(*args.selection_stars) : 5;
  const CullMarkMode mode = args.mark_mode.value_or(CullMarkMode::kFlag);
  const uint64_t generation = state.library.folder_generation.load();
  std::vector<metadata::PendingWrite> batch;
  {
    auto session = state.library.edit_session();
    for (PhotoEntry& p : session->photos) {
      // A photo given no mark (one left to review) gets no write.
      if (!p.cull || !apply_cull_mark(p, p.cull->status, mode, stars, args.include_romantic))
        continue;
      batch.push_back({p, order.next_sequence(),
                       cull_mark_change(p.cull->status, mode, stars, args.include_romantic)});
    }
  }
  if (!batch.empty()) {
    metadata::SaveOptions save;
    save.dng_sidecar = args.dng_mode.value_or(metadata::read_dng_mode_setting(state.data_dir)) ==
                       DngMode::kSidecar;
    auto saved = metadata::save_photo_metadata(state, metadata::metadata_engine_of(state), order,
                                               batch, save);
    if (!saved) return std::unexpected("Failed saving cull flags: " + saved.error());
    // As with a manual mark, a write that failed is the user's to know: the session keeps the
    // marks, unsynchronised, and each photo not saved says why; a photo sharing a sidecar with
    // one written shows what the sidecar now holds.
    (void)metadata::mark_saved(state, metadata::metadata_engine_of(state), generation, *saved,
                               save.dng_sidecar);
    std::vector<PhotoEntry> changed;
    changed.reserve(batch.size());
    for (const metadata::PendingWrite& w : batch) changed.push_back(w.photo);
    library::sync_collection_after_change(state, generation, false, changed);
  }
  std::lock_guard lock(state.library.session_mutex);
  if (state.library.folder_generation.load() != generation) return std::vector<PhotoEntry>{};
  return state.library.session.photos;
}

}  // namespace

void register_cull_commands(Dispatcher& d, std::shared_ptr<metadata::MetadataWriteOrder> order) {
  if (!order) order = std::make_shared<metadata::MetadataWriteOrder>();
  d.add<commands::RunAiCull>(
      [order](CommandContext& ctx, const RunAiCullArgs& args) -> TypedReply<commands::RunAiCull> {
        return run_ai_cull(ctx, args, order);
      });
  d.add<commands::ApplyCullFlags>(
      [order](CommandContext& ctx,
              const ApplyCullFlagsArgs& args) -> TypedReply<commands::ApplyCullFlags> {
        try {
          return apply_cull_flags(*ctx.state, args, *order);
        } catch (const std::exception& e) {
          return std::unexpected(std::string("Failed saving cull flags: ") + e.what());
        }
      });
}

}  // namespace pelquora::app::cull

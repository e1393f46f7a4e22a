/*
 * Connects the training commands to the code that gathers samples and trains a profile, and
 * registers the whole AI adjust command set on the dispatcher. Each training handler tidies its
 * arguments and hands a small callable to one shared wrapper, which takes the training slot,
 * builds the input and turns failures into an error reply. The handlers therefore differ only in
 * where their samples come from and in how a failure is worded. One model cache is created at
 * registration and captured by the handlers, so it lives as long as they do.
 */
#include "app/ai_adjust/ai_adjust_commands.h"

#include <exception>

#include "app/ai_adjust/auto_adjust.h"
#include "app/ai_adjust/lightroom_catalog.h"
#include "app/ai_adjust/profile_commands.h"
#include "app/ai_adjust/training.h"
#include "app/command_table.h"
#include "app/jobs.h"
#include "trevanoke/base/text.h"

namespace pelquora::app::ai_adjust {

namespace {

// Takes the training slot, runs the training and releases the slot on every way out.
template <class Run>
std::expected<TrainingResult, std::string> run_training(CommandContext& ctx, LoadedModels& models,
                                                        const std::string& profile_id,
                                                        std::optional<uint64_t> max_samples,
                                                        std::string_view failed_prefix, Run&& run) {
  // The slot comes first, so a refused start returns its own error before any model cache is asked
  // for. The local job stays alive until the return below has its result, which keeps its cancel
  // flag valid while the training reads it.
  auto job = begin_training_job(ctx.state, profile_id);
  if (!job) return std::unexpected(job.error());
  TrainingInput in{ctx.state,     profile_id, max_samples,
                   job->cancel(), ctx.events, models.cache(*ctx.state)};
  return guarded_task<TrainingResult>(failed_prefix, [&] { return run(in); });
}

constexpr std::string_view kTrainingFailed = "Profile training failed: ";

}  // namespace

void register_training_commands(Dispatcher& d, std::shared_ptr<LoadedModels> models) {
  d.add<commands::TrainProfile>(
      [models](CommandContext& ctx,
               const TrainProfileArgs& args) -> TypedReply<commands::TrainProfile> {
        // The callable below captures this string by reference. That holds because the training
        // has finished by the time run_training returns.
        const std::string folder(trevanoke::base::trim(args.folder));
        return run_training(
            ctx, *models, args.profile_id, args.max_samples, kTrainingFailed,
            [&](const TrainingInput& in) { return run_folder_training_job(in, folder); });
      });
  d.add<commands::TrainProfileFromFiles>([models](CommandContext& ctx,
                                                  const TrainProfileFromFilesArgs& args)
                                             -> TypedReply<commands::TrainProfileFromFiles> {
    std::vector<std::filesystem::path> files;
    for (const std::string& f : args.files) {
      const std::string_view t = trevanoke::base::trim(f);
      // Blank entries are dropped here, so a list of blanks reaches the training as an empty list.
      if (!t.empty()) files.emplace_back(std::string(t));
    }
    // The callable moves the file list out, so it can be run once only.
    return run_training(
        ctx, *models, args.profile_id, args.max_samples, kTrainingFailed,
        [&](const TrainingInput& in) { return train_profile_from_paths(in, std::move(files)); });
  });
  d.add<commands::TrainProfileFromLightroom>(
      [models](CommandContext& ctx, const TrainProfileFromLightroomArgs& args)
          -> TypedReply<commands::TrainProfileFromLightroom> {
        const std::string catalog(trevanoke::base::trim(args.catalog_path));
        return run_training(ctx, *models, args.profile_id, args.max_samples,
                            "Lightroom catalog training failed: ", [&](const TrainingInput& in) {
                              return read_lightroom_catalog_samples(in, catalog);
                            });
      });
  d.add<commands::TrainProfileFromCurrentShoot>(
      [models](CommandContext& ctx,
               const ProfileIdArgs& args) -> TypedReply<commands::TrainProfileFromCurrentShoot> {
        // This command's arguments carry no sample limit, so none is passed on.
        return run_training(ctx, *models, args.profile_id, std::nullopt, kTrainingFailed,
                            [](const TrainingInput& in) { return run_profile_training_task(in); });
      });
}

void register_ai_adjust_commands(Dispatcher& d,
                                 std::shared_ptr<metadata::MetadataWriteOrder> order) {
  // One session cache for the process: predictions and training embeddings share it.
  auto models = std::make_shared<LoadedModels>();
  register_profile_commands(d);
  register_auto_adjust_commands(d, std::move(order), models);
  register_training_commands(d, models);
}

}  // namespace pelquora::app::ai_adjust

/*
 * Registers the export and external-editor commands on the dispatcher. Each body here works
 * synchronously on the thread that runs the command, and guarded_task turns an escaping exception
 * into that command's error text. The bodies use ctx.state without a null check, so they rely on
 * being registered as needing state.
 */
#include "app/export_jobs/export_commands.h"

#include "app/export_jobs/export_jpegs.h"
#include "app/export_jobs/external_edit.h"
#include "app/export_jobs/external_editors.h"
#include "app/jobs.h"
#include "app/recent_folders.h"
#include "trevanoke/base/text.h"

namespace pelquora::app::export_jobs {

void register_export_commands(Dispatcher& d, std::shared_ptr<metadata::MetadataWriteOrder> order) {
  // Without a given order the edit command gets a fresh one, which is shared with no other writer.
  register_edit_command(
      d, order ? std::move(order) : std::make_shared<metadata::MetadataWriteOrder>());
  d.add<commands::ExportJpegs>(
      [](CommandContext& ctx, const ExportJpegsArgs& args) -> TypedReply<commands::ExportJpegs> {
        // The job is begun before the arguments are checked, so its refusal is reported ahead of a
        // bad destination.
        auto job = begin_background_job(ctx.state, kExportJobLabel);
        if (!job) return std::unexpected(job.error());
        // A destination is a folder path as every command takes one: a relative one would name
        // a folder under wherever the program runs, one with a NUL the part before it.
        const std::string_view dest_text = trevanoke::base::trim(args.dest_dir);
        if (auto r = check_absolute_folder_path(dest_text); !r) return std::unexpected(r.error());
        const std::filesystem::path dest(dest_text);
        std::vector<PhotoEntry> photos;
        {
          // The lock covers only the copying of the entries; the long export then works on that
          // copy while the session stays free to change. An empty photo_ids selects the whole
          // session, and ids not in the session are skipped.
          std::lock_guard lock(ctx.state->library.session_mutex);
          photos = photos_to_export(ctx.state->library.session.photos, args.photo_ids);
        }
        ExportJpegsJob input{ctx.events,     dest,         std::move(photos),
                             args.long_edge, args.quality, std::move(*job),
                             ctx.state};
        // Only exceptions get this prefix; an error returned by the task passes through as it is.
        return guarded_task<ExportJpegsReply>(
            "JPEG export failed: ", [&]() -> TypedReply<commands::ExportJpegs> {
              auto r = export_jpegs_task(std::move(input));
              if (!r) return std::unexpected(r.error());
              // Photos that fail do not fail the command: with three photos and one failed write,
              // the reply carries exported 2, failed 1 and one error text.
              return ExportJpegsReply{r->exported, r->failed, r->dest_dir, std::move(r->errors)};
            });
      });
  d.add<commands::GetExternalEditorConfig>(
      [](CommandContext& ctx, const NoArgs&) -> TypedReply<commands::GetExternalEditorConfig> {
        const std::filesystem::path data_dir = ctx.state->data_dir;
        return guarded_task<ExternalEditorConfigReply>(
            "Failed reading external editor config: ", [&]() {
              return ExternalEditorConfigReply{load_external_editor_config(data_dir),
                                               detect_external_editors()};
            });
      });
  d.add<commands::SaveExternalEditorConfig>(
      [](CommandContext& ctx, const SaveExternalEditorConfigArgs& args)
          -> TypedReply<commands::SaveExternalEditorConfig> {
        const std::filesystem::path data_dir = ctx.state->data_dir;
        // Capturing by reference is sound because guarded_task calls the body before it returns.
        return guarded_task<ExternalEditorConfig>("Failed saving external editor config: ", [&]() {
          return save_external_editor_config_file(data_dir, args.config);
        });
      });
}

}  // namespace pelquora::app::export_jobs

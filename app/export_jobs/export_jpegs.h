// The JPEG export job: photos of the open folder written as JPEG files into a folder, in folder
// order, under names that take nothing already there, with progress events and cancellation.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/events.h"
#include "app/jobs.h"
#include "app/payloads.h"

namespace pelquora::app::export_jobs {

inline constexpr std::string_view kExportJobLabel = "Exporting JPEGs";
inline constexpr std::string_view kExportCanceled = "JPEG export canceled.";

// What the command hands to the job; the job owns it, and dropping it frees the job slot.
struct ExportJpegsJob {
  std::shared_ptr<EventSink> events;
  std::filesystem::path dest_dir;
  std::vector<PhotoEntry> photos;
  std::optional<uint32_t> long_edge;
  uint8_t quality = 0;
  BackgroundJob job;
  std::shared_ptr<AppState> state;
};

// The reason of a photo that fails without an exporter.
inline constexpr std::string_view kNoExporter = "Export is not available in this build";

struct ExportJpegsSummary {
  std::string dest_dir;
  uint64_t exported = 0;
  uint64_t failed = 0;
  // Why each failed photo failed, in the order of the photos: the export's error text.
  std::vector<std::string> errors;
};

// The photos of `session` to export, in folder order: every one when `photo_ids` is empty,
// otherwise those whose id is named (each once; ids naming nothing are passed over).
std::vector<PhotoEntry> photos_to_export(const std::vector<PhotoEntry>& session,
                                         const std::vector<std::string>& photo_ids);

// The output name's stem from a photo's file name: its final component without its last
// extension (a leading dot is no extension); "photo" when there is no final component.
std::string export_stem(std::string_view filename);

// "{stem}.jpg" in `folder`, else "{stem}-2.jpg" … "{stem}-99999.jpg", the first at which nothing
// exists (and that is not `taken`, a name about to be written); "{stem}-{pid}.jpg" when every one
// is taken. The name is not reserved.
std::filesystem::path unique_export_path(const std::filesystem::path& folder, std::string_view stem,
                                         const std::filesystem::path& taken = {});

// The job body: creates the folder, then exports each photo through the state's exporter,
// counting failures (with their reasons) and stopping with "JPEG export canceled." when the
// cancel flag is set before a photo. Photos are written one after another, each under the name
// free when its turn comes; in a resized export the next photo is opened and decoded while one
// is developed and written (none is started once the cancel flag is set).
std::expected<ExportJpegsSummary, std::string> export_jpegs_task(ExportJpegsJob job);

}  // namespace pelquora::app::export_jobs

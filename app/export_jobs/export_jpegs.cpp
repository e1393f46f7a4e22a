#include "app/export_jobs/export_jpegs.h"

#include <unistd.h>

#include <set>
#include <system_error>

#include "app/photo_id.h"

namespace pelquora::app::export_jobs {

namespace fs = std::filesystem;

std::vector<PhotoEntry> photos_to_export(const std::vector<PhotoEntry>& session,
                                         const std::vector<std::string>& photo_ids) {
  if (photo_ids.empty()) return session;
  const std::set<std::string, std::less<>> wanted(photo_ids.begin(), photo_ids.end());
  std::vector<PhotoEntry> out;
  for (const PhotoEntry& p : session) {
    if (wanted.contains(p.id)) out.push_back(p);
  }
  return out;
}

std::string export_stem(std::string_view filename) {
  // The final component: what follows the last separator, with "." and ".." naming none.
  while (!filename.empty() && filename.back() == '/') filename.remove_suffix(1);
  const std::size_t slash = filename.rfind('/');
  std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "photo";
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  return std::string(name);
}

namespace {

bool nothing_at(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  return static_cast<bool>(ec);
}

}  // namespace

fs::path unique_export_path(const fs::path& folder, std::string_view stem) {
  const std::string base(stem);
  fs::path candidate = folder / (base + ".jpg");
  if (nothing_at(candidate)) return candidate;
  for (uint32_t n = 2; n < 100000; ++n) {
    candidate = folder / (base + "-" + std::to_string(n) + ".jpg");
    if (nothing_at(candidate)) return candidate;
  }
  return folder / (base + "-" + std::to_string(::getpid()) + ".jpg");
}

std::expected<ExportJpegsSummary, std::string> export_jpegs_task(ExportJpegsJob job) {
  std::error_code ec;
  fs::create_directories(job.dest_dir, ec);
  if (ec) return std::unexpected("Could not create export folder: " + ec.message());
  const auto& exporter = job.state->services.exporter;
  const uint64_t n = job.photos.size();
  ExportJpegsSummary summary{path_text(job.dest_dir), 0, 0};
  for (uint64_t i = 1; i <= n; ++i) {
    if (job.job.cancel().is_cancelled()) return std::unexpected(std::string(kExportCanceled));
    const PhotoEntry& photo = job.photos[i - 1];
    if (job.events) {
      emit_job_progress(*job.events, "export", i, std::max<uint64_t>(n, 1),
                        "Exporting " + photo.filename + " (" + std::to_string(i) + "/" +
                            std::to_string(n) + ")\u2026");
    }
    const fs::path dest = unique_export_path(job.dest_dir, export_stem(photo.filename));
    // A failed photo is counted and its error dropped; the job goes on.
    const bool written = exporter && exporter
                                         ->export_photo(photo.path, photo.edits, dest,
                                                        job.long_edge.value_or(0), job.quality)
                                         .has_value();
    ++(written ? summary.exported : summary.failed);
  }
  return summary;
}

}  // namespace pelquora::app::export_jobs

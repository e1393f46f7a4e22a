#include "app/export_jobs/export_jpegs.h"

#include <unistd.h>

#include <future>
#include <set>
#include <system_error>

#include "app/memory.h"
#include "app/photo_id.h"
#include "trevanoke/base/temp_file.h"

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

// `prepare` of the photo on a thread of its own, or at once (in the future's wait) when no
// thread can be had.
template <class Prepare>
auto ahead_of(const Prepare& prepare, const PhotoEntry& photo, fs::path writing,
              const CancelFlag& cancel) {
  auto task = [&prepare, &photo, writing = std::move(writing), cancel] {
    // Its wait for memory ends with the job, which waits for this thread.
    const ImageWorkCancel stop(cancel);
    return prepare(photo, writing);
  };
  try {
    return std::async(std::launch::async, task);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, task);
  }
}

}  // namespace

fs::path unique_export_path(const fs::path& folder, std::string_view stem, const fs::path& taken) {
  const std::string base(stem);
  const auto free = [&](const fs::path& candidate) {
    return candidate != taken && nothing_at(candidate);
  };
  fs::path candidate = folder / (base + ".jpg");
  if (free(candidate)) return candidate;
  for (uint32_t n = 2; n < 100000; ++n) {
    candidate = folder / (base + "-" + std::to_string(n) + ".jpg");
    if (free(candidate)) return candidate;
  }
  return folder / (base + "-" + std::to_string(::getpid()) + ".jpg");
}

std::expected<ExportJpegsSummary, std::string> export_jpegs_task(ExportJpegsJob job) {
  std::error_code ec;
  fs::create_directories(job.dest_dir, ec);
  if (ec) return std::unexpected("Could not create export folder: " + ec.message());
  // What killed writers left there goes before the first photo is written; a file that a live
  // writer holds (this export's own, another export's, another program's) stays.
  (void)trevanoke::base::remove_leftover_partial_files(job.dest_dir);
  const std::shared_ptr<const PhotoExporter> exporter = job.state->services.exporter;
  const uint64_t n = job.photos.size();
  const uint32_t long_edge = job.long_edge.value_or(0);
  ExportJpegsSummary summary{path_text(job.dest_dir), 0, 0, {}};
  using Prepared = std::expected<std::unique_ptr<PreparedExport>, std::string>;
  // A photo's first step (open, checks, decode) against the name free at the time beside the one
  // being written (`writing`); the name is chosen again when the photo is written, after the
  // photos before it.
  const auto prepare = [&](const PhotoEntry& photo, const fs::path& writing) -> Prepared {
    if (!exporter) return std::unexpected("export " + photo.path + ": " + std::string(kNoExporter));
    return exporter->prepare_export(
        photo.path, photo.edits,
        unique_export_path(job.dest_dir, export_stem(photo.filename), writing), long_edge,
        job.quality);
  };
  // The next photo's first step, run beside the current photo's develop and write, for a resized
  // export: its develop is short beside the decode, the encode and the file's writing, which the
  // next photo's decode then overlaps. A full-size export keeps one photo at a time: its develop
  // keeps the cores busy on its own, and a second decoded photo would raise its memory peak.
  const bool overlapped = long_edge != 0;
  const ImageWorkCancel stop(job.job.cancel());
  std::future<Prepared> ahead;
  for (uint64_t i = 1; i <= n; ++i) {
    if (job.job.cancel().is_cancelled()) return std::unexpected(std::string(kExportCanceled));
    const PhotoEntry& photo = job.photos[i - 1];
    if (job.events) {
      emit_job_progress(*job.events, "export", i, std::max<uint64_t>(n, 1),
                        "Exporting " + photo.filename + " (" + std::to_string(i) + "/" +
                            std::to_string(n) + ")\u2026");
    }
    Prepared prepared = ahead.valid() ? ahead.get() : prepare(photo, {});
    const fs::path dest = unique_export_path(job.dest_dir, export_stem(photo.filename));
    if (overlapped && i < n && !job.job.cancel().is_cancelled()) {
      ahead = ahead_of(prepare, job.photos[i], dest, job.job.cancel());
    }
    // A failed photo is counted and its reason kept; the job goes on.
    const std::expected<void, std::string> written =
        prepared ? (*prepared)->write(dest) : std::unexpected(std::move(prepared).error());
    if (written) {
      ++summary.exported;
    } else {
      ++summary.failed;
      summary.errors.push_back(written.error());
    }
  }
  return summary;
}

}  // namespace pelquora::app::export_jobs

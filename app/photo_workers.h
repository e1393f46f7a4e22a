// The per-photo worker pool: a few scoped threads started for one job that take the job's
// photos one at a time by an atomic next index and stop at cancellation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/payloads.h"
#include "trevanoke/base/cancel.h"

namespace pelquora::app {

// What a metadata write put on disk for one photo.
struct WrittenValues {
  uint64_t rev = 0;
  int32_t flag = 0;
  int32_t rating = 0;
  // The photo's XMP files as the write left them.
  std::optional<XmpStamps> stamps;
  // The session's values the files then agree with (PhotoEntry::xmp_values).
  std::optional<XmpValues> values;
  // The values a write took up from files another program had changed, with the command's
  // change on top: what the photo's files now hold, with the session's changes they never had,
  // and what the session shows from then on.
  std::optional<XmpValues> taken_up;
  // With `taken_up` from files read again, how they read, as their open shows it: whether the
  // session's values are theirs (PhotoEntry::xmp_synced) and why they could not be read, or what
  // of their edit the render leaves out (PhotoEntry::xmp_error; empty when none).
  struct FilesRead {
    bool synced = true;
    std::string error;
    friend bool operator==(const FilesRead&, const FilesRead&) = default;
  };
  std::optional<FilesRead> read;
  friend bool operator==(const WrittenValues&, const WrittenValues&) = default;
};
using WrittenMap = std::map<std::string, WrittenValues>;

// A photo whose metadata write failed: the values the write was for, why it failed, and what
// the photo's files still hold.
struct NotSavedValues {
  WrittenValues values;
  std::string reason;
  FileMarks file;
};
using NotSavedMap = std::map<std::string, NotSavedValues>;

// The shared accumulators; the caller owns them and they outlive the pool. Outcome counters of
// the job's own kinds live beside these in the caller's body.
struct PhotoWorkAccumulators {
  std::atomic<uint64_t> next_index{0};
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> failed{0};
  std::mutex written_mutex;
  WrittenMap written;
  std::atomic<bool> canceled{false};

  void record_written(const std::string& photo_id, WrittenValues values) {
    std::lock_guard lock(written_mutex);
    written[photo_id] = values;
  }
};

// Workers for `items` items given `processors` logical processors (0 when the system reports
// none): at most 6, 4 for 0, never more than the items.
std::size_t photo_worker_count(std::size_t items, unsigned processors);

// The metadata-saving workers' rule: report after every item of a job of at most 16, at the
// last item, and at every multiple of 8.
bool should_report_photo_progress(uint64_t done, uint64_t total);

struct PhotoWorkerOptions {
  // Called after each item with the new done count and the total, one worker at a time and
  // the counts in order (1, 2, ... total).
  std::function<void(uint64_t done, uint64_t total)> progress;
  // The processor count to plan for; 0 asks the system.
  std::optional<unsigned> processors;
  // Whether the workers' work gives way to the renders the user waits for
  // (trevanoke::base::BackgroundWork, and the image budget's background turn).
  bool background = true;
};

// Runs body(index) for every index below `items` on the workers and returns once all have
// ended. A worker stops before taking an item when the cancel flag is set (and sets
// `canceled`). A body that throws stops its worker; the others go on, and the pool then fails
// with "a photo worker ended abnormally". A worker thread that cannot be started fails the pool
// the same way after the started ones have ended.
std::expected<void, std::string> run_parallel_photo_workers(
    std::size_t items, const trevanoke::base::CancelFlag& cancel,
    const std::function<void(std::size_t index)>& body, PhotoWorkAccumulators& acc,
    const PhotoWorkerOptions& options = {});

}  // namespace pelquora::app

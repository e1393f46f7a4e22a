// The gallery publish job: the checks, the gallery's creation, each photo developed into a
// JPEG and uploaded, the order, the publication or the cancellation, and the delivered marking;
// with the capture dates and file names the service is sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extensions/galleries/gallery_client.h"
#include "extensions/galleries/reply_record.h"

namespace pelquora::galleries {

// One chosen photo as the job reads it (a copy taken when the job starts).
struct PublishPhoto {
  std::string id;
  std::string filename;
  std::string path;
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<int64_t> captured_unix;
};

struct PublishGalleryResult {
  uint64_t gallery_id = 0;
  std::string title;
  std::string url;
  uint64_t uploaded = 0;
  uint64_t failed = 0;

  // The JSON form's keys, in order (the application's command table writes it).
  PELQUORA_GALLERY_REPLY(PublishGalleryResult)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("galleryId", self.gallery_id);
    v("title", self.title);
    v("url", self.url);
    v("uploaded", self.uploaded);
    v("failed", self.failed);
  }
};

// What the job asks of the application, one call each.
struct PublishHooks {
  // Develops photo `index` with its edits into a JPEG at `target` (long edge 0: full size);
  // gives the written JPEG's width and height when its header tells them.
  std::function<std::expected<std::optional<std::pair<uint32_t, uint32_t>>, std::string>(
      std::size_t index, const std::filesystem::path& target, uint32_t long_edge, uint8_t quality)>
      export_photo;
  // The "job-progress" event of the job "publish".
  std::function<void(uint64_t done, uint64_t total, const std::string& label)> progress;
  // Marks the collection delivered with the gallery's address and title.
  std::function<void(const std::string& collection_id, const std::string& url,
                     const std::string& title)>
      mark_delivered;
};

struct PublishJobInput {
  std::string title;
  std::string purpose;
  std::vector<PublishPhoto> photos;
  std::optional<uint32_t> long_edge;
  std::optional<uint8_t> quality;
  std::optional<std::string> collection_id;
  // The parent of the temporary publish folders.
  std::filesystem::path cache_dir;
};

// Runs the job to its end; the message of the first failure that ends it otherwise.
// `folder_counter` is raised once per run (its value before the raise names the folder).
std::expected<PublishGalleryResult, std::string> run_publish_job(
    const GalleryConfig& config, const PublishJobInput& input, const PublishHooks& hooks,
    std::atomic<uint64_t>& folder_counter, const CancelFlag& cancel);

// The capture date ("2023-11-14") and date and time ("2023-11-14T22:13:20Z") in UTC; none for
// no time or a year outside 1970 to 2100.
std::pair<std::optional<std::string>, std::optional<std::string>> format_capture_dates(
    std::optional<int64_t> captured_unix);
// The name before the last "." ("photo" when there is none to use).
std::string file_stem_for_upload(std::string_view filename);
// "website" for exactly that word in any ASCII letter case, "client" otherwise.
std::string gallery_purpose(std::string_view purpose);

}  // namespace pelquora::galleries

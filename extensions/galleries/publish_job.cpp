/*
 * Publishes chosen photos as a gallery: it checks the input and sign-in, creates the gallery, then
 * has the application develop each photo into a temporary JPEG that is uploaded and deleted. The
 * local checks come first, so their failures return before a gallery exists. The counts of
 * uploaded and failed photos decide the ending: publication is tried only when no photo failed,
 * and the delivered marking only after it succeeds. The helpers at the top shape the dates, file
 * names and purpose that the service receives.
 */
#include "extensions/galleries/publish_job.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "extensions/galleries/gallery_calls.h"
#include "extensions/galleries/gallery_sign_in.h"
#include "extensions/galleries/token_store.h"
#include "trevanoke/base/text.h"

namespace pelquora::galleries {

namespace base = trevanoke::base;

std::pair<std::optional<std::string>, std::optional<std::string>> format_capture_dates(
    std::optional<int64_t> captured_unix) {
  if (!captured_unix) return {};
  // 1970-01-01 to 2100-12-31 23:59:59 UTC.
  constexpr int64_t kEnd = 4'133'980'800;
  // The end is exclusive: 4133980799 still gives 2100-12-31T23:59:59Z, one second more gives
  // neither string. The range also keeps the year at four digits.
  if (*captured_unix < 0 || *captured_unix >= kEnd) return {};
  using namespace std::chrono;
  const sys_seconds instant{seconds(*captured_unix)};
  // Splits the time into whole days and a rest: 1700000000 is 19675 days, which is 2023-11-14,
  // plus 80000 seconds, which is 22:13:20.
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss time{instant - day};
  std::string d = fmt::format("{:04}-{:02}-{:02}", int(date.year()), unsigned(date.month()),
                              unsigned(date.day()));
  std::string dt = fmt::format("{}T{:02}:{:02}:{:02}Z", d, time.hours().count(),
                               time.minutes().count(), time.seconds().count());
  return {std::move(d), std::move(dt)};
}

std::string file_stem_for_upload(std::string_view filename) {
  const auto dot = filename.rfind('.');
  // A leading dot does not start an extension: ".jpg" stays whole, while "a.b.cr2" gives "a.b".
  const std::string_view stem =
      dot == std::string_view::npos || dot == 0 ? filename : filename.substr(0, dot);
  if (stem.empty() || !base::is_valid_utf8(stem)) return "photo";
  return std::string(stem);
}

std::string gallery_purpose(std::string_view purpose) {
  return base::equals_ignore_ascii_case(purpose, "website") ? "website" : "client";
}

namespace {

// An address the service gave is kept only when it is https on the service's own origin; any
// other one is dropped, so it is neither stored with the collection nor opened.
std::string service_page_or_empty(std::string_view origin, std::string url) {
  return is_service_page_url(origin, url) ? std::move(url) : std::string();
}

void remove_folder(const std::filesystem::path& folder) {
  // With an error code, remove_all reports a failed deletion here instead of throwing, so cleanup
  // never changes the job's result.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace

std::expected<PublishGalleryResult, std::string> run_publish_job(
    const GalleryConfig& config, const PublishJobInput& input, const PublishHooks& hooks,
    std::atomic<uint64_t>& folder_counter, const CancelFlag& cancel) {
  const std::string title(base::trim(input.title));
  if (title.empty())
    return std::unexpected(std::string("Enter a gallery title before publishing."));
  if (input.photos.empty()) {
    return std::unexpected(std::string("Select at least one photo to publish."));
  }
  const std::string origin = normalize_base_url(config.origin);
  if (origin.empty()) return std::unexpected(std::string(kNotSetUpMessage));
  // Two layers: the outer error means the lookup failed, an empty inner value means nobody is
  // signed in. Both must be ruled out before the double dereference below.
  auto token = load_gallery_token(origin);
  if (!token) return std::unexpected(token.error());
  if (!*token) return std::unexpected(std::string("Sign in to Pelquora Galleries first."));
  GalleryClient client = new_gallery_client(config, std::move(**token));
  const std::string purpose = gallery_purpose(input.purpose);
  const std::string key = publisher_key(origin, purpose, title);
  const uint64_t total = input.photos.size();
  hooks.progress(0, total, fmt::format("Creating gallery \"{}\"\u2026", title));

  auto created = create_gallery(client, title, key, purpose, true);
  if (!created) return std::unexpected(created.error());
  const uint64_t gallery_id = created->id;
  const std::string creation_url = service_page_or_empty(origin, created->url);
  (void)start_publish(client, gallery_id);

  // The counter separates runs in one process and the process id separates processes, so a run
  // that deletes its folder does not take another run's files.
  const uint64_t sequence = folder_counter.fetch_add(1);
  const std::filesystem::path folder =
      input.cache_dir / fmt::format("publish-{}-{}-{}", gallery_id, ::getpid(), sequence);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("temp export dir failed: " + ec.message());

  // Only an unset value becomes 3600; an explicit 0 passes through and asks for full size.
  const uint32_t long_edge = input.long_edge.value_or(3600);
  // Unset gives 90; 50 is raised to 70 and 100 lowered to 98.
  const uint8_t quality = std::clamp<uint8_t>(input.quality.value_or(90), 70, 98);
  uint64_t uploaded = 0;
  uint64_t failed = 0;
  // Holds the ids of uploaded photos only, in the order they were chosen.
  std::vector<std::string> order;
  order.reserve(input.photos.size());

  for (std::size_t i = 0; i < input.photos.size(); ++i) {
    const PublishPhoto& photo = input.photos[i];
    if (cancel.is_cancelled()) {
      (void)cancel_publish(client, gallery_id);
      remove_folder(folder);
      return std::unexpected(std::string("Gallery publish canceled."));
    }
    // Counts the photo being started, so the last one reports total of total before it is
    // developed.
    hooks.progress(
        i + 1, total,
        fmt::format("Developing & uploading {} ({}/{})\u2026", photo.filename, i + 1, total));
    const std::string name = file_stem_for_upload(photo.filename) + ".jpg";
    const std::filesystem::path target = folder / name;
    auto exported = hooks.export_photo(i, target, long_edge, quality);
    if (!exported) {
      ++failed;
      continue;
    }
    auto [capture_date, capture_datetime] = format_capture_dates(photo.captured_unix);
    // The exported size wins because developing can resize the photo; the photo's own size is used
    // when the JPEG's header gave none.
    PhotoUpload upload{
        .lr_id = photo.id,
        .filename = name,
        .capture_date = std::move(capture_date),
        .capture_datetime = std::move(capture_datetime),
        .width = *exported ? (*exported)->first : photo.width,
        .height = *exported ? (*exported)->second : photo.height,
    };
    auto sent = upload_photo(client, gallery_id, target, upload, cancel);
    // Runs after success and failure alike, so finished JPEGs do not pile up and the next photo
    // with the same stem can use this path.
    std::filesystem::remove(target, ec);
    if (sent) {
      ++uploaded;
      order.push_back(photo.id);
      continue;
    }
    // Without a kind the failure concerns this photo alone. A kind, such as an ended sign-in or a
    // full storage, would hit the following photos too, so it ends the job.
    if (!sent.error().kind) {
      ++failed;
      continue;
    }
    (void)cancel_publish(client, gallery_id);
    remove_folder(folder);
    return std::unexpected(upload_error_message(sent.error(), origin));
  }
  remove_folder(folder);

  if (uploaded == 0) {
    (void)cancel_publish(client, gallery_id);
    return std::unexpected(
        std::string("No photos could be exported and uploaded to Pelquora Galleries."));
  }
  (void)set_photo_order(client, gallery_id, order, std::nullopt);
  // A partial upload is cancelled rather than published, yet returns a result, so the caller can
  // show both counts. The collection is not marked delivered.
  if (failed > 0) {
    (void)cancel_publish(client, gallery_id);
    return PublishGalleryResult{gallery_id, title, creation_url, uploaded, failed};
  }
  const PublishResult published = complete_publish(client, gallery_id);
  if (!published.published) {
    return std::unexpected(fmt::format(
        "Uploaded {} photo{} to \"{}\", but publishing the gallery on Pelquora failed. Check your "
        "Pelquora dashboard before retrying.",
        uploaded, uploaded == 1 ? "" : "s", title));
  }
  std::string url = service_page_or_empty(origin, published.url);
  // The address from creation stands in when publication gave none or one that was dropped.
  if (url.empty()) url = creation_url;
  if (!url.empty() && input.collection_id) hooks.mark_delivered(*input.collection_id, url, title);
  return PublishGalleryResult{gallery_id, title, std::move(url), uploaded, 0};
}

}  // namespace pelquora::galleries

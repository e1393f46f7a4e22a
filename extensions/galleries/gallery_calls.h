// The gallery service calls of a publish: create the gallery, announce the start, upload each
// photo (a direct upload to a granted storage address, or one multipart request), send the
// order, publish, and announce a cancellation; each with its own attempts and pauses.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/galleries/gallery_client.h"

namespace pelquora::galleries {

struct PhotoUpload {
  std::optional<uint64_t> set_id;
  std::string lr_id;
  std::string filename;
  std::optional<std::string> capture_date;
  std::optional<std::string> capture_datetime;
  std::optional<std::string> caption;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
};

struct CreatedGallery {
  uint64_t id = 0;
  std::string url;
};

struct PublishResult {
  bool published = false;
  std::string url;
};

struct PresignedUpload {
  std::string url;
  std::string key;
  std::string token;
  uint64_t expires = 0;
};

struct PresignOutcome {
  enum class Kind { kDirect, kNotDirect, kRejected, kFailed };
  Kind kind = Kind::kFailed;
  PresignedUpload grant;  // kDirect
  UploadError error;      // kRejected
  std::string message;    // kFailed
};

std::expected<CreatedGallery, std::string> create_gallery(GalleryClient& client,
                                                          std::string_view title,
                                                          std::string_view publisher_key,
                                                          std::string_view purpose,
                                                          bool publisher_order);
bool start_publish(GalleryClient& client, uint64_t gallery_id);
bool cancel_publish(GalleryClient& client, uint64_t gallery_id);
bool set_photo_order(GalleryClient& client, uint64_t gallery_id,
                     const std::vector<std::string>& lr_ids, std::optional<uint64_t> set_id);
PublishResult complete_publish(GalleryClient& client, uint64_t gallery_id);

std::expected<void, UploadError> upload_photo(GalleryClient& client, uint64_t gallery_id,
                                              const std::filesystem::path& jpeg,
                                              const PhotoUpload& photo, const CancelFlag& cancel);

// The steps of upload_photo.
// What the service's replies to a gallery creation and to a presign request say (the parts of
// create_gallery and presign_photo after the call).
std::expected<CreatedGallery, std::string> created_gallery_of(const ServiceResponse& reply);
PresignOutcome presign_outcome_of(const ServiceResponse& reply);

PresignOutcome presign_photo(GalleryClient& client, uint64_t gallery_id, std::string_view lr_id,
                             uint64_t size);
std::expected<void, std::string> put_presigned(GalleryClient& client, const PresignedUpload& grant,
                                               const std::string& jpeg, const CancelFlag& cancel);
std::expected<void, UploadError> confirm_photo(GalleryClient& client, uint64_t gallery_id,
                                               const PresignedUpload& grant, uint64_t size,
                                               const PhotoUpload& photo, const CancelFlag& cancel);
std::expected<void, UploadError> upload_photo_multipart(GalleryClient& client, uint64_t gallery_id,
                                                        const std::string& jpeg,
                                                        const PhotoUpload& photo,
                                                        const CancelFlag& cancel);
// The text without double quotes, carriage returns and line feeds.
std::string strip_header_quotes(std::string_view text);
// The multipart body of one attempt (fields, then the file as "original").
std::string multipart_body(std::string_view boundary, const FormFields& fields,
                           std::string_view filename, const std::string& jpeg);

}  // namespace pelquora::galleries

// The downloads of the local vision model: one file at a time, resumable over HTTPS into a
// partial file, with progress events, cancel, the SHA-256 check against the pinned digest and
// the move to the final name; and the job that fetches the runtime and the two model files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "app/events.h"
#include "app/payloads.h"
#include "app/vision/local_vlm_state.h"

namespace pelquora::app::vision {

inline constexpr std::string_view kDownloadProgressEvent = "vlm-download-progress";
// "Pelquora-AI-Editor/" and the product's version.
std::string download_user_agent();

struct VlmDownloadProgress {
  std::string stage;
  uint64_t downloaded_bytes = 0;
  uint64_t total_bytes = 0;
  float percent = 0;

  PELQUORA_RECORD(VlmDownloadProgress)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("stage", self.stage);
    v("downloadedBytes", self.downloaded_bytes);
    v("totalBytes", self.total_bytes);
    v("percent", self.percent);
  }
};

// One file to bring to completion.
struct DownloadRequest {
  std::string url;
  std::filesystem::path target;
  std::string expected_sha256;
  uint64_t size = 0;
  std::string stage;
  uint64_t offset = 0;  // bytes of earlier files of the job
  uint64_t total = 0;   // bytes of the whole job
};

// The failure of one transfer attempt.
struct ResumeRejected {
  std::string message;
};
struct TransferCanceled {};
struct TransferFailed {
  std::string message;
};
using TransferError = std::variant<ResumeRejected, TransferCanceled, TransferFailed>;

// The target with ".part" after its extension ("bin" when it has none).
std::filesystem::path partial_download_path(const std::filesystem::path& target);

// The progress of `have` bytes of the request's file: against the job's total, capped at 99.9.
VlmDownloadProgress download_progress(const DownloadRequest& request, uint64_t have);

// Sends "vlm-download-progress"; a missing sink or a failed delivery is dropped.
void emit_vlm_download_progress(EventSink* events, const VlmDownloadProgress& progress);

// The SHA-256 of a file as 64 lower-case hexadecimal digits ("Open failed: …", "Read failed: …").
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

// One HTTP transfer into the partial file, from byte 0 unless `resume`.
std::expected<void, TransferError> download_model_file(LocalVlmState& state,
                                                       const DownloadRequest& request,
                                                       const std::filesystem::path& partial,
                                                       bool resume, EventSink* events);

// Reuses or discards an existing partial file, transfers the rest, verifies the pinned digest
// (a missing or malformed one refuses the download before any request) and moves the file to
// its target.
std::expected<void, std::string> finish_model_download(LocalVlmState& state,
                                                       const DownloadRequest& request,
                                                       EventSink* events);

// The install job: the runtime (unless its files pass their pinned digests), the image encoder
// and the model (unless present), on one progress scale; answers the status.
std::expected<LocalVlmStatus, std::string> download_local_vlm_task(LocalVlmState& state,
                                                                   EventSink* events);

}  // namespace pelquora::app::vision

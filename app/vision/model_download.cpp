/*
 * Downloads the runtime archive and the two model files, resuming earlier attempts, and puts a
 * file in place once its SHA-256 digest matches. download_local_vlm_task() runs the whole job
 * under the downloading flag and calls finish_model_download() for what is absent. That function
 * settles what to do with a saved partial file, has download_model_file() fetch the rest, checks
 * the digest and renames the file to its target. Within a transfer, the reply's head is judged
 * first, then PartialWriter stores the chunks. Cancellation is polled throughout and keeps the
 * partial file for the next run.
 */
#include "app/vision/model_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "app/vision/child_process.h"
#include "trevanoke/base/digest.h"
#include "trevanoke/base/product.h"
#include "trevanoke/base/text.h"
#include "trevanoke/net/http_client.h"

namespace pelquora::app::vision {

namespace fs = std::filesystem;

std::string download_user_agent() {
  return "Pelquora-AI-Editor/" + std::string(trevanoke::base::kProductVersion);
}

namespace {

void remove_file_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::string first_12(std::string_view digest) {
  return std::string(digest.substr(0, 12));
}

// Replaces the first {} of the text; a text without one is returned unchanged.
std::string fill(std::string_view text, std::string_view value) {
  std::string out(text);
  const std::size_t at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// Clears the downloading flag on every way out of the job.
struct DownloadingFlag {
  // A reference to the state's own flag, so the state must outlive this guard.
  std::atomic<bool>& flag;
  ~DownloadingFlag() { flag.store(false); }
};

}  // namespace

// The suffix is added to the full name: model.gguf becomes model.gguf.part, and a name without a
// usable extension, such as runtime, becomes runtime.bin.part. The result stays in the target's
// folder, which lets the final rename work within one file system.
fs::path partial_download_path(const fs::path& target) {
  const std::string extension = target.extension().string();
  fs::path partial = target;
  if (extension.size() > 1 && trevanoke::base::is_valid_utf8(extension)) {
    partial += ".part";
  } else {
    partial += ".bin.part";
  }
  return partial;
}

// Turns the bytes of one file into progress of the whole job, where offset is the size of the
// files before it. With offset 100, size 400, total 1000 and 250 bytes at hand, the sum is 350 and
// the percentage 35. The cap of 99.9 leaves 100 to the closing event of the job.
VlmDownloadProgress download_progress(const DownloadRequest& request, uint64_t have) {
  const uint64_t own = std::min(have, request.size);
  // The sum saturates instead of wrapping, so a huge offset cannot turn into a small progress
  // value.
  const uint64_t sum = own > UINT64_MAX - request.offset ? UINT64_MAX : own + request.offset;
  VlmDownloadProgress p;
  p.stage = request.stage;
  p.downloaded_bytes = std::min(sum, request.total);
  p.total_bytes = request.total;
  p.percent = request.total == 0 ? 0.0f
                                 : std::min(100.0f * static_cast<float>(p.downloaded_bytes) /
                                                static_cast<float>(request.total),
                                            99.9f);
  return p;
}

void emit_vlm_download_progress(EventSink* events, const VlmDownloadProgress& progress) {
  // A null sink is allowed and means that nobody listens.
  if (events) events->emit(kDownloadProgressEvent, json_text(progress));
}

std::expected<std::string, std::string> sha256_file_hex(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("Open failed: " + errno_text(errno));
  trevanoke::base::Digester digester(trevanoke::base::DigestAlgorithm::kSha256);
  // The file is hashed in pieces of 1 MiB, so a model of several gigabytes never has to fit in
  // memory.
  std::vector<uint8_t> buffer(1 << 20, 0);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error number is saved first, because close() may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected("Read failed: " + errno_text(error));
    }
    if (n == 0) break;
    digester.update(std::span<const uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  const std::vector<uint8_t> digest = digester.finish();
  return trevanoke::base::to_hex(digest);
}

namespace {

// The partial file as the transfer writes it: opened at the first chunk, each chunk written at
// the place that follows the bytes kept from earlier attempts, or from byte 0 over them when the
// reply is the whole file.
class PartialWriter {
 public:
  // The base is the length of the part already on disk, 0 for a fresh file. Nothing is opened yet,
  // so a reply that is refused at its head leaves the disk as it was.
  PartialWriter(const fs::path& path, uint64_t base, bool resume)
      : path_(path), base_(base), resume_(resume) {}
  ~PartialWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartialWriter(const PartialWriter&) = delete;
  PartialWriter& operator=(const PartialWriter&) = delete;

  // The reply to a resume is the whole file (a server that ignored "Range"), known from its head
  // before any byte came: the kept bytes go and the file is written from byte 0.
  void start_over() {
    // Must run before the first write(), because the open mode and the offsets are both taken from
    // these two fields.
    base_ = 0;
    whole_ = true;
  }

  // Empty on success, else the message of the failure.
  std::optional<std::string> write(std::span<const uint8_t> chunk) {
    if (fd_ < 0) {
      // Never through a link planted at the name: a fresh file is created new, a resumed one
      // must be a file itself.
      const int mode = whole_ ? O_CREAT | O_TRUNC : resume_ ? 0 : O_CREAT | O_EXCL;
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | mode, 0644);
      if (fd_ < 0) {
        return (resume_ && !whole_ ? "Could not open partial download file: "
                                   : "Could not create download file: ") +
               errno_text(errno);
      }
    }
    std::size_t done = 0;
    // pwrite may store less than asked, so the loop goes on from where it stopped. With 1000 bytes
    // kept, 500 written by this transfer and 20 of the current chunk done, the next byte goes to
    // offset 1520.
    while (done < chunk.size()) {
      const ssize_t n = ::pwrite(fd_, chunk.data() + done, chunk.size() - done,
                                 static_cast<off_t>(base_ + written_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return "Could not write downloaded bytes to disk: " + errno_text(errno);
      done += static_cast<std::size_t>(n);
    }
    // Counted after the whole chunk is on disk, so have() does not report bytes of a chunk that
    // failed halfway.
    written_ += chunk.size();
    return std::nullopt;
  }

  // The reply was the whole file and has ended: the file holds exactly its bytes (an empty reply
  // makes an empty file).
  std::optional<std::string> end_whole_file() {
    // No chunk arrived, so write() never opened the file.
    if (fd_ < 0) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd_ < 0) return "Could not create download file: " + errno_text(errno);
    }
    // Cuts off any tail beyond the new bytes. The length is written_ without base_, which is right
    // because this is called for transfers that began at byte 0; after a resume it would cut off
    // the kept part.
    if (::ftruncate(fd_, static_cast<off_t>(written_)) != 0)
      return "Could not write downloaded bytes to disk: " + errno_text(errno);
    return std::nullopt;
  }

  // The length of the file so far, kept part included, which is what the progress events show.
  uint64_t have() const { return base_ + written_; }
  // The bytes this transfer wrote.
  uint64_t written() const { return written_; }

 private:
  fs::path path_;
  // Offset in the file of this transfer's first byte.
  uint64_t base_;
  bool resume_;
  // Set by start_over(); it outranks resume_ when the file is opened.
  bool whole_ = false;
  int fd_ = -1;
  uint64_t written_ = 0;
};

// A decimal number of digits alone.
std::optional<uint64_t> decimal(std::string_view text) {
  // The digits are tested first, so an empty text, a sign, a blank or the * of an unknown size
  // gives nullopt.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto value = trevanoke::base::parse_int<uint64_t>(text);
  if (!value) return std::nullopt;
  return *value;
}

// Whether a 206 answer continues the partial file: "bytes START-END/SIZE" (visible ASCII or
// tabs) for the offset asked and the configured size, its last byte inside the file.
bool content_range_continues(std::optional<std::string_view> header, uint64_t start,
                             uint64_t size) {
  // Resuming at 1000 a file of 5000 bytes, the header "bytes 1000-4999/5000" is accepted. A range
  // starting at 0, a size of 6000 or a last byte of 5000 is refused, since appending such a reply
  // would damage the file.
  if (!header) return false;
  for (char c : *header) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  }
  const std::string_view value = trevanoke::base::trim(*header);
  constexpr std::string_view kUnit = "bytes ";
  if (value.size() < kUnit.size() ||
      !trevanoke::base::equals_ignore_ascii_case(value.substr(0, kUnit.size()), kUnit))
    return false;
  const std::string_view range = value.substr(kUnit.size());
  const std::size_t dash = range.find('-');
  const std::size_t slash = range.find('/');
  // A slash before the dash must be ruled out here, or the length slash - dash - 1 below would
  // wrap around.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return false;
  const std::optional<uint64_t> first = decimal(range.substr(0, dash));
  const std::optional<uint64_t> last = decimal(range.substr(dash + 1, slash - dash - 1));
  const std::optional<uint64_t> total = decimal(range.substr(slash + 1));
  return first && last && total && *first == start && *total == size && *first <= *last &&
         *last < *total;
}

}  // namespace

std::expected<void, TransferError> download_model_file(LocalVlmState& state,
                                                       const DownloadRequest& request,
                                                       const fs::path& partial, bool resume,
                                                       EventSink* events) {
  using Clock = std::chrono::steady_clock;
  // Stays 0 when the length cannot be read, and the transfer then asks for the file from its
  // start.
  uint64_t existing = 0;
  if (resume) {
    std::error_code ec;
    const std::uintmax_t length = fs::file_size(partial, ec);
    if (!ec) existing = length;
  }
  // Two separate flags can end a transfer: the user's cancel and the shutdown of the application.
  // Both lead to TransferCanceled.
  auto stopped = [&state] {
    return state.download_cancel.is_cancelled() || state.shutting_down.load();
  };

  trevanoke::net::HttpClient client(
      trevanoke::net::ClientOptions{download_user_agent(), state.ca_bundle});
  trevanoke::net::Request http;
  http.url = request.url;
  http.max_redirects = 10;
  // Name lookup and connection, sending and the reply head, then each read.
  http.timeouts.connect = std::chrono::seconds(35);
  http.timeouts.head = std::chrono::seconds(45);
  http.timeouts.idle = std::chrono::seconds(20);
  // Zero sets no limit on the whole transfer, as a large file may take hours; a stalled one is
  // ended by the idle limit instead.
  http.timeouts.total = std::chrono::milliseconds(0);
  http.cancel = state.download_cancel.shared();

  PartialWriter writer(partial, existing, resume);
  // The sink and the head check can return just a general status to the client, so they leave
  // their own reason in write_failure and refused, which are read after the transfer.
  std::optional<std::string> write_failure;
  // Dated one second back, so the first chunk sends an event at once instead of waiting for the
  // interval.
  Clock::time_point last_event = Clock::now() - std::chrono::seconds(1);
  auto sink = [&](std::span<const uint8_t> chunk) -> trevanoke::base::Status {
    if (stopped())
      return std::unexpected(
          trevanoke::base::Error(trevanoke::base::ErrorKind::kCancelled, "canceled"));
    // The configured size bounds the transfer: a server that sends more fills no disk.
    if (writer.written() + chunk.size() > request.size) {
      write_failure = "Download refused: the server sent more than the configured size of " +
                      std::to_string(request.size) + " bytes for " +
                      request.target.filename().string() + ".";
      return std::unexpected(
          trevanoke::base::Error(trevanoke::base::ErrorKind::kTooLarge, *write_failure));
    }
    if (auto failure = writer.write(chunk)) {
      write_failure = failure;
      return std::unexpected(trevanoke::base::Error(trevanoke::base::ErrorKind::kIo, *failure));
    }
    const Clock::time_point now = Clock::now();
    // Events are at least 120 ms apart, about eight a second at most, however small the chunks
    // are.
    if (now - last_event >= std::chrono::milliseconds(120)) {
      emit_vlm_download_progress(events, download_progress(request, writer.have()));
      last_event = now;
    }
    // Asked again after the write, so a cancel that came meanwhile takes effect now and the chunk
    // just stored still counts for a later resume.
    if (state.download_cancel.is_cancelled())
      return std::unexpected(
          trevanoke::base::Error(trevanoke::base::ErrorKind::kCancelled, "canceled"));
    return {};
  };

  // A reply is judged at its head, before a byte of it is written: the whole file (200) is
  // written from byte 0; an answer to a resume that does not continue the partial file at the
  // offset asked, for the configured size, is refused, and the download starts again from zero.
  std::optional<TransferError> refused;
  auto check_head = [&](uint16_t status,
                        const trevanoke::net::Headers& headers) -> trevanoke::base::Status {
    if (status == 200) {
      // The server ignored the range and sends everything, so appending to the kept bytes would
      // duplicate the beginning.
      if (existing > 0) writer.start_over();
      return {};
    }
    if (status == 206) {
      // With nothing kept there is no offset to match, so a 206 is accepted without looking at its
      // range.
      if (existing == 0 ||
          content_range_continues(trevanoke::net::find_header(headers, "content-range"), existing,
                                  request.size)) {
        return {};
      }
      refused = ResumeRejected{"Download server returned an unexpected Content-Range header."};
    } else {
      refused = TransferFailed{"Download server returned HTTP " + std::to_string(status) + "."};
    }
    return std::unexpected(
        trevanoke::base::Error(trevanoke::base::ErrorKind::kInvalid, "reply refused"));
  };

  // Spares the connection when the job was stopped before this file began.
  if (stopped()) return std::unexpected(TransferCanceled{});
  auto result = client.download(http, existing, sink, {}, check_head);
  constexpr std::string_view kRejected = "Download server rejected resume range (HTTP 416).";
  if (!result) {
    const trevanoke::net::NetError& error = result.error();
    // The order decides the message: a refusal at the head and a failed write also surface as
    // client errors, so they are looked at before the cancel, the status and the general text.
    if (refused) return std::unexpected(*refused);
    if (write_failure) return std::unexpected(TransferFailed{*write_failure});
    if (stopped() || error.kind == trevanoke::net::NetErrorKind::kCancelled)
      return std::unexpected(TransferCanceled{});
    // 416 says that the requested range does not fit the server's file. As ResumeRejected it lets
    // finish_model_download() start again from zero.
    if (error.status == 416) return std::unexpected(ResumeRejected{std::string(kRejected)});
    // A status in the 200s shows that the reply had begun, so the fault lies in the stream and not
    // in the request.
    if (error.status >= 200 && error.status < 300)
      return std::unexpected(TransferFailed{"Download stream interrupted: " + error.message});
    return std::unexpected(TransferFailed{"Download request failed: " + error.message});
  }
  const uint16_t status = result->status;
  if (status == 416) return std::unexpected(ResumeRejected{std::string(kRejected)});
  if (status >= 400) {
    return std::unexpected(
        TransferFailed{"Download request failed: HTTP status " + std::to_string(status)});
  }
  // A 206 to a resume continued the file (its head said so); any other 2xx was refused at its
  // head.
  if (status == 200 || (status == 206 && existing == 0)) {
    if (auto failure = writer.end_whole_file()) return std::unexpected(TransferFailed{*failure});
  } else if (status != 206) {
    return std::unexpected(
        TransferFailed{"Download server returned HTTP " + std::to_string(status) + "."});
  }
  // Sent whatever the interval since the last event, so the display does not stop short of the
  // file's end.
  emit_vlm_download_progress(events, download_progress(request, writer.have()));
  return {};
}

// Brings one file from nothing, or from a partial file, to its final name. It hashes a partial
// file of full length, transfers what is lacking, checks the digest and renames. Errors come back
// as text for the user.
std::expected<void, std::string> finish_model_download(LocalVlmState& state,
                                                       const DownloadRequest& request,
                                                       EventSink* events) {
  if (state.download_cancel.is_cancelled())
    return std::unexpected(std::string("Download canceled."));
  // A download is only ever checked against a digest that was pinned for it.
  if (!is_sha256_hex(request.expected_sha256)) {
    return std::unexpected("Download refused: no valid SHA-256 digest is configured for " +
                           request.target.filename().string() + ".");
  }
  // Lower-cased once, so a digest configured in capitals is compared in one form.
  const std::string expected = trevanoke::base::ascii_lowercase(request.expected_sha256);
  const std::string file_name = request.target.filename().string();
  const fs::path partial = partial_download_path(request.target);

  bool verified = false;
  std::error_code ec;
  // Only a file of our own is resumed; anything else at the name (a link, say) goes first.
  const fs::file_type partial_type = fs::symlink_status(partial, ec).type();
  if (partial_type != fs::file_type::not_found && partial_type != fs::file_type::regular)
    remove_file_quietly(partial);
  // The length decides what happens to a kept file. For a size of 5000, a file of 5000 bytes is
  // hashed at once, one of 6000 is removed as it cannot be a beginning of the right file, and one
  // of 3000 stays to be resumed.
  if (fs::exists(fs::symlink_status(partial, ec))) {
    const std::uintmax_t length = fs::file_size(partial, ec);
    if (!ec && length == request.size) {
      VlmDownloadProgress p = download_progress(request, request.size);
      p.stage = "Verifying saved " + file_name + "…";
      emit_vlm_download_progress(events, p);
      auto digest = sha256_file_hex(partial);
      // A full-length file that cannot be read is treated like one with a wrong digest: it is
      // removed and fetched again.
      if (digest && *digest == expected) {
        verified = true;
      } else {
        remove_file_quietly(partial);
      }
    } else if (!ec && length > request.size) {
      remove_file_quietly(partial);
    }
  }

  if (!verified) {
    // Looked up again, because the steps above may have removed the file.
    const bool resume = fs::symlink_status(partial, ec).type() == fs::file_type::regular;
    auto transferred = download_model_file(state, request, partial, resume, events);
    if (!transferred) {
      const TransferError& error = transferred.error();
      constexpr std::string_view kKept =
          "Download canceled. Progress was saved so you can resume later.";
      // A rejected resume gets one fresh attempt from zero, and a second rejection is final. The
      // partial file must go first, since a fresh attempt creates it exclusively.
      if (std::holds_alternative<ResumeRejected>(error) && resume &&
          !state.download_cancel.is_cancelled()) {
        remove_file_quietly(partial);
        // The reference error points into transferred, so it must not be read after this
        // assignment.
        transferred = download_model_file(state, request, partial, false, events);
        if (!transferred) {
          if (std::holds_alternative<TransferCanceled>(transferred.error()))
            return std::unexpected(std::string(kKept));
          if (auto* r = std::get_if<ResumeRejected>(&transferred.error()))
            return std::unexpected(r->message);
          // The two other alternatives are handled above, so the variant must hold TransferFailed
          // and std::get does not throw.
          return std::unexpected(std::get<TransferFailed>(transferred.error()).message);
        }
      } else if (std::holds_alternative<TransferCanceled>(error)) {
        return std::unexpected(std::string(kKept));
      } else if (auto* r = std::get_if<ResumeRejected>(&error)) {
        return std::unexpected(r->message);
      } else {
        return std::unexpected(std::get<TransferFailed>(error).message);
      }
    }
    // A cancel after the last byte leaves the complete partial file, which the next run verifies
    // without any transfer.
    if (state.download_cancel.is_cancelled())
      return std::unexpected(std::string("Download canceled."));
    VlmDownloadProgress p = download_progress(request, request.size);
    p.stage = "Verifying integrity of " + file_name + "…";
    emit_vlm_download_progress(events, p);
    auto digest = sha256_file_hex(partial);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != expected) {
      // Without the removal, the next run would find the same wrong bytes and have to hash them
      // again before fetching the file.
      remove_file_quietly(partial);
      return std::unexpected("Downloaded file failed SHA-256 check (got " + first_12(*digest) +
                             ", expected " + first_12(expected) + "). Please retry.");
    }
  }

  // symlink_status looks at the name itself, so a dangling link there is noticed and removed as
  // well.
  if (fs::exists(fs::symlink_status(request.target, ec))) remove_file_quietly(request.target);
  // The target name appears after the digest has matched. The later checks rely on this, as they
  // look for a regular file and do not hash it again.
  if (::rename(partial.c_str(), request.target.c_str()) != 0)
    return std::unexpected("Could not finalize downloaded file: " + errno_text(errno));
  return {};
}

std::expected<LocalVlmStatus, std::string> download_local_vlm_task(LocalVlmState& state,
                                                                   EventSink* events) {
  auto config = vision_config(state);
  if (!config) return std::unexpected(config.error());
  const std::optional<VisionRuntimeVariant> variant =
      select_vision_runtime_variant(*config, state.vulkan_loader_paths);
  if (!variant)
    return std::unexpected(vision_unavailable_reason(state).value_or(std::string(kVisionNotSetUp)));
  bool idle = false;
  // Just one caller can turn the flag from false to true. The guard below is made after that, so a
  // refused second call does not clear the flag of the running job.
  if (!state.downloading.compare_exchange_strong(idle, true))
    return std::unexpected(std::string("Local Vision Model download is already running."));
  DownloadingFlag clear_at_end{state.downloading};
  // Done after the flag is won: earlier it could undo a cancel meant for the running job, and
  // without it an old cancel would stop this one at once.
  state.download_cancel.reset();

  std::error_code ec;
  fs::create_directories(state.folder, ec);
  if (ec) return std::unexpected("Could not create vision-model directory: " + ec.message());

  const VisionFileSource& encoder = (*config)->image_encoder;
  const VisionFileSource& model = (*config)->model;
  // The three files share one progress scale in a fixed order: the archive starts at 0, the
  // encoder at the archive's size, and the model at the sum of both. A file already present is
  // skipped, but its share still counts in the offsets.
  const uint64_t total = variant->size + encoder.size + model.size;

  // The runtime counts as present only while its files pass the pinned archive digest.
  if (!verify_installed_runtime(runtime_folder(state), variant->sha256)) {
    const fs::path archive = state.folder / variant->archive_name;
    // The braces fill DownloadRequest in order: address, target, digest, size, stage text, offset
    // and total.
    auto downloaded =
        finish_model_download(state,
                              {variant->url, archive, variant->sha256, variant->size,
                               fill("Downloading {}…", variant->engine_label), 0, total},
                              events);
    if (!downloaded) return std::unexpected(downloaded.error());
    VlmDownloadProgress installing;
    installing.stage = fill("Installing {}…", variant->engine_label);
    // Unpacking brings no new bytes, so the display rests at the end of the archive's share.
    installing.downloaded_bytes = variant->size;
    installing.total_bytes = total;
    installing.percent =
        std::min(100.0f, 100.0f * static_cast<float>(variant->size) / static_cast<float>(total));
    emit_vlm_download_progress(events, installing);
    auto installed = install_vision_runtime(archive, runtime_folder(state), variant->sha256);
    if (!installed) return std::unexpected(installed.error());
    // The archive is dropped once the installation has succeeded, as the unpacked runtime is what
    // later runs verify.
    remove_file_quietly(archive);
  }
  // Being present is enough for the two model files, unlike the runtime, which is verified at
  // every run.
  if (!is_plain_file(state.folder / kImageEncoderFileName)) {
    auto downloaded = finish_model_download(
        state,
        {encoder.url, state.folder / kImageEncoderFileName, encoder.sha256, encoder.size,
         "Downloading Vision image encoder (" + std::to_string(encoder.size / 1048576) + " MB)…",
         variant->size, total},
        events);
    if (!downloaded) return std::unexpected(downloaded.error());
  }
  if (!is_plain_file(state.folder / kModelFileName)) {
    char size_text[32];
    // The size is divided by 1048576 and then by 1000, so 2500000000 bytes are shown as 2.38.
    std::snprintf(size_text, sizeof size_text, "%.2f",
                  static_cast<double>(model.size) / 1048576.0 / 1000.0);
    auto downloaded =
        finish_model_download(state,
                              {model.url, state.folder / kModelFileName, model.sha256, model.size,
                               "Downloading Qwen3-VL 4B model (" + std::string(size_text) + " GB)…",
                               variant->size + encoder.size, total},
                              events);
    if (!downloaded) return std::unexpected(downloaded.error());
  }
  // Built by hand instead of through download_progress(), whose cap would hold it at 99.9 percent.
  emit_vlm_download_progress(events, {"Local Vision Model ready", total, total, 100.0f});
  // The guard clears the flag after the return value has been made, so it is cleared here first;
  // otherwise the reply would still say that a download is running.
  state.downloading.store(false);
  return local_vlm_status(state);
}

}  // namespace pelquora::app::vision

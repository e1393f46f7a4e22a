// The custom image protocol `pelquora-img`: thumbnails (cached in memory), previews (the newest
// request of a named view superseding the one before it) and collection covers, with the number
// of renders running at once bounded per kind. Requests that find every render slot taken are
// queued, not parked on a pool thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/app_state.h"
#include "app/image_protocol.h"
#include "app/memory.h"
#include "app/services.h"
#include "trevanoke/base/cancel.h"

namespace pelquora::app::library {

// Runs `work` (handing the allocator's free memory back) once image work has paused for
// `quiet`: a burst of renders leaves large freed buffers behind, but doing it each time a queue
// runs empty would do it after nearly every request while cached thumbnails are answered one
// by one, and a trim costs more than such a request and stalls the allocator while it runs.
// The work runs on a thread of its own.
class IdleWork {
 public:
  IdleWork(std::chrono::milliseconds quiet, std::function<void()> work);
  ~IdleWork();
  IdleWork(const IdleWork&) = delete;
  IdleWork& operator=(const IdleWork&) = delete;

  // Work began; the pause, if one was under way, is over.
  void begin();
  // Work ended; once nothing has run for the quiet time, the idle work runs (once).
  void end();
  // How many times the idle work has run.
  uint64_t runs() const;

 private:
  void run();

  const std::chrono::milliseconds quiet_;
  const std::function<void()> work_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t active_ = 0;
  bool due_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point idle_since_;
  uint64_t runs_ = 0;
  std::thread thread_;
};

// Runs at most `capacity` tasks at once. A task submitted while all slots are taken waits in
// a queue and is run by the thread that finishes a running task, so waiting costs no thread.
// At most `max_waiting` tasks wait: a task beyond them is refused (submit gives false and does
// not run it). With `idle`, the queue tells it when it starts running tasks and when it has run
// empty.
class RenderQueue {
 public:
  explicit RenderQueue(std::size_t capacity, IdleWork* idle = nullptr,
                       std::size_t max_waiting = SIZE_MAX)
      : capacity_(capacity == 0 ? 1 : capacity), max_waiting_(max_waiting), idle_(idle) {}
  bool submit(std::function<void()> task);
  std::size_t running() const;
  std::size_t waiting() const;
  // How long no task has run or waited (zero while one does; long for a queue that never ran).
  std::chrono::steady_clock::duration quiet_for() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  std::size_t running_ = 0;
  std::chrono::steady_clock::time_point quiet_since_{};
  const std::size_t capacity_;
  const std::size_t max_waiting_;
  IdleWork* const idle_;
};

// Image requests that may wait for a render slot, per kind: each holds little (its photo's
// entry and its responder), and a page asks for at most a screenful at once, but a client that
// keeps asking faster than renders finish is refused rather than queued without end.
inline constexpr std::size_t kMaxWaitingImageRequests = 4096;

// How long the image queues stay empty before the memory of their renders goes back.
inline constexpr std::chrono::milliseconds kRenderMemoryQuiet{250};

// The preview requests of each named view of a photo (the `view` key of the query), newest
// wins: registering a request sets the cancel flag of the one before it for the same photo and
// view, so that its render stops ("Render superseded") and its answer is never served. Requests
// that name no view are never superseded.
class PreviewViews {
 public:
  struct Ticket {
    std::string key;  // empty: no view named
    uint64_t number = 0;
    trevanoke::base::CancelFlag cancel;
    bool superseded() const { return cancel.is_cancelled(); }
  };
  Ticket begin(std::string_view photo_id, std::string_view view);
  // The request was answered: its entry goes unless a newer request replaced it.
  void end(const Ticket& ticket);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Ticket> latest_;
  uint64_t next_ = 0;
};

inline constexpr std::string_view kPreviewSuperseded = "Render superseded";

// The previews (or the thumbnails: each route keeps its own, as a thumbnail may come from an
// embedded preview where the render fails) refused for the file itself (a kind the engine does
// not decode, a damaged file), by photo, for the revision and folder opening they were refused
// at. A refused photo is answered again at once, without a render, without waiting behind the
// grid's other thumbnails and without taking part in its view's newest-wins (the page asks why
// right after its picture failed, while the view's neighbours may render): a new revision or a
// new opening of the folder asks the file again. Refusals that may pass (a file gone, the
// application's own failure) are not kept. One entry per photo of the folder.
class PreviewRefusals {
 public:
  std::optional<ImageResponse> find(std::string_view photo_id, uint64_t generation,
                                    uint64_t rev) const;
  // Keeps `refusal` when it is the file's (415, 422); an earlier opening's is dropped.
  void keep(const std::string& photo_id, uint64_t generation, uint64_t rev,
            const ImageResponse& refusal);
  // Drops the photo's refusal (its file changed).
  void forget(const std::string& photo_id);

 private:
  struct Refusal {
    uint64_t rev;
    ImageResponse response;
  };
  mutable std::mutex mutex_;
  uint64_t generation_ = 0;
  std::unordered_map<std::string, Refusal> by_photo_;
};

// The state of each photo's file (device, inode, length, modified time) as it was when its kept
// pictures were made, by photo, for the folder opening: a file rewritten, replaced or touched
// since has another, and its kept pictures (thumbnails, previews, decodes, refusals) go before
// its request is answered, so that it shows the file as it is now.
class PhotoFileStates {
 public:
  // Records the file's state now (none when it cannot be read) for the photo; true when the photo
  // had another state recorded for this opening. A state the application's own writes gave the
  // file is recorded without a change; while it writes the file, its recorded state stays.
  bool changed(const std::string& photo_id, uint64_t generation, const std::filesystem::path& path,
               const OwnFileWrites& own_writes);

 private:
  mutable std::mutex mutex_;
  uint64_t generation_ = 0;
  std::unordered_map<std::string, std::optional<FileState>> by_photo_;
};

// The thumbnails of the open shoot made ahead of the page's requests, so that scrolling its
// grid shows them at once: once a folder is opened, a few workers at low priority make each
// photo's thumbnail at the grid's size in the shoot's order (the page's own requests, for the
// photos on screen, go first: a worker starts no render until they have paused), through
// the bridge's thumbnail renderer, which keeps each as a file in the cache folder; the
// thumbnail cache takes them while it has room. A photo already there is skipped. The work
// stops when the folder changes (a newer opening starts its own), and with the object.
class ThumbnailsAhead {
 public:
  // The long edge the grid and the filmstrip ask their thumbnails at.
  static constexpr uint32_t kGridLongEdge = 440;
  // How long the page's requests pause before a worker starts a render: the gaps between a
  // grid's requests are shorter, and a render started in one would make a photo the page is
  // about to ask for a second time.
  static constexpr std::chrono::milliseconds kPageQuiet{200};
  // `requests`: the page's thumbnail requests, which the workers give way to; `renders`: the
  // locks by which a photo's thumbnail is rendered once at a time (the page's request for a
  // photo a worker is making waits for it). `workers`: 0 plans for half the processors, at
  // least one.
  explicit ThumbnailsAhead(const RenderQueue* requests = nullptr, PathLocks* renders = nullptr,
                           std::size_t workers = 0);
  ~ThumbnailsAhead();
  ThumbnailsAhead(const ThumbnailsAhead&) = delete;
  ThumbnailsAhead& operator=(const ThumbnailsAhead&) = delete;

  // Stops the work for an earlier folder and starts it for the shoot of `generation`.
  void start(const std::shared_ptr<AppState>& state, uint64_t generation);
  // Stops the work and waits for its workers.
  void stop();
  // Waits until the work started last has ended (every photo made, or stopped).
  void wait();
  // Thumbnails made (or found kept) by the work started last.
  uint64_t made() const { return made_->load(); }

 private:
  const RenderQueue* const requests_;
  PathLocks* const renders_;
  const std::size_t workers_;
  std::mutex start_mutex_;  // one start at a time
  std::mutex mutex_;        // over the members below
  trevanoke::base::CancelFlag cancel_;
  std::vector<std::thread> threads_;
  std::shared_ptr<std::atomic<uint64_t>> made_ = std::make_shared<std::atomic<uint64_t>>(0);
};

struct ImageRenderQueues {
  // Declared first: the queues tell it of their work until they are gone.
  IdleWork give_back{kRenderMemoryQuiet, give_back_free_memory};
  RenderQueue thumbnails{thumbnail_render_limit(), &give_back, kMaxWaitingImageRequests};
  RenderQueue previews{2, &give_back, kMaxWaitingImageRequests};
  PreviewViews views;
  PreviewRefusals refusals;
  PreviewRefusals thumbnail_refusals;
  PhotoFileStates files;
  // A photo's thumbnail renders, one at a time for each size.
  PathLocks thumbnail_renders;
  // Last: its workers end before the queues they watch go.
  ThumbnailsAhead ahead{&thumbnails, &thumbnail_renders};
};

// The value of the first "key=value" piece of the query whose key matches byte for byte.
std::optional<std::string> query_param(std::string_view query, std::string_view key);
// ASCII digits with an optional leading "+", at most 4294967295.
std::optional<uint32_t> parse_query_number(std::string_view text);
uint32_t thumbnail_long_edge(std::string_view query);
uint32_t preview_long_edge(std::string_view query);

ImageResponse image_response_jpeg(std::string bytes);
ImageResponse image_response_text(int status, std::string message);
// A picture that could not be made: 415 for a kind of file the engine does not decode, 422 for
// a damaged file, 404 for a file that is gone, 500 for the application's own failure; the body
// is the reason, never cached by the client.
ImageResponse image_failure_response(const ImageError& error);

// The answer to a request whose client left before its render began (never seen by anyone).
inline constexpr std::string_view kRequestAbandoned = "request abandoned";
// The answer to a request that found too many waiting before it.
inline constexpr std::string_view kTooManyImageRequests = "too many image requests waiting";

// Answers one request through the responder exactly once (possibly later, from another thread).
void handle_image_request(const std::shared_ptr<AppState>& state, const ImageRequest& request,
                          ImageResponder responder, ImageRenderQueues& queues);

// The image protocol of the photo library, with render queues of its own.
class LibraryImages : public ImageProtocol {
 public:
  // Without `thumbnails_ahead`, a shoot's thumbnails are made only when asked for.
  explicit LibraryImages(bool thumbnails_ahead = true) : thumbnails_ahead_(thumbnails_ahead) {}
  void serve(std::shared_ptr<AppState> state, ImageRequest request,
             ImageResponder responder) override;
  // Starts making the new shoot's thumbnails ahead of the grid.
  void folder_opened(std::shared_ptr<AppState> state, uint64_t generation) override;
  // Waits until the thumbnails started ahead last have been made (or stopped).
  void wait_for_thumbnails_ahead() { queues_.ahead.wait(); }

 private:
  const bool thumbnails_ahead_;
  ImageRenderQueues queues_;
};

}  // namespace pelquora::app::library

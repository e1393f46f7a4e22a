// The custom image protocol `pelquora-img`: thumbnails (cached in memory), previews (the newest
// request of a named view superseding the one before it) and collection covers, with the number
// of renders running at once bounded per kind. Requests that find every render slot taken are
// queued, not parked on a pool thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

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
// With `idle`, the queue tells it when it starts running tasks and when it has run empty.
class RenderQueue {
 public:
  explicit RenderQueue(std::size_t capacity, IdleWork* idle = nullptr)
      : capacity_(capacity == 0 ? 1 : capacity), idle_(idle) {}
  void submit(std::function<void()> task);
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  std::size_t running_ = 0;
  const std::size_t capacity_;
  IdleWork* const idle_;
};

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

struct ImageRenderQueues {
  // Declared first: the queues tell it of their work until they are gone.
  IdleWork give_back{kRenderMemoryQuiet, give_back_free_memory};
  RenderQueue thumbnails{thumbnail_render_limit(), &give_back};
  RenderQueue previews{2, &give_back};
  PreviewViews views;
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
// is the reason, never cached.
ImageResponse image_failure_response(const ImageError& error);

// Answers one request through the responder exactly once (possibly later, from another thread).
void handle_image_request(const std::shared_ptr<AppState>& state, const ImageRequest& request,
                          ImageResponder responder, ImageRenderQueues& queues);

// The image protocol of the photo library, with render queues of its own.
class LibraryImages : public ImageProtocol {
 public:
  void serve(std::shared_ptr<AppState> state, ImageRequest request,
             ImageResponder responder) override;

 private:
  ImageRenderQueues queues_;
};

}  // namespace pelquora::app::library

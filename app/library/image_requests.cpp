#include "app/library/image_requests.h"

#include <algorithm>
#include <vector>

#include "app/library/collection_status.h"
#include "app/library/library_services.h"
#include "app/library/session.h"
#include "app/memory.h"

namespace pelquora::app::library {

namespace {

constexpr uint32_t kThumbDefault = 420, kThumbMin = 128, kThumbMax = 1200;
constexpr uint32_t kPreviewDefault = 1800, kPreviewMin = 400, kPreviewMax = 3200;

std::string to_body(const std::vector<uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

ImageResponse image_failure_response(const ImageError& error) {
  int status = 500;
  switch (error.kind) {
    case ImageError::Kind::kUnsupportedFile:
      status = 415;
      break;
    case ImageError::Kind::kDamagedFile:
      status = 422;
      break;
    case ImageError::Kind::kMissingFile:
      status = 404;
      break;
    case ImageError::Kind::kApplication:
      break;
  }
  ImageResponse r = image_response_text(status, error.message);
  // The file may be mended or replaced: its refusal is asked again next time.
  r.headers = {{"Cache-Control", "no-store"}};
  return r;
}

namespace {

void run_thumbnail(const std::shared_ptr<AppState>& state, const PhotoEntry& photo,
                   const ThumbnailKey& key, const ImageResponder& respond) {
  auto permit = state->thumbnails.thumbnail_permits.acquire();
  if (state->library.folder_generation.load() != key.folder_generation) {
    respond(image_response_text(409, "folder superseded"));
    return;
  }
  {
    std::lock_guard lock(state->thumbnails.mutex);
    if (auto hit = state->thumbnails.cache.find(key)) {
      respond(image_response_jpeg(to_body(*hit)));
      return;
    }
  }
  auto jpeg = photo_engine(state->services).render_thumbnail_image(*state, photo, key.size);
  if (!jpeg) {
    respond(image_failure_response(jpeg.error()));
    return;
  }
  std::string body = to_body(*jpeg);
  if (state->library.folder_generation.load() == key.folder_generation) {
    auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(*jpeg));
    std::lock_guard lock(state->thumbnails.mutex);
    state->thumbnails.cache.insert(key, std::move(shared));
  }
  respond(image_response_jpeg(std::move(body)));
}

// A preview a newer request of its view replaced: never the picture of an older request.
ImageResponse superseded_response() {
  ImageResponse r = image_response_text(409, std::string(kPreviewSuperseded));
  r.headers = {{"Cache-Control", "no-store"}};
  return r;
}

void run_preview(const std::shared_ptr<AppState>& state, const PhotoEntry& photo,
                 uint64_t generation, uint32_t long_edge, bool before,
                 const PreviewViews::Ticket& ticket, const ImageResponder& respond) {
  if (ticket.superseded()) {
    respond(superseded_response());
    return;
  }
  auto permit = state->thumbnails.preview_permits.acquire();
  if (state->library.folder_generation.load() != generation) {
    respond(image_response_text(409, "folder superseded"));
    return;
  }
  if (ticket.superseded()) {
    respond(superseded_response());
    return;
  }
  auto jpeg = photo_engine(state->services)
                  .render_preview_image(*state, generation, photo, long_edge, before,
                                        ticket.key.empty() ? nullptr : &ticket.cancel);
  // A render that finished after a newer request of its view arrived is not served either.
  if (ticket.superseded()) {
    respond(superseded_response());
    return;
  }
  if (!jpeg) {
    respond(image_failure_response(jpeg.error()));
    return;
  }
  respond(image_response_jpeg(to_body(*jpeg)));
}

}  // namespace

PreviewViews::Ticket PreviewViews::begin(std::string_view photo_id, std::string_view view) {
  Ticket ticket;
  if (view.empty()) return ticket;
  ticket.key.reserve(photo_id.size() + view.size() + 1);
  ticket.key.append(photo_id).append(1, '\n').append(view);
  std::lock_guard lock(mutex_);
  ticket.number = ++next_;
  auto [it, fresh] = latest_.try_emplace(ticket.key, ticket);
  if (!fresh) {
    it->second.cancel.cancel();
    it->second = ticket;
  }
  return ticket;
}

void PreviewViews::end(const Ticket& ticket) {
  if (ticket.key.empty()) return;
  std::lock_guard lock(mutex_);
  auto it = latest_.find(ticket.key);
  if (it != latest_.end() && it->second.number == ticket.number) latest_.erase(it);
}

std::size_t PreviewViews::size() const {
  std::lock_guard lock(mutex_);
  return latest_.size();
}

IdleWork::IdleWork(std::chrono::milliseconds quiet, std::function<void()> work)
    : quiet_(quiet), work_(std::move(work)), thread_([this] { run(); }) {}

IdleWork::~IdleWork() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void IdleWork::begin() {
  std::lock_guard lock(mutex_);
  ++active_;
}

void IdleWork::end() {
  {
    std::lock_guard lock(mutex_);
    if (active_ > 0) --active_;
    if (active_ != 0) return;
    due_ = true;
    idle_since_ = std::chrono::steady_clock::now();
  }
  wake_.notify_all();
}

uint64_t IdleWork::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

void IdleWork::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || (due_ && active_ == 0); });
    if (stopping_) return;
    // Wait out the quiet time; work that begins meanwhile (or begins and ends) starts it anew.
    const auto since = idle_since_;
    const bool interrupted = wake_.wait_until(
        lock, since + quiet_, [&] { return stopping_ || active_ != 0 || idle_since_ != since; });
    if (interrupted) continue;
    due_ = false;
    lock.unlock();
    work_();
    lock.lock();
    ++runs_;
  }
}

void RenderQueue::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (running_ >= capacity_) {
      pending_.push_back(std::move(task));
      return;
    }
    if (running_++ == 0 && idle_ != nullptr) idle_->begin();
  }
  for (;;) {
    try {
      task();
    } catch (...) {
      // A task answers its own request; a fault must not stall the queue.
    }
    std::lock_guard lock(mutex_);
    if (!pending_.empty()) {
      task = std::move(pending_.front());
      pending_.pop_front();
      continue;
    }
    // The last running task of a burst: the idle work is due once the pause lasts.
    if (--running_ == 0 && idle_ != nullptr) idle_->end();
    return;
  }
}

std::size_t RenderQueue::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t RenderQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  std::size_t start = 0;
  for (;;) {
    std::size_t amp = query.find('&', start);
    std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == key) {
      return std::string(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    start = amp + 1;
  }
}

std::optional<uint32_t> parse_query_number(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

uint32_t thumbnail_long_edge(std::string_view query) {
  auto v = query_param(query, "max");
  auto n = v ? parse_query_number(*v) : std::nullopt;
  return n ? std::clamp(*n, kThumbMin, kThumbMax) : kThumbDefault;
}

uint32_t preview_long_edge(std::string_view query) {
  auto v = query_param(query, "max");
  auto n = v ? parse_query_number(*v) : std::nullopt;
  return n ? std::clamp(*n, kPreviewMin, kPreviewMax) : kPreviewDefault;
}

ImageResponse image_response_jpeg(std::string bytes) {
  ImageResponse r;
  r.status = 200;
  r.content_type = "image/jpeg";
  r.body = std::move(bytes);
  // The shell sends content_type as the "Content-Type" header, before these.
  r.headers = {{"Cache-Control", "private, max-age=3600"}};
  return r;
}

ImageResponse image_response_text(int status, std::string message) {
  return ImageResponse::text(status, std::move(message));
}

void handle_image_request(const std::shared_ptr<AppState>& state, const ImageRequest& request,
                          ImageResponder responder, ImageRenderQueues& queues) {
  std::string_view path = request.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) {
    responder(image_response_text(400, "invalid image route"));
    return;
  }
  const std::string route(path.substr(0, slash));
  std::string_view rest = path.substr(slash + 1);
  const std::string id(rest.substr(0, rest.find('/')));

  if (route == "collection-cover") {
    Library* library = library_of(*state);
    auto bytes = library ? read_collection_cover(*library, id) : std::nullopt;
    if (bytes) {
      responder(image_response_jpeg(to_body(*bytes)));
    } else {
      responder(image_response_text(404, "cover not found"));
    }
    return;
  }

  const uint64_t generation = state->library.folder_generation.load();
  std::optional<PhotoEntry> photo;
  {
    std::lock_guard lock(state->library.session_mutex);
    photo = find_session_photo(state->library.session, id);
  }
  if (!photo) {
    responder(image_response_text(404, "photo not found"));
    return;
  }

  if (route == "thumb") {
    ThumbnailKey key{photo->id, generation, photo->rev, thumbnail_long_edge(request.query)};
    {
      std::lock_guard lock(state->thumbnails.mutex);
      if (auto hit = state->thumbnails.cache.find(key)) {
        responder(image_response_jpeg(to_body(*hit)));
        return;
      }
    }
    queues.thumbnails.submit(
        [state, photo = std::move(*photo), key, responder = std::move(responder)] {
          run_thumbnail(state, photo, key, responder);
        });
    return;
  }
  if (route == "preview") {
    auto before_value = query_param(request.query, "before");
    const bool before = before_value && *before_value == "1";
    const uint32_t long_edge = preview_long_edge(request.query);
    PreviewViews::Ticket ticket =
        queues.views.begin(photo->id, query_param(request.query, "view").value_or(""));
    queues.previews.submit([state, photo = std::move(*photo), generation, long_edge, before,
                            ticket = std::move(ticket), views = &queues.views,
                            responder = std::move(responder)] {
      run_preview(state, photo, generation, long_edge, before, ticket, responder);
      views->end(ticket);
    });
    return;
  }
  responder(image_response_text(404, "unknown image endpoint"));
}

void LibraryImages::serve(std::shared_ptr<AppState> state, ImageRequest request,
                          ImageResponder responder) {
  handle_image_request(state, request, std::move(responder), queues_);
}

}  // namespace pelquora::app::library

#include "app/library/image_requests.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "app/library/collection_status.h"
#include "app/library/library_services.h"
#include "app/library/session.h"
#include "app/memory.h"
#include "trevanoke/base/background_thread.h"
#include "trevanoke/base/pool.h"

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
    case ImageError::Kind::kNoMemory:
      // The memory budget gave it no room: the reason says what it needs.
      status = 503;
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

// Nobody reads it: the client has gone.
ImageResponse abandoned_response() {
  ImageResponse r = image_response_text(410, std::string(kRequestAbandoned));
  r.headers = {{"Cache-Control", "no-store"}};
  return r;
}

ImageResponse too_many_response() {
  ImageResponse r = image_response_text(503, std::string(kTooManyImageRequests));
  r.headers = {{"Cache-Control", "no-store"}};
  return r;
}

// A thumbnail among others (`sharing`: the thumbnails being made at once, this one included;
// SIZE_MAX for one made ahead) renders on its share of the processors, one for those made ahead:
// a grid's renders, each on a few threads, take less processor time than each spread over every
// core (an edited raw's, two thirds), so the grid fills sooner. The picture is the same; a
// thumbnail asked alone renders on every core.
std::expected<JpegBytes, ImageError> thumbnail_image(AppState& state, const PhotoEntry& photo,
                                                     uint32_t long_edge, std::size_t sharing) {
  const auto render = [&] {
    return photo_engine(state.services).render_thumbnail_image(state, photo, long_edge);
  };
  if (sharing <= 1) return render();
  std::optional<std::expected<JpegBytes, ImageError>> jpeg;
  const std::size_t processors = trevanoke::base::hardware_thread_count();
  const std::size_t share = sharing > processors ? 1 : (processors + sharing - 1) / sharing;
  trevanoke::base::run_with_threads(share, [&] { jpeg = render(); });
  return std::move(*jpeg);
}

// The lock key of a photo's thumbnail render at a long edge.
std::string thumbnail_render_key(const PhotoEntry& photo, uint32_t long_edge) {
  return photo.path + "\n" + std::to_string(long_edge);
}

void run_thumbnail(const std::shared_ptr<AppState>& state, const PhotoEntry& photo,
                   const ThumbnailKey& key, const ImageRequest& request, PreviewRefusals& refusals,
                   const RenderQueue& queue, PathLocks& renders, const ImageResponder& respond) {
  // A grid scrolled on leaves most of its requests behind: they cost nothing more.
  if (request.abandoned()) {
    respond(abandoned_response());
    return;
  }
  // The page waits for this one: the camera-look fits and the jobs' photos give way to it.
  const trevanoke::base::InteractiveWork interactive;
  // A render that waits for memory gives up once the asker has gone.
  const ImageWorkCancel asker_gone(request.client_gone);
  auto permit = state->thumbnails.thumbnail_permits.acquire();
  if (request.abandoned()) {
    respond(abandoned_response());
    return;
  }
  if (state->library.folder_generation.load() != key.folder_generation) {
    respond(image_response_text(409, "folder superseded"));
    return;
  }
  const auto cached = [&] {
    std::lock_guard lock(state->thumbnails.mutex);
    if (auto hit = state->thumbnails.cache.find(key)) {
      respond(image_response_jpeg(to_body(*hit)));
      return true;
    }
    return false;
  };
  if (cached()) return;
  // One render of a photo's thumbnail of a size at a time: a request for one the thumbnails made
  // ahead are making waits for it (and finds it kept) instead of decoding the photo again.
  const std::shared_ptr<std::mutex> render_lock =
      renders.lock_for(thumbnail_render_key(photo, key.size));
  std::lock_guard rendering(*render_lock);
  if (cached()) return;
  auto jpeg = thumbnail_image(*state, photo, key.size, queue.running() + queue.waiting());
  if (!jpeg) {
    ImageResponse refusal = image_failure_response(jpeg.error());
    refusals.keep(photo.id, key.folder_generation, photo.rev, refusal);
    respond(std::move(refusal));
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
                 const PreviewViews::Ticket& ticket, const ImageRequest& request,
                 PreviewRefusals& refusals, const ImageResponder& respond) {
  if (ticket.superseded()) {
    respond(superseded_response());
    return;
  }
  if (request.abandoned()) {
    respond(abandoned_response());
    return;
  }
  const ImageWorkCancel asker_gone(request.client_gone);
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
    ImageResponse refusal = image_failure_response(jpeg.error());
    refusals.keep(photo.id, generation, photo.rev, refusal);
    respond(std::move(refusal));
    return;
  }
  respond(image_response_jpeg(to_body(*jpeg)));
}

}  // namespace

std::optional<ImageResponse> PreviewRefusals::find(std::string_view photo_id, uint64_t generation,
                                                   uint64_t rev) const {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return std::nullopt;
  auto it = by_photo_.find(std::string(photo_id));
  if (it == by_photo_.end() || it->second.rev != rev) return std::nullopt;
  return it->second.response;
}

void PreviewRefusals::keep(const std::string& photo_id, uint64_t generation, uint64_t rev,
                           const ImageResponse& refusal) {
  if (refusal.status != 415 && refusal.status != 422) return;
  std::lock_guard lock(mutex_);
  if (generation < generation_) return;
  if (generation > generation_) {
    by_photo_.clear();
    generation_ = generation;
  }
  by_photo_.insert_or_assign(photo_id, Refusal{rev, refusal});
}

void PreviewRefusals::forget(const std::string& photo_id) {
  std::lock_guard lock(mutex_);
  by_photo_.erase(photo_id);
}

bool PhotoFileStates::changed(const std::string& photo_id, uint64_t generation,
                              const std::filesystem::path& path, const OwnFileWrites& own_writes) {
  const std::optional<FileState> now = file_state(path);
  std::lock_guard lock(mutex_);
  if (generation != generation_) {
    if (generation < generation_) return false;
    by_photo_.clear();
    generation_ = generation;
  }
  auto [it, fresh] = by_photo_.try_emplace(photo_id, now);
  if (fresh || it->second == now) return false;
  if (it->second && now) {
    const auto own = own_writes.judge(path, *it->second, *now);
    if (own == OwnFileWrites::Verdict::kWriting) return false;
    if (own == OwnFileWrites::Verdict::kOwn) {
      it->second = now;
      return false;
    }
  }
  it->second = now;
  return true;
}

namespace {

// Drops every kept picture of a photo whose file changed: its thumbnails, its decodes and
// previews, and its refusals.
void forget_photo_pictures(AppState& state, const PhotoEntry& photo, ImageRenderQueues& queues) {
  {
    std::lock_guard lock(state.thumbnails.mutex);
    (void)state.thumbnails.cache.remove_photo(photo.id);
  }
  if (state.services.engine) state.services.engine->evict_decoded_photo(photo.path);
  queues.refusals.forget(photo.id);
  queues.thumbnail_refusals.forget(photo.id);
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

bool RenderQueue::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (running_ >= capacity_) {
      if (pending_.size() >= max_waiting_) return false;
      pending_.push_back(std::move(task));
      return true;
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
    if (--running_ == 0) {
      quiet_since_ = std::chrono::steady_clock::now();
      if (idle_ != nullptr) idle_->end();
    }
    return true;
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

std::chrono::steady_clock::duration RenderQueue::quiet_for() const {
  std::lock_guard lock(mutex_);
  if (running_ != 0 || !pending_.empty()) return {};
  return std::chrono::steady_clock::now() - quiet_since_;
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
  if (queues.files.changed(photo->id, generation, photo->path, state->engine.own_writes)) {
    forget_photo_pictures(*state, *photo, queues);
    // The page is told, under a new revision, to ask for the photo's other pictures anew.
    if (state->services.external_edit_watch)
      state->services.external_edit_watch->file_changed(generation, photo->id);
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
    if (auto refused = queues.thumbnail_refusals.find(photo->id, generation, photo->rev)) {
      responder(std::move(*refused));
      return;
    }
    auto shared = std::make_shared<ImageResponder>(std::move(responder));
    if (!queues.thumbnails.submit(
            [state, photo = std::move(*photo), key, request, refusals = &queues.thumbnail_refusals,
             queue = &queues.thumbnails, renders = &queues.thumbnail_renders, shared] {
              run_thumbnail(state, photo, key, request, *refusals, *queue, *renders, *shared);
            })) {
      (*shared)(too_many_response());
    }
    return;
  }
  if (route == "preview") {
    auto before_value = query_param(request.query, "before");
    const bool before = before_value && *before_value == "1";
    const uint32_t long_edge = preview_long_edge(request.query);
    if (auto refused = queues.refusals.find(photo->id, generation, photo->rev)) {
      responder(std::move(*refused));
      return;
    }
    PreviewViews::Ticket ticket =
        queues.views.begin(photo->id, query_param(request.query, "view").value_or(""));
    auto shared = std::make_shared<ImageResponder>(std::move(responder));
    if (!queues.previews.submit([state, photo = std::move(*photo), generation, long_edge, before,
                                 ticket, request, views = &queues.views,
                                 refusals = &queues.refusals, shared] {
          run_preview(state, photo, generation, long_edge, before, ticket, request, *refusals,
                      *shared);
          views->end(ticket);
        })) {
      queues.views.end(ticket);
      (*shared)(too_many_response());
    }
    return;
  }
  responder(image_response_text(404, "unknown image endpoint"));
}

void LibraryImages::serve(std::shared_ptr<AppState> state, ImageRequest request,
                          ImageResponder responder) {
  handle_image_request(state, request, std::move(responder), queues_);
}

void LibraryImages::folder_opened(std::shared_ptr<AppState> state, uint64_t generation) {
  // The files as they are when their pictures start to be made: one changed later is told by
  // its next request.
  std::vector<std::pair<std::string, std::string>> files;  // id, path
  {
    std::lock_guard lock(state->library.session_mutex);
    files.reserve(state->library.session.photos.size());
    for (const PhotoEntry& photo : state->library.session.photos)
      files.emplace_back(photo.id, photo.path);
  }
  for (const auto& [id, path] : files)
    (void)queues_.files.changed(id, generation, path, state->engine.own_writes);
  if (thumbnails_ahead_) queues_.ahead.start(state, generation);
}

// ---- Thumbnails made ahead ----

namespace {

// Below the page's own renders: the kernel runs the page's first when both want a core.
void lower_this_threads_priority() {
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
}

}  // namespace

ThumbnailsAhead::ThumbnailsAhead(const RenderQueue* requests, PathLocks* renders,
                                 std::size_t workers)
    : requests_(requests),
      renders_(renders),
      workers_(workers != 0 ? workers
                            : std::max<std::size_t>(1, std::thread::hardware_concurrency() / 2)) {}

ThumbnailsAhead::~ThumbnailsAhead() {
  stop();
}

namespace {

// Joins the workers; one of them may be the caller, when the application's state it let go of
// was the last hold on it: that one is left to end by itself.
void join_workers(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

}  // namespace

void ThumbnailsAhead::stop() {
  std::vector<std::thread> ending;
  {
    std::lock_guard lock(mutex_);
    cancel_.cancel();
    ending.swap(threads_);
  }
  join_workers(ending);
}

void ThumbnailsAhead::wait() {
  std::vector<std::thread> ending;
  {
    std::lock_guard lock(mutex_);
    ending.swap(threads_);
  }
  join_workers(ending);
}

void ThumbnailsAhead::start(const std::shared_ptr<AppState>& state, uint64_t generation) {
  std::lock_guard starting(start_mutex_);
  stop();
  std::vector<PhotoEntry> photos;
  {
    std::lock_guard lock(state->library.session_mutex);
    photos = state->library.session.photos;
  }
  if (state->library.folder_generation.load() != generation || photos.empty()) return;
  // The workers hold the state only for one photo at a time: the state owns this object.
  struct Work {
    std::weak_ptr<AppState> state;
    uint64_t generation = 0;
    std::vector<PhotoEntry> photos;
    std::atomic<std::size_t> next{0};
    trevanoke::base::CancelFlag cancel;
    std::shared_ptr<std::atomic<uint64_t>> made;
    const RenderQueue* requests = nullptr;
    PathLocks* renders = nullptr;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // Whether the page's requests have paused, the time since the work started counting as a
    // pause only once it is as long: the grid asks for its first screen right after the folder
    // opens, and those thumbnails are not to wait for this work's, made on one thread each at a
    // lower priority.
    bool page_paused() const {
      if (requests == nullptr) return true;
      const auto since_start = std::chrono::steady_clock::now() - started;
      return since_start >= kPageQuiet && requests->quiet_for() >= kPageQuiet;
    }
    bool stopped(const AppState& st) const {
      return cancel.is_cancelled() || st.library.folder_generation.load() != generation;
    }
  };
  std::lock_guard lock(mutex_);
  cancel_ = trevanoke::base::CancelFlag();
  made_ = std::make_shared<std::atomic<uint64_t>>(0);
  auto work = std::make_shared<Work>();
  work->state = state;
  work->generation = generation;
  work->photos = std::move(photos);
  work->cancel = cancel_;
  work->made = made_;
  work->requests = requests_;
  work->renders = renders_;
  auto loop = [work] {
    lower_this_threads_priority();
    // Its decodes wait behind the page's for the memory they take, until the work stops.
    const BackgroundImageWork background;
    const ImageWorkCancel stop(work->cancel);
    for (;;) {
      const std::shared_ptr<AppState> kept_state = work->state.lock();
      if (!kept_state) return;
      AppState& st = *kept_state;
      // The page's requests first: nothing starts until they have paused.
      while (!work->stopped(st) && !work->page_paused()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (work->stopped(st)) return;
      const std::size_t i = work->next.fetch_add(1);
      if (i >= work->photos.size()) return;
      const PhotoEntry& photo = work->photos[i];
      const ThumbnailKey key{photo.id, work->generation, photo.rev, kGridLongEdge};
      {
        std::lock_guard held(st.thumbnails.mutex);
        if (st.thumbnails.cache.find(key)) {
          work->made->fetch_add(1);
          continue;
        }
      }
      auto permit = st.thumbnails.thumbnail_permits.acquire();
      if (work->stopped(st)) return;
      std::shared_ptr<std::mutex> render_lock;
      std::unique_lock<std::mutex> rendering;
      if (work->renders != nullptr) {
        render_lock = work->renders->lock_for(thumbnail_render_key(photo, kGridLongEdge));
        rendering = std::unique_lock(*render_lock);
        std::lock_guard held(st.thumbnails.mutex);
        if (st.thumbnails.cache.find(key)) {
          work->made->fetch_add(1);
          continue;
        }
      }
      auto jpeg = thumbnail_image(st, photo, kGridLongEdge, SIZE_MAX);
      permit.release();
      // A photo that cannot be made is left to its own request, which reports why.
      if (!jpeg) continue;
      work->made->fetch_add(1);
      if (work->stopped(st)) return;
      std::lock_guard held(st.thumbnails.mutex);
      // The cache keeps what the page asked for first; the rest stay in the kept files.
      if (st.thumbnails.cache.size() < ThumbnailCache::kLimit) {
        st.thumbnails.cache.insert(key,
                                   std::make_shared<const std::vector<uint8_t>>(std::move(*jpeg)));
      }
    }
  };
  const std::size_t n = std::min(workers_, work->photos.size());
  for (std::size_t k = 0; k < n; ++k) {
    try {
      threads_.emplace_back(loop);
    } catch (const std::system_error&) {
      break;  // fewer workers; the page's requests make the rest
    }
  }
}

}  // namespace pelquora::app::library

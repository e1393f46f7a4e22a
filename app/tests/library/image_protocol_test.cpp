#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/library/collection_status.h"
#include "app/library/collections.h"
#include "app/library/image_requests.h"
#include "app/library/session.h"
#include "app/tests/library/library_fixture.h"

namespace pelquora::app::library {
namespace {

using testing::LibraryFixture;
namespace fs = std::filesystem;

TEST(QueryTest, ParamsAndNumbers) {
  EXPECT_EQ(query_param("max=5&rev=2", "rev"), std::optional<std::string>("2"));
  EXPECT_EQ(query_param("max=5&max=6", "max"), std::optional<std::string>("5"));
  EXPECT_EQ(query_param("MAX=5", "max"), std::nullopt);
  EXPECT_EQ(query_param("max&max=", "max"), std::optional<std::string>(""));
  EXPECT_EQ(query_param("a=b=c", "a"), std::optional<std::string>("b=c"));
  EXPECT_EQ(query_param("", "a"), std::nullopt);
  struct Case {
    const char* query;
    uint32_t thumb;
    uint32_t preview;
  } cases[] = {
      {"", 420, 1800},
      {"max=50", 128, 400},
      {"max=5000", 1200, 3200},
      {"max=abc", 420, 1800},
      {"max=-5", 420, 1800},
      {"max=", 420, 1800},
      {"max=4294967296", 420, 1800},
      {"max=4294967295", 1200, 3200},
      {"max=+500", 500, 500},
      {"max=5%30", 420, 1800},
      {"max= 500", 420, 1800},
      {"Max=500", 420, 1800},
      {"max=600&max=700", 600, 600},
      {"max=1.5", 420, 1800},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thumbnail_long_edge(c.query), c.thumb) << c.query;
    EXPECT_EQ(preview_long_edge(c.query), c.preview) << c.query;
  }
}

TEST(RenderQueueTest, WaitingTasksDoNotHoldAThread) {
  RenderQueue queue(2);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> ran{0};
  auto blocking = [&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    ++ran;
  };
  std::thread a([&] { queue.submit(blocking); });
  std::thread b([&] { queue.submit(blocking); });
  while (queue.running() < 2) std::this_thread::yield();
  // Further submissions return at once: they wait in the queue, not on this thread.
  for (int i = 0; i < 5; ++i) queue.submit([&] { ++ran; });
  EXPECT_EQ(queue.waiting(), 5u);
  EXPECT_EQ(ran, 0);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  EXPECT_EQ(ran, 7);
  EXPECT_EQ(queue.running(), 0u);
  EXPECT_EQ(queue.waiting(), 0u);
}

// Polls until `done` holds, for at most 20 s (a loaded machine may take a while).
template <class F>
bool eventually(F done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(IdleWorkTest, RunsOnceAfterABurstAndNeverWhileWorkRuns) {
  using std::chrono::milliseconds;
  std::atomic<int> ran{0};
  IdleWork idle(milliseconds(500), [&] { ++ran; });
  // Work that keeps running, with short work beginning and ending beside it: never idle.
  idle.begin();
  for (int i = 0; i < 1000; ++i) {
    idle.begin();
    idle.end();
  }
  std::this_thread::sleep_for(milliseconds(700));
  EXPECT_EQ(ran, 0);
  idle.end();
  // Short work one piece after another, each leaving nothing running (cached answers): one run
  // after the last, not one after each.
  for (int i = 0; i < 1000; ++i) {
    idle.begin();
    idle.end();
  }
  ASSERT_TRUE(eventually([&] { return idle.runs() == 1; }));
  std::this_thread::sleep_for(milliseconds(700));
  EXPECT_EQ(ran, 1);
  // The next burst earns the next run.
  idle.begin();
  idle.end();
  ASSERT_TRUE(eventually([&] { return idle.runs() == 2; }));
  EXPECT_EQ(ran, 2);
}

TEST(RenderQueueTest, AQueueThatRunsEmptyAfterEachTaskGivesMemoryBackOnce) {
  std::atomic<int> trims{0};
  IdleWork idle(std::chrono::milliseconds(500), [&] { ++trims; });
  RenderQueue queue(4, &idle);
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) queue.submit([&] { ++ran; });
  EXPECT_EQ(ran, 200);
  EXPECT_EQ(queue.running(), 0u);
  ASSERT_TRUE(eventually([&] { return idle.runs() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(trims, 1);
}

class ImageProtocolTest : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    PhotoEntry p;
    p.id = "0123456789abcdef0123";
    p.filename = "a.jpg";
    p.path = "/shoot/a.jpg";
    p.rev = 7;
    std::lock_guard lock(state->library.session_mutex);
    install_scanned_folder(state->library.session, "/shoot", {p}, std::nullopt);
    scripts->render_thumbnail_image = [this](
                                          AppState&, const PhotoEntry& ph,
                                          uint32_t edge) -> std::expected<JpegBytes, std::string> {
      ++renders;
      if (fail_render) return std::unexpected("render " + ph.path + ": broken");
      std::string s = "thumb:" + std::to_string(edge);
      return JpegBytes(s.begin(), s.end());
    };
    scripts->render_preview_image = [this](AppState&, uint64_t, const PhotoEntry&, uint32_t edge,
                                           bool before) -> std::expected<JpegBytes, std::string> {
      std::string s = "preview:" + std::to_string(edge) + (before ? ":before" : "");
      return JpegBytes(s.begin(), s.end());
    };
  }
  // A refusal kept at one render of `path`: a new revision of the photo, or the folder opened
  // again, asks the file again (one more render each), and is then kept in turn.
  void expect_asked_again(const std::string& path, int status, const int& made) {
    {
      std::lock_guard lock(state->library.session_mutex);
      ++state->library.session.photos[0].rev;
    }
    const int before = made;
    EXPECT_EQ(get(path).status, status);
    EXPECT_EQ(made, before + 1);
    state->library.folder_generation.fetch_add(1);
    EXPECT_EQ(get(path).status, status);
    EXPECT_EQ(made, before + 2);
    EXPECT_EQ(get(path).status, status);
    EXPECT_EQ(made, before + 2);
  }
  ImageResponse get(const std::string& path, const std::string& query = "") {
    ImageRequest r;
    r.method = "GET";
    r.path = path;
    r.query = query;
    std::promise<ImageResponse> done;
    auto f = done.get_future();
    int calls = 0;
    handle_image_request(
        state, r,
        [&](ImageResponse resp) {
          ++calls;
          done.set_value(std::move(resp));
        },
        queues);
    ImageResponse resp = f.get();
    EXPECT_EQ(calls, 1);
    return resp;
  }
  ImageRenderQueues queues;
  std::atomic<int> renders{0};
  bool fail_render = false;
  const std::string id = "0123456789abcdef0123";
};

TEST_F(ImageProtocolTest, RoutesAndErrors) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"", 400, "invalid image route"},
      {"/", 400, "invalid image route"},
      {"thumb", 400, "invalid image route"},
      {"thumb/", 404, "photo not found"},
      {"preview/", 404, "photo not found"},
      {"collection-cover/", 404, "cover not found"},
      {"collection-cover/../../etc", 404, "cover not found"},
      {"bogus/unknown", 404, "photo not found"},
      {"bogus/" + id, 404, "unknown image endpoint"},
      {"//thumb/" + id + "/extra", 200, "thumb:420"},
      {"preview/" + id, 200, "preview:1800"},
  };
  for (const Case& c : cases) {
    ImageResponse r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.content_type, c.status == 200 ? "image/jpeg" : "text/plain; charset=utf-8");
  }
  ImageResponse ok = get("thumb/" + id);
  ASSERT_EQ(ok.headers.size(), 1u);
  EXPECT_EQ(ok.headers[0],
            (std::pair<std::string, std::string>{"Cache-Control", "private, max-age=3600"}));
  EXPECT_EQ(get("preview/" + id, "before=1&max=50").body, "preview:400:before");
  for (const char* q : {"before=true", "before=01", "before="}) {
    EXPECT_EQ(get("preview/" + id, q).body, "preview:1800") << q;
  }
}

TEST_F(ImageProtocolTest, ThumbnailsAreCachedPerGenerationAndRevision) {
  EXPECT_EQ(get("thumb/" + id, "max=50&rev=1").body, "thumb:128");
  EXPECT_EQ(get("thumb/" + id, "max=50&rev=2").body, "thumb:128");
  EXPECT_EQ(renders, 1);  // rev in the URL does not matter
  EXPECT_EQ(get("thumb/" + id, "max=5000").body, "thumb:1200");
  EXPECT_EQ(renders, 2);
  state->library.folder_generation.fetch_add(1);  // the folder was opened again
  EXPECT_EQ(get("thumb/" + id, "max=50").body, "thumb:128");
  EXPECT_EQ(renders, 3);
  {
    std::lock_guard lock(state->library.session_mutex);
    state->library.session.photos[0].rev = 8;
  }
  EXPECT_EQ(get("thumb/" + id, "max=50").body, "thumb:128");
  EXPECT_EQ(renders, 4);
}

TEST_F(ImageProtocolTest, ARenderThatOutlivesAFolderSwitchIsAnsweredButNotKept) {
  auto render = scripts->render_thumbnail_image;
  scripts->render_thumbnail_image = [&](AppState& st, const PhotoEntry& ph, uint32_t edge) {
    st.library.folder_generation.fetch_add(1);
    return render(st, ph, edge);
  };
  EXPECT_EQ(get("thumb/" + id).status, 200);
  std::lock_guard lock(state->thumbnails.mutex);
  EXPECT_EQ(state->thumbnails.cache.size(), 0u);
}

TEST_F(ImageProtocolTest, RenderFailuresAreAnsweredAndNotCached) {
  fail_render = true;
  ImageResponse r = get("thumb/" + id);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "render /shoot/a.jpg: broken");
  fail_render = false;
  EXPECT_EQ(get("thumb/" + id).status, 200);
  EXPECT_EQ(renders, 2);
}

// A file the engine cannot picture is the file's fault, not the server's: the answer says
// which, with the reason as its text, and is never cached.
TEST_F(ImageProtocolTest, FilesThatCannotBePicturedAnswerWhyAndNot500) {
  using Kind = ImageError::Kind;
  const struct {
    Kind kind;
    int status;
  } cases[] = {
      {Kind::kUnsupportedFile, 415},
      {Kind::kDamagedFile, 422},
      {Kind::kMissingFile, 404},
      {Kind::kApplication, 500},
  };
  for (const auto& c : cases) {
    const std::string reason =
        "open /shoot/a.jpg: Unsupported RAW variant: " + std::to_string(static_cast<int>(c.kind));
    auto refuse = [&](auto&&...) -> std::expected<JpegBytes, ImageError> {
      return std::unexpected(ImageError(c.kind, reason));
    };
    scripts->render_thumbnail_image = refuse;
    scripts->render_preview_image = refuse;
    {
      // Each case at a revision of its own: the preview refusal of one is kept for it.
      std::lock_guard lock(state->library.session_mutex);
      ++state->library.session.photos[0].rev;
    }
    for (const char* route : {"thumb/", "preview/"}) {
      ImageResponse r = get(route + id);
      EXPECT_EQ(r.status, c.status) << route;
      EXPECT_EQ(r.body, reason);
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
      EXPECT_EQ(r.headers,
                (std::vector<std::pair<std::string, std::string>>{{"Cache-Control", "no-store"}}));
    }
  }
}

// The refusals of a picture: those for the file itself (kept, answered again at once) and those
// that may pass (asked again every time).
struct RefusalCase {
  ImageError::Kind kind;
  int status;
  bool kept;
};
constexpr RefusalCase kRefusalCases[] = {
    {ImageError::Kind::kUnsupportedFile, 415, true},
    {ImageError::Kind::kDamagedFile, 422, true},
    {ImageError::Kind::kMissingFile, 404, false},
    {ImageError::Kind::kApplication, 500, false},
};

// A photo whose file cannot be pictured is refused again at once, at the same revision of the
// same folder: the page asks why right after its picture failed, and that request neither
// renders again nor supersedes the render of the view it names (the view's next photo rendered
// ahead, say), whose refusal would otherwise be answered "Render superseded". A refusal that
// may pass (a file gone, the application's own failure) is asked again every time.
TEST_F(ImageProtocolTest, APreviewRefusedForTheFileIsAnsweredAgainAtOnce) {
  for (const RefusalCase& c : kRefusalCases) {
    const std::string reason = "open /shoot/a.jpg: " + std::to_string(c.status);
    int preview_renders = 0;
    scripts->render_preview_image = [&](auto&&...) -> std::expected<JpegBytes, ImageError> {
      ++preview_renders;
      return std::unexpected(ImageError(c.kind, reason));
    };
    {
      std::lock_guard lock(state->library.session_mutex);
      ++state->library.session.photos[0].rev;
    }
    const std::string path = "preview/" + id;
    EXPECT_EQ(get(path, "max=1800&view=loupe").status, c.status);
    EXPECT_EQ(preview_renders, 1);

    PreviewViews::Ticket running = queues.views.begin(id, "loupe");
    ImageResponse again = get(path, "before=1&max=900&view=loupe");
    EXPECT_EQ(again.status, c.status);
    EXPECT_EQ(again.body, reason);
    EXPECT_EQ(again.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Cache-Control", "no-store"}}));
    EXPECT_EQ(running.superseded(), !c.kept) << c.status;
    EXPECT_EQ(preview_renders, c.kept ? 1 : 2) << c.status;
    queues.views.end(running);
    if (!c.kept) continue;

    expect_asked_again(path, c.status, preview_renders);
  }
  EXPECT_EQ(queues.views.size(), 0u);
}

// The grid's thumbnails alike: the page asks why right after a card's picture failed, and the
// answer must not wait behind the other cards' thumbnails. Each route keeps its own refusals: a
// thumbnail may come from an embedded preview where the preview's render fails.
TEST_F(ImageProtocolTest, AThumbnailRefusedForTheFileIsAnsweredAgainAtOnce) {
  for (const RefusalCase& c : kRefusalCases) {
    const std::string reason = "open /shoot/a.jpg: " + std::to_string(c.status);
    int thumbnail_renders = 0;
    int preview_renders = 0;
    scripts->render_thumbnail_image = [&](auto&&...) -> std::expected<JpegBytes, ImageError> {
      ++thumbnail_renders;
      return std::unexpected(ImageError(c.kind, reason));
    };
    scripts->render_preview_image = [&](auto&&...) -> std::expected<JpegBytes, ImageError> {
      ++preview_renders;
      return JpegBytes{1};
    };
    {
      std::lock_guard lock(state->library.session_mutex);
      ++state->library.session.photos[0].rev;
    }
    const std::string path = "thumb/" + id;
    EXPECT_EQ(get(path, "max=440").status, c.status);
    ImageResponse again = get(path, "max=440");
    EXPECT_EQ(again.status, c.status);
    EXPECT_EQ(again.body, reason);
    EXPECT_EQ(thumbnail_renders, c.kept ? 1 : 2) << c.status;
    // The photo's preview is the render's own question.
    EXPECT_EQ(get("preview/" + id).status, 200);
    EXPECT_EQ(preview_renders, 1);
    if (!c.kept) continue;

    expect_asked_again(path, c.status, thumbnail_renders);
  }
}

TEST_F(ImageProtocolTest, FolderSwitchWhileWaitingAnswers409) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int started = 0;
  scripts->render_preview_image = [&](AppState&, uint64_t, const PhotoEntry&, uint32_t,
                                      bool) -> std::expected<JpegBytes, std::string> {
    std::unique_lock lock(m);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return JpegBytes{1};
  };
  std::vector<std::future<ImageResponse>> running;
  for (int i = 0; i < 2; ++i) {
    running.push_back(std::async(std::launch::async, [&] { return get("preview/" + id); }));
  }
  // Both admitted requests must be inside the render (past their own
  // generation check) before the folder changes.
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started == 2; });
  }
  EXPECT_EQ(queues.previews.running(), 2u);
  // A third request queues; the folder then changes before it gets its turn.
  ImageRequest r;
  r.path = "preview/" + id;
  std::promise<ImageResponse> third;
  handle_image_request(
      state, r, [&](ImageResponse resp) { third.set_value(std::move(resp)); }, queues);
  EXPECT_EQ(queues.previews.waiting(), 1u);
  state->library.folder_generation.fetch_add(1);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  for (auto& f : running) EXPECT_EQ(f.get().status, 200);
  ImageResponse late = third.get_future().get();
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, "folder superseded");
  EXPECT_EQ(state->thumbnails.preview_permits.in_use(), 0u);
}

// Two requests of one view: the newer sets the older's cancel flag while it renders, the older
// is answered "Render superseded" (never its picture, even though its render finished), and
// the newer is served. Requests naming another view, or none, are left alone.
TEST_F(ImageProtocolTest, NewerRequestOfAViewSupersedesTheRunningOne) {
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  scripts->render_preview_watching =
      [&](const PhotoEntry&, uint32_t edge, bool,
          const trevanoke::base::CancelFlag* cancel) -> std::expected<JpegBytes, ImageError> {
    std::unique_lock lock(m);
    const int mine = ++started;
    cv.notify_all();
    if (mine == 1) {
      // The first render runs until a newer request cancels it (or the test lets it go).
      cv.wait(lock, [&] { return release || (cancel && cancel->is_cancelled()); });
    }
    std::string s = "preview:" + std::to_string(edge);
    return JpegBytes(s.begin(), s.end());
  };
  auto request = [&](std::string query) {
    return std::async(std::launch::async, [this, query] { return get("preview/" + id, query); });
  };
  auto first = request("rev=1&max=900&view=edit");
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started == 1; });
  }
  auto second = request("rev=2&max=1800&view=edit");
  ImageResponse old = first.get();
  EXPECT_EQ(old.status, 409);
  EXPECT_EQ(old.body, "Render superseded");
  EXPECT_EQ(old.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Cache-Control", "no-store"}}));
  ImageResponse fresh = second.get();
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, "preview:1800");
  EXPECT_EQ(queues.views.size(), 0u);

  // Another view of the photo, and a request naming none, do not supersede a running render.
  started = 0;
  auto running = request("max=900&view=edit");
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started == 1; });
  }
  auto other = request("max=800&view=library");
  auto plain = request("max=700");
  EXPECT_EQ(other.get().status, 200);
  EXPECT_EQ(plain.get().status, 200);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(running.get().status, 200);
  EXPECT_EQ(state->thumbnails.preview_permits.in_use(), 0u);
}

// A request superseded while it waits for a render slot is answered without rendering.
TEST_F(ImageProtocolTest, SupersededWhileWaitingIsNeverRendered) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int started = 0;
  std::vector<uint32_t> rendered;
  scripts->render_preview_watching =
      [&](const PhotoEntry&, uint32_t edge, bool,
          const trevanoke::base::CancelFlag*) -> std::expected<JpegBytes, ImageError> {
    std::unique_lock lock(m);
    ++started;
    rendered.push_back(edge);
    cv.notify_all();
    if (edge == 400) cv.wait(lock, [&] { return release; });
    return JpegBytes{1};
  };
  // Two renders of other views take both slots.
  std::vector<std::future<ImageResponse>> busy;
  for (const char* view : {"a", "b"}) {
    busy.push_back(std::async(std::launch::async, [this, view] {
      return get("preview/" + id, std::string("max=400&view=") + view);
    }));
  }
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started == 2; });
  }
  std::promise<ImageResponse> waiting, newest;
  ImageRequest r;
  r.path = "preview/" + id;
  r.query = "max=900&view=edit";
  handle_image_request(
      state, r, [&](ImageResponse resp) { waiting.set_value(std::move(resp)); }, queues);
  r.query = "max=1800&view=edit";
  handle_image_request(
      state, r, [&](ImageResponse resp) { newest.set_value(std::move(resp)); }, queues);
  EXPECT_EQ(queues.previews.waiting(), 2u);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(waiting.get_future().get().status, 409);
  EXPECT_EQ(newest.get_future().get().status, 200);
  for (auto& f : busy) EXPECT_EQ(f.get().status, 200);
  std::lock_guard lock(m);
  EXPECT_EQ(std::count(rendered.begin(), rendered.end(), 900u), 0);
  EXPECT_EQ(std::count(rendered.begin(), rendered.end(), 1800u), 1);
}

// A request whose client left is never rendered: neither one that left before it was handled,
// nor ones that left while they waited for a render slot; each is answered (to nobody) at once.
TEST_F(ImageProtocolTest, RequestsWhoseClientLeftAreNeverRendered) {
  auto left = std::make_shared<std::atomic<bool>>(true);
  ImageRequest gone;
  gone.path = "thumb/" + id;
  gone.client_gone = left;
  std::promise<ImageResponse> answer;
  handle_image_request(
      state, gone, [&](ImageResponse r) { answer.set_value(std::move(r)); }, queues);
  EXPECT_EQ(answer.get_future().get().status, 410);
  gone.path = "preview/" + id;
  std::promise<ImageResponse> preview_answer;
  handle_image_request(
      state, gone, [&](ImageResponse r) { preview_answer.set_value(std::move(r)); }, queues);
  EXPECT_EQ(preview_answer.get_future().get().status, 410);
  EXPECT_EQ(renders, 0);
  renders = 0;

  // Every render slot taken by a render that waits; three more requests queue and their
  // clients leave.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  scripts->render_thumbnail_image = [&](AppState&, const PhotoEntry&,
                                        uint32_t edge) -> std::expected<JpegBytes, std::string> {
    ++renders;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return JpegBytes{static_cast<uint8_t>(edge)};
  };
  const uint64_t slots = thumbnail_render_limit();
  std::vector<std::future<ImageResponse>> busy;
  for (uint64_t i = 0; i < slots; ++i) {
    busy.push_back(std::async(std::launch::async, [&, i] {
      return get("thumb/" + id, "max=" + std::to_string(200 + i));
    }));
  }
  // Not an assertion: the renders below must be let go whatever happens.
  EXPECT_TRUE(eventually([&] { return renders >= static_cast<int>(slots); }));
  auto leaving = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::promise<ImageResponse>> queued(3);
  for (std::size_t i = 0; i < queued.size(); ++i) {
    ImageRequest r;
    r.path = "thumb/" + id;
    r.query = "max=" + std::to_string(1000 + i);
    r.client_gone = leaving;
    handle_image_request(
        state, r, [&, i](ImageResponse resp) { queued[i].set_value(std::move(resp)); }, queues);
  }
  EXPECT_EQ(queues.thumbnails.waiting(), 3u);
  leaving->store(true);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  for (auto& f : busy) EXPECT_EQ(f.get().status, 200);
  for (auto& q : queued) EXPECT_EQ(q.get_future().get().status, 410);
  EXPECT_EQ(renders, static_cast<int>(slots)) << "the abandoned requests were not rendered";
  EXPECT_EQ(state->thumbnails.thumbnail_permits.in_use(), 0u);
}

TEST(RenderQueueTest, RefusesTasksBeyondItsWaitingBound) {
  RenderQueue queue(1, nullptr, 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread running([&] { EXPECT_TRUE(queue.submit([released] { released.wait(); })); });
  while (queue.running() < 1) std::this_thread::yield();
  std::atomic<int> ran{0};
  EXPECT_TRUE(queue.submit([&] { ++ran; }));
  EXPECT_TRUE(queue.submit([&] { ++ran; }));
  EXPECT_FALSE(queue.submit([&] { ++ran; })) << "a third waiting task is refused";
  release.set_value();
  running.join();
  EXPECT_EQ(ran, 2);
  EXPECT_TRUE(queue.submit([&] { ++ran; })) << "room again once the queue has drained";
  EXPECT_EQ(ran, 3);
}

class ThumbnailsAheadTest : public ImageProtocolTest {
 protected:
  void SetUp() override {
    ImageProtocolTest::SetUp();
    std::vector<PhotoEntry> photos;
    for (int i = 0; i < kPhotos; ++i) {
      PhotoEntry p;
      p.id = "photo" + std::to_string(i);
      p.filename = p.id + ".jpg";
      p.path = "/shoot/" + p.filename;
      p.rev = 1;
      photos.push_back(p);
    }
    std::lock_guard lock(state->library.session_mutex);
    install_scanned_folder(state->library.session, "/shoot", photos, std::nullopt);
  }
  bool cached(int i, uint64_t generation) {
    std::lock_guard lock(state->thumbnails.mutex);
    return state->thumbnails.cache.find(ThumbnailKey{"photo" + std::to_string(i), generation, 1,
                                                     ThumbnailsAhead::kGridLongEdge}) != nullptr;
  }
  static constexpr int kPhotos = 40;
};

// Once a folder opens, every photo's thumbnail is made at the grid's size and kept, and the
// page's requests for them are answered from the cache without a render; opened again, the
// photos already kept are not made again.
TEST_F(ThumbnailsAheadTest, MakesEveryThumbnailOfTheShootAhead) {
  const uint64_t generation = state->library.folder_generation.load();
  ThumbnailsAhead ahead(nullptr, nullptr, 4);
  ahead.start(state, generation);
  ahead.wait();
  EXPECT_EQ(renders, kPhotos);
  EXPECT_EQ(ahead.made(), static_cast<uint64_t>(kPhotos));
  for (int i = 0; i < kPhotos; ++i) EXPECT_TRUE(cached(i, generation)) << i;
  EXPECT_EQ(get("thumb/photo7", "max=440").body, "thumb:440");
  EXPECT_EQ(renders, kPhotos) << "the page's request found it made";
  ahead.start(state, generation);
  ahead.wait();
  EXPECT_EQ(renders, kPhotos);
  EXPECT_EQ(ahead.made(), static_cast<uint64_t>(kPhotos));
}

// A folder switch stops the work: nothing is made after it, and what a render that outlived
// it gave is not kept.
TEST_F(ThumbnailsAheadTest, StopsWhenTheFolderChanges) {
  const uint64_t generation = state->library.folder_generation.load();
  auto render = scripts->render_thumbnail_image;
  scripts->render_thumbnail_image = [&](AppState& st, const PhotoEntry& ph, uint32_t edge) {
    if (ph.id == "photo5") st.library.folder_generation.fetch_add(1);
    return render(st, ph, edge);
  };
  ThumbnailsAhead ahead(nullptr, nullptr, 1);
  ahead.start(state, generation);
  ahead.wait();
  EXPECT_EQ(renders, 6) << "photos 0 to 5, then it stopped";
  EXPECT_TRUE(cached(4, generation));
  EXPECT_FALSE(cached(5, generation));
  // Started for a generation already gone, it makes nothing.
  ahead.start(state, generation);
  ahead.wait();
  EXPECT_EQ(renders, 6);
}

// The page's requests go first: while one waits for a render slot, the work starts no render.
TEST_F(ThumbnailsAheadTest, GivesWayToWaitingRequests) {
  RenderQueue requests(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread busy([&] { requests.submit([released] { released.wait(); }); });
  while (requests.running() < 1) std::this_thread::yield();
  std::atomic<bool> waited{false};
  requests.submit([&] { waited = true; });
  ThumbnailsAhead ahead(&requests, nullptr, 2);
  ahead.start(state, state->library.folder_generation.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(renders, 0);
  release.set_value();
  busy.join();
  EXPECT_TRUE(waited);
  ahead.wait();
  EXPECT_EQ(renders, kPhotos);
}

// Nor right after the folder opens, before the page has asked for anything: the grid's first
// screen, asked for at once, is rendered by the page's own requests instead of waiting for the
// work's.
TEST_F(ThumbnailsAheadTest, GivesWayToTheFirstRequestsAfterTheOpening) {
  RenderQueue requests(4);
  ThumbnailsAhead ahead(&requests, nullptr, 2);
  const auto started = std::chrono::steady_clock::now();
  ahead.start(state, state->library.folder_generation.load());
  std::this_thread::sleep_for(ThumbnailsAhead::kPageQuiet / 4);
  // A loaded machine may wake this thread after the quiet time: what was seen then is judged
  // only when it was seen within it.
  const int seen = renders;
  if (std::chrono::steady_clock::now() - started < ThumbnailsAhead::kPageQuiet) {
    EXPECT_EQ(seen, 0);
  }
  ahead.wait();
  EXPECT_EQ(renders, kPhotos);
}

// Nor while one of the page's requests is being rendered: the work's renders would take the
// processors and engine renders the grid's thumbnails wait for.
TEST_F(ThumbnailsAheadTest, GivesWayToRunningRequests) {
  RenderQueue requests(4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread busy([&] { requests.submit([released] { released.wait(); }); });
  while (requests.running() < 1) std::this_thread::yield();
  ThumbnailsAhead ahead(&requests, nullptr, 2);
  ahead.start(state, state->library.folder_generation.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(renders, 0);
  release.set_value();
  busy.join();
  ahead.wait();
  EXPECT_EQ(renders, kPhotos);
}

TEST_F(ImageProtocolTest, CollectionCoverRoute) {
  auto c = create_collection_row(
      *lib, CreateCollectionInput{.name = "C", .folder_path = make_folder("c")});
  ASSERT_TRUE(c);
  EXPECT_EQ(get("collection-cover/" + c->id).status, 404);
  ASSERT_TRUE(save_collection_cover(*lib, c->id, "a.jpg", {0xff, 0xd8}));
  ImageResponse r = get("collection-cover/" + c->id, "rev=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string("\xff\xd8"));
}

TEST(PlaceholderTest, IsAJpegOfTheAskedSize) {
  JpegBytes b = placeholder_jpeg(300);
  ASSERT_GT(b.size(), 100u);
  EXPECT_EQ(b[0], 0xff);
  EXPECT_EQ(b[1], 0xd8);
  // The frame header gives 200 rows of 300 columns.
  for (std::size_t i = 0; i + 8 < b.size(); ++i) {
    if (b[i] == 0xff && b[i + 1] == 0xc0) {
      EXPECT_EQ((b[i + 5] << 8) | b[i + 6], 200);
      EXPECT_EQ((b[i + 7] << 8) | b[i + 8], 300);
      return;
    }
  }
  ADD_FAILURE() << "no frame header";
}

}  // namespace
}  // namespace pelquora::app::library

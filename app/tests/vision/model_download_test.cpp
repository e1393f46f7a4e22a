// The downloads of the local vision model against an HTTPS file server of our own on 127.0.0.1
// (cpp-httplib with a self-signed certificate the test makes and trusts): resume after a cut
// connection, 416, servers that ignore or mangle ranges, the digest check, cancel, progress.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "app/tests/vision/vision_fixtures.h"
#include "app/vision/model_download.h"
#include "trevanoke/base/digest.h"
#include "trevanoke/net/tests/loopback_server.h"

namespace pelquora::app::vision {
namespace {

using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

std::string digest_of(std::string_view bytes) {
  return trevanoke::base::to_hex(trevanoke::base::sha256(bytes));
}

// The events the download sends, in order; it can raise a cancel flag at the first one whose
// stage starts with a text.
class RecordingEvents final : public EventSink {
 public:
  void emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(mutex_);
    names.emplace_back(name);
    auto doc = json::parse(payload);
    VlmDownloadProgress p;
    if (doc) {
      p.stage = doc->find("stage")->as_string();
      p.downloaded_bytes = doc->find("downloadedBytes")->as_unsigned();
      p.total_bytes = doc->find("totalBytes")->as_unsigned();
      p.percent = static_cast<float>(doc->find("percent")->as_double());
    }
    events.push_back(p);
    if (on_event) on_event();
    if (cancel_on_stage && p.stage.starts_with(*cancel_on_stage) &&
        p.downloaded_bytes > cancel_after)
      cancel_target->cancel();
  }
  std::mutex mutex_;
  std::vector<std::string> names;
  std::vector<VlmDownloadProgress> events;
  std::optional<std::string> cancel_on_stage;
  uint64_t cancel_after = 0;
  const CancelFlag* cancel_target = nullptr;
  // Run at each event, on the downloading thread.
  std::function<void()> on_event;
};

// How the file server answers.
enum class Serve {
  kNormal,
  kIgnoreRange,
  kWrongRange,
  kStartElsewhere,
  kWrongTotal,
  kNoContentRange,
  kAlways416,
  kCutOnce,
  kStatus404,
  kSlow
};

class FileServer {
 public:
  explicit FileServer(std::string content) : content_(std::move(content)) {
    server_.server().Get(R"(/files/(.*))", [this](const httplib::Request& req,
                                                  httplib::Response& res) { answer(req, res); });
    server_.start();
  }
  std::string url(std::string_view name) const {
    return server_.origin() + "/files/" + std::string(name);
  }
  fs::path ca_bundle() const { return server_.ca_bundle(); }
  void set_mode(Serve mode) { mode_ = mode; }
  std::vector<std::string> ranges() {
    std::lock_guard lock(mutex_);
    return ranges_;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      ranges_.push_back(req.has_header("Range") ? req.get_header_value("Range") : "none");
    }
    switch (mode_.load()) {
      case Serve::kNormal:
        res.set_content(content_, "application/octet-stream");
        return;
      case Serve::kIgnoreRange:
        // As a server that knows nothing of ranges: the whole file with 200.
        whole(res, 200, "", 0);
        return;
      case Serve::kWrongRange:
        if (req.has_header("Range")) {
          whole(res, 206,
                "bytes 999-" + std::to_string(content_.size() - 1) + "/" +
                    std::to_string(content_.size()),
                999);
        } else {
          whole(res, 200, "", 0);
        }
        return;
      case Serve::kStartElsewhere:
      case Serve::kWrongTotal:
      case Serve::kNoContentRange:
        if (req.has_header("Range")) {
          // The bytes asked for, or from byte 5, under a head that does not describe them.
          const std::string asked = req.get_header_value("Range");
          const std::size_t start =
              mode_ == Serve::kStartElsewhere ? 5 : std::stoul(asked.substr(asked.find('=') + 1));
          const std::string last = std::to_string(content_.size() - 1);
          const std::string range = mode_ == Serve::kNoContentRange ? ""
                                    : mode_ == Serve::kWrongTotal
                                        ? "bytes " + std::to_string(start) + "-" + last + "/" +
                                              std::to_string(content_.size() + 5000)
                                        : "bytes 5-" + last + "/" + std::to_string(content_.size());
          whole(res, 206, range, start);
        } else {
          whole(res, 200, "", 0);
        }
        return;
      case Serve::kAlways416:
        res.status = 416;
        return;
      case Serve::kStatus404:
        res.status = 404;
        res.set_content("not here", "text/plain");
        return;
      case Serve::kCutOnce:
      case Serve::kSlow: {
        // The first answer stops after 3,000 bytes by closing the connection.
        const bool cut = mode_ == Serve::kCutOnce;
        if (cut) mode_ = Serve::kNormal;
        res.status = 200;
        res.set_content_provider(
            content_.size(), "application/octet-stream",
            [this, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
              if (cut && offset >= 3000) return false;
              const std::size_t n =
                  std::min<std::size_t>({length, 1000, cut ? 3000 - offset : 1000});
              if (!cut) std::this_thread::sleep_for(std::chrono::milliseconds(20));
              return sink.write(content_.data() + offset, n);
            });
        return;
      }
    }
  }

  // Sends the bytes from `from` on, chunked, so the server's own range handling stays out.
  void whole(httplib::Response& res, int status, const std::string& content_range,
             std::size_t from) {
    res.status = status;
    if (!content_range.empty()) res.set_header("Content-Range", content_range);
    res.set_chunked_content_provider(
        "application/octet-stream", [this, from](std::size_t offset, httplib::DataSink& sink) {
          if (from + offset >= content_.size()) {
            sink.done();
            return true;
          }
          const std::size_t n = std::min<std::size_t>(4096, content_.size() - from - offset);
          return sink.write(content_.data() + from + offset, n);
        });
  }

  std::string content_;
  trevanoke::net::testing::LoopbackServer server_;
  std::atomic<Serve> mode_{Serve::kNormal};
  std::mutex mutex_;
  std::vector<std::string> ranges_;
};

std::string make_content(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

class ModelDownloadTest : public ::testing::Test {
 protected:
  ModelDownloadTest() : content_(make_content(20000)), server_(content_) {
    state_ = new_local_vlm_state(dir_.path());
    state_->ca_bundle = server_.ca_bundle();
    fs::create_directories(state_->folder);
  }
  DownloadRequest request(std::string_view name = "model.gguf") const {
    return DownloadRequest{server_.url(name),
                           state_->folder / name,
                           digest_of(content_),
                           content_.size(),
                           "Downloading model…",
                           500,
                           30000};
  }
  fs::path partial(std::string_view name = "model.gguf") const {
    return state_->folder / (std::string(name) + ".part");
  }
  std::expected<void, std::string> finish(const DownloadRequest& r) {
    return finish_model_download(*state_, r, &events_);
  }
  void expect_complete(std::string_view name = "model.gguf") {
    EXPECT_EQ(read_file(state_->folder / name), content_);
    EXPECT_FALSE(fs::exists(partial(name)));
  }

  pelquora::app::testing::TempDir dir_;
  std::string content_;
  FileServer server_;
  std::shared_ptr<LocalVlmState> state_;
  RecordingEvents events_;
};

TEST_F(ModelDownloadTest, AFreshDownloadIsVerifiedAndMovedIntoPlaceWithOrderedProgress) {
  ASSERT_TRUE(finish(request())) << "";
  expect_complete();
  EXPECT_EQ(server_.ranges(), (std::vector<std::string>{"none"}));
  ASSERT_GE(events_.events.size(), 2u);
  for (const std::string& name : events_.names) EXPECT_EQ(name, "vlm-download-progress");
  uint64_t last = 0;
  for (const VlmDownloadProgress& p : events_.events) {
    EXPECT_GE(p.downloaded_bytes, last);
    last = p.downloaded_bytes;
    EXPECT_EQ(p.total_bytes, 30000u);
    EXPECT_LE(p.percent, 99.9f);
  }
  EXPECT_EQ(events_.events.back().stage, "Verifying integrity of model.gguf…");
  EXPECT_EQ(events_.events.back().downloaded_bytes, 20500u);
  EXPECT_EQ(events_.events.front().stage, "Downloading model…");
}

TEST_F(ModelDownloadTest, ACutConnectionKeepsItsBytesAndTheNextRunResumes) {
  server_.set_mode(Serve::kCutOnce);
  auto first = finish(request());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().rfind("Download stream interrupted: ", 0), 0u) << first.error();
  EXPECT_EQ(read_file(partial()), content_.substr(0, 3000));
  ASSERT_TRUE(finish(request()));
  expect_complete();
  EXPECT_EQ(server_.ranges(), (std::vector<std::string>{"none", "bytes=3000-"}));
}

// An answer to a resume that does not continue the partial file at the offset asked, for the
// configured size, gets no byte of its body appended: a 200 (the whole file) is written from
// byte 0 in the same answer, a 206 that starts elsewhere, claims another total or names no
// range is refused at its head and the download starts again from zero.
TEST_F(ModelDownloadTest, ResumeAnswersThatDoNotContinueTheFileStartOver) {
  struct Case {
    Serve mode;
    std::vector<std::string> ranges;
  };
  const Case cases[] = {
      {Serve::kIgnoreRange, {"bytes=1000-"}},
      {Serve::kWrongRange, {"bytes=1000-", "none"}},
      {Serve::kStartElsewhere, {"bytes=1000-", "none"}},
      {Serve::kWrongTotal, {"bytes=1000-", "none"}},
      {Serve::kNoContentRange, {"bytes=1000-", "none"}},
  };
  // Whenever the download reports progress, the partial file holds a start of the real file
  // and never more than its configured size: the kept bytes (which differ from the real file
  // at the start) must not have had a wrong answer appended to them.
  std::vector<std::string> seen;
  events_.on_event = [&] {
    std::error_code ec;
    if (!fs::exists(partial(), ec)) return;
    const std::string now = read_file(partial());
    if (now.size() > content_.size() || content_.compare(0, now.size(), now) != 0)
      seen.push_back(std::to_string(now.size()) + " bytes that are not the file's start");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    write_file(partial(), content_.substr(0, 1000).replace(0, 10, "0123456789"));
    server_.set_mode(c.mode);
    seen.clear();
    const std::size_t before = server_.ranges().size();
    auto done = finish(request());
    ASSERT_TRUE(done) << done.error();
    expect_complete();
    EXPECT_EQ(seen, std::vector<std::string>{});
    const std::vector<std::string> all = server_.ranges();
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        c.ranges);
    fs::remove(state_->folder / "model.gguf");
  }
}

TEST_F(ModelDownloadTest, A416ToAResumeRestartsAndA416WithoutARangeIsReported) {
  // The server's own range handling: a partial file as long as... one byte past the end.
  write_file(partial(), content_ + "x");
  // Longer than the size: deleted before the request, which sends no range.
  ASSERT_TRUE(finish(request()));
  expect_complete();
  EXPECT_EQ(server_.ranges().back(), "none");

  server_.set_mode(Serve::kAlways416);
  write_file(partial(), content_.substr(0, 1000));
  auto r = finish(request("other.bin"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download server rejected resume range (HTTP 416).");
  write_file(partial("again.gguf"), content_.substr(0, 1000));
  r = finish(request("again.gguf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download server rejected resume range (HTTP 416).");
  const std::vector<std::string> all = server_.ranges();
  // The resume of again.gguf met 416 and restarted without a range, which met it again.
  EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
            (std::vector<std::string>{"bytes=1000-", "none"}));
  EXPECT_FALSE(fs::exists(partial("again.gguf")));
}

// A server that sends far more than the configured size is stopped at that size, before the
// digest check could refuse it: the disk holds at most the configured bytes.
TEST_F(ModelDownloadTest, ATransferStopsAtTheConfiguredSize) {
  DownloadRequest r = request();
  r.size = 2000;
  auto done = finish(r);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            "Download refused: the server sent more than the configured size of 2000 bytes for "
            "model.gguf.");
  EXPECT_TRUE(!fs::exists(partial()) || fs::file_size(partial()) <= 2000u);
  EXPECT_FALSE(fs::exists(state_->folder / "model.gguf"));
}

// A link planted at the partial name is never written through: the file it points at stays as
// it was, and the download makes a file of its own.
TEST_F(ModelDownloadTest, ALinkAtThePartialNameIsNotFollowed) {
  const fs::path outside = dir_.path() / "outside.txt";
  write_file(outside, "precious");
  fs::create_symlink(outside, partial());
  auto done = finish(request());
  ASSERT_TRUE(done) << done.error();
  expect_complete();
  EXPECT_EQ(read_file(outside), "precious");
  EXPECT_FALSE(fs::is_symlink(state_->folder / "model.gguf"));
}

TEST_F(ModelDownloadTest, ADigestMismatchRefusesAndDeletesTheFile) {
  DownloadRequest r = request();
  r.expected_sha256 = digest_of("something else");
  auto done = finish(r);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Downloaded file failed SHA-256 check (got " +
                              digest_of(content_).substr(0, 12) + ", expected " +
                              r.expected_sha256.substr(0, 12) + "). Please retry.");
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(state_->folder / "model.gguf"));
}

TEST_F(ModelDownloadTest, AMissingOrMalformedDigestRefusesBeforeAnyRequest) {
  for (std::string digest : {std::string(), std::string("abc"), std::string(64, 'z')}) {
    DownloadRequest r = request();
    r.expected_sha256 = digest;
    auto done = finish(r);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(),
              "Download refused: no valid SHA-256 digest is configured for model.gguf.");
  }
  EXPECT_TRUE(server_.ranges().empty());
}

TEST_F(ModelDownloadTest, ACompletePartialFileIsVerifiedWithoutARequest) {
  write_file(partial(), content_);
  write_file(state_->folder / "model.gguf", "an old file under the target name");
  ASSERT_TRUE(finish(request()));
  expect_complete();
  EXPECT_TRUE(server_.ranges().empty());
  ASSERT_EQ(events_.events.size(), 1u);
  EXPECT_EQ(events_.events[0].stage, "Verifying saved model.gguf…");

  // The right size with the wrong content: deleted and fetched again from byte 0.
  write_file(partial(), std::string(content_.size(), 'q'));
  fs::remove(state_->folder / "model.gguf");
  ASSERT_TRUE(finish(request()));
  expect_complete();
  EXPECT_EQ(server_.ranges(), (std::vector<std::string>{"none"}));
}

TEST_F(ModelDownloadTest, CancelDuringATransferKeepsThePartialFile) {
  server_.set_mode(Serve::kSlow);
  events_.cancel_on_stage = "Downloading";
  events_.cancel_after = 500;
  events_.cancel_target = &state_->download_cancel;
  auto r = finish(request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download canceled. Progress was saved so you can resume later.");
  ASSERT_TRUE(fs::exists(partial()));
  const std::string kept = read_file(partial());
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LT(kept.size(), content_.size());
  EXPECT_EQ(kept, content_.substr(0, kept.size()));
  // Already cancelled at the start: nothing happens.
  r = finish(request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download canceled.");
  // The next run resumes.
  state_->download_cancel.reset();
  events_.cancel_on_stage.reset();
  server_.set_mode(Serve::kNormal);
  auto resumed = finish(request());
  ASSERT_TRUE(resumed) << resumed.error();
  expect_complete();
  EXPECT_EQ(server_.ranges().back(), "bytes=" + std::to_string(kept.size()) + "-");
}

TEST_F(ModelDownloadTest, ErrorStatusesAndUnreachableServersAreReported) {
  server_.set_mode(Serve::kStatus404);
  auto r = finish(request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download request failed: HTTP status 404");
  EXPECT_FALSE(fs::exists(partial()));
  DownloadRequest unreachable = request();
  unreachable.url = "https://127.0.0.1:1/files/model.gguf";
  r = finish(unreachable);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Download request failed: ", 0), 0u) << r.error();
}

TEST(PartialDownloadPathTest, ThePartialFileKeepsTheExtension) {
  EXPECT_EQ(partial_download_path("/v/llama-runtime.zip"), fs::path("/v/llama-runtime.zip.part"));
  EXPECT_EQ(partial_download_path("/v/model"), fs::path("/v/model.bin.part"));
  EXPECT_EQ(partial_download_path("/v/.hidden"), fs::path("/v/.hidden.bin.part"));
  DownloadRequest r{"", "", "", 1000, "s", 500, 1000};
  EXPECT_EQ(download_progress(r, 5000).downloaded_bytes, 1000u);
  EXPECT_FLOAT_EQ(download_progress(r, 5000).percent, 99.9f);
  EXPECT_FLOAT_EQ(download_progress(r, 0).percent, 50.0f);
}

}  // namespace
}  // namespace pelquora::app::vision

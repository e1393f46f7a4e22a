// The four vision commands through the dispatcher, and the install job end to end: the runtime
// zip and the model files from an HTTPS server of our own, installed, then asked a question.
#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "app/tests/vision/vision_fixtures.h"
#include "app/vision/model_download.h"
#include "app/vision/vision_commands.h"
#include "app/vision/vlm_request.h"
#include "trevanoke/net/tests/loopback_server.h"

namespace pelquora::app::vision {
namespace {

using pelquora::app::testing::RecordingSink;
using testing::ConfigFile;
using testing::read_file;
using testing::sha256_hex;
using testing::write_file;
namespace fs = std::filesystem;

// Each test gets its own temporary folder, split into `data` (what the app owns) and `served`
// (what the loopback server hands out), so the job downloads over real HTTPS but from small local
// files. Nothing is configured until a test calls configure().
class VisionCommandsTest : public ::testing::Test {
 protected:
  VisionCommandsTest() {
    data_ = dir_.path() / "data";
    files_ = dir_.path() / "served";
    fs::create_directories(data_);
    // What the release host and the model host serve.
    const fs::path tree = dir_.path() / "tree";
    // The engine sits two folders deep, under build/bin, so the installation has to find
    // llama-server inside the archive and not at its root. copy_file does not create folders,
    // hence this line first.
    fs::create_directories(tree / "build" / "bin");
    fs::copy_file(VISION_STAND_IN_SERVER, tree / "build" / "bin" / "llama-server");
    write_file(tree / "build" / "bin" / "libllama.so", "library");
    write_file(tree / "LICENSE", "MIT");
    fs::create_directories(files_);
    testing::zip_folder_with_tool(tree, files_ / "runtime.zip");
    write_file(files_ / "encoder.gguf", "image encoder weights");
    write_file(files_ / "model.gguf", "# stand-in model\nanswer: {\"score\": 6}\n");
    server_.server().set_mount_point("/files", files_.string());
    server_.start();

    state_ = new_local_vlm_state(data_);
    // With no loader paths to look at, a Vulkan driver on the test machine cannot change which
    // build is chosen or the labels the tests compare.
    state_->vulkan_loader_paths = {};
    // The server must already be started, and its certificate authority handed over here, for the
    // job's HTTPS requests to it to be accepted.
    state_->ca_bundle = server_.ca_bundle();
    state_->timings.health_pause = std::chrono::milliseconds(20);
    app_ = std::make_shared<AppState>();
    app_->data_dir = data_;
    app_->services.vision = std::make_shared<LocalVisionService>(state_);
    register_vision_commands(dispatcher_);
  }
  // Sizes and digests are computed when this is called, so a test that changes a served file must
  // call it again. Passing `runtime` replaces just the runtime entry, which lets a test pin
  // another archive or a wrong digest.
  void configure(std::optional<ConfigFile> runtime = std::nullopt) {
    write_file(data_ / kVisionConfigFileName,
               testing::config_json(server_.origin() + "/files",
                                    runtime ? *runtime : testing::describe(files_ / "runtime.zip"),
                                    std::nullopt, testing::describe(files_ / "encoder.gguf"),
                                    testing::describe(files_ / "model.gguf")));
  }
  // Folds a refusal by the command and a reply that is not JSON into one error string, so a test
  // can compare the command's message directly.
  std::expected<json::Value, std::string> run(std::string_view command) {
    auto reply = dispatcher_.run(command, "{}");
    if (!reply) return std::unexpected(reply.error());
    auto doc = json::parse(**reply);
    if (!doc) return std::unexpected(doc.error().to_string());
    return std::move(*doc);
  }
  // The stage labels in the order they were sent; an event under another name fails the test on
  // the way.
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_->events) {
      EXPECT_EQ(name, "vlm-download-progress");
      out.push_back(json::parse(payload)->find("stage")->as_string());
    }
    return out;
  }
  // All three files count towards the total, even when one of them is already installed and will
  // not be fetched.
  uint64_t total() const {
    return fs::file_size(files_ / "runtime.zip") + fs::file_size(files_ / "encoder.gguf") +
           fs::file_size(files_ / "model.gguf");
  }

  pelquora::app::testing::TempDir dir_;
  fs::path data_;
  fs::path files_;
  trevanoke::net::testing::LoopbackServer server_;
  std::shared_ptr<LocalVlmState> state_;
  std::shared_ptr<AppState> app_;
  // Declared before the dispatcher because members are initialised in order and the dispatcher
  // takes this pointer. `app_` can be filled in later by the constructor body, since the lambda
  // reads it when called.
  std::shared_ptr<RecordingSink> events_ = std::make_shared<RecordingSink>();
  Dispatcher dispatcher_{[this] { return app_; }, events_};
};

TEST_F(VisionCommandsTest, WithoutAConfigurationTheModelIsNotSetUp) {
  auto caps = run("get_vision_capabilities");
  ASSERT_TRUE(caps) << caps.error();
  EXPECT_EQ(caps->find("platform")->as_string(), "linux");
  const json::Value* vlm = caps->find("vlm");
  EXPECT_FALSE(vlm->find("supportedOnPlatform")->as_bool());
  EXPECT_FALSE(vlm->find("installed")->as_bool());
  EXPECT_EQ(vlm->find("modelName")->as_string(), "The local vision model is not set up");
  auto download = run("download_local_vlm");
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error(), "The local vision model is not set up");
  // The refused job must not leave the flag set, or the next download would be turned away as
  // already running.
  EXPECT_FALSE(state_->downloading.load());
  // Cancelling and deleting succeed with nothing to act on, and neither creates the model folder.
  EXPECT_TRUE(run("cancel_local_vlm_download"));
  EXPECT_TRUE(run("delete_local_vlm"));
  EXPECT_FALSE(fs::exists(state_->folder));
}

TEST_F(VisionCommandsTest, TheInstallJobFetchesInstallsAndTheModelAnswers) {
  configure();
  auto status = run("download_local_vlm");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->find("installed")->as_bool());
  EXPECT_FALSE(status->find("downloading")->as_bool());
  EXPECT_EQ(status->find("totalBytes")->as_unsigned(), total());
  EXPECT_EQ(status->find("modelName")->as_string(), "Qwen3-VL 4B Vision (Local CPU)");

  const std::vector<std::string> s = stages();
  // At least five events: engine download, engine installation, encoder download, model download
  // and the final one. More are allowed, as a download may report progress several times.
  ASSERT_GE(s.size(), 5u);
  EXPECT_EQ(s.front(), "Downloading Local Vision engine…");
  EXPECT_NE(std::find(s.begin(), s.end(), "Installing Local Vision engine…"), s.end());
  // The encoder is 21 bytes and the model 38, so the sizes in the labels round down to 0 MB and
  // 0.00 GB.
  EXPECT_NE(std::find(s.begin(), s.end(), "Downloading Vision image encoder (0 MB)…"), s.end());
  EXPECT_NE(std::find(s.begin(), s.end(), "Downloading Qwen3-VL 4B model (0.00 GB)…"), s.end());
  EXPECT_EQ(s.back(), "Local Vision Model ready");
  auto last = json::parse(events_->events.back().second);
  EXPECT_EQ(last->find("percent")->as_double(), 100.0);
  EXPECT_EQ(last->find("downloadedBytes")->as_unsigned(), total());
  // Progress never goes back, and only the last event reaches 100.
  uint64_t previous = 0;
  for (std::size_t i = 0; i < events_->events.size(); ++i) {
    auto p = json::parse(events_->events[i].second);
    EXPECT_GE(p->find("downloadedBytes")->as_unsigned(), previous);
    previous = p->find("downloadedBytes")->as_unsigned();
    if (i + 1 < events_->events.size()) {
      EXPECT_LT(p->find("percent")->as_double(), 100.0);
    }
  }

  // The archive is dropped once its contents are installed; a failed installation keeps it, as a
  // later test checks.
  EXPECT_FALSE(fs::exists(state_->folder / "llama-runtime.zip"));
  EXPECT_EQ(read_file(state_->folder / kModelFileName), read_file(files_ / "model.gguf"));
  // The installed runtime is checked against the digest of the archive it came from, which is how
  // the job can later tell that it matches the configuration.
  EXPECT_TRUE(
      verify_installed_runtime(state_->folder / "runtime", sha256_hex(files_ / "runtime.zip")));

  // The installed engine answers.
  CancelFlag cancel;
  RgbImage image{8, 8, std::vector<uint8_t>(8 * 8 * 3, 128)};
  auto answer = run_local_vlm_request(*state_, image, "Review.", 128, cancel);
  ASSERT_TRUE(answer) << answer.error();
  // This text comes from the downloaded model file, so it proves that the fetched engine was
  // started with the fetched model.
  EXPECT_EQ(*answer, "{\"score\": 6}");
  // The server stays up after the answer, so the second download and the deletion below both run
  // against a live one.
  EXPECT_TRUE(run("get_vision_capabilities")->find("vlm")->find("serverRunning")->as_bool());

  // Everything present: the only event is the last one.
  events_->events.clear();
  ASSERT_TRUE(run("download_local_vlm"));
  EXPECT_EQ(stages(), (std::vector<std::string>{"Local Vision Model ready"}));

  // Removal stops the server and the files go.
  ASSERT_TRUE(run("delete_local_vlm"));
  EXPECT_FALSE(fs::exists(state_->folder));
  EXPECT_FALSE(run("get_vision_capabilities")->find("vlm")->find("installed")->as_bool());
}

TEST_F(VisionCommandsTest, AnInstalledRuntimeIsNotFetchedAgain) {
  configure();
  // Installed with the same digest that configure() pinned; that match is what lets the job skip
  // the engine.
  ASSERT_TRUE(install_vision_runtime(files_ / "runtime.zip", state_->folder / "runtime",
                                     sha256_hex(files_ / "runtime.zip")));
  ASSERT_TRUE(run("download_local_vlm"));
  const std::vector<std::string> s = stages();
  EXPECT_EQ(std::find(s.begin(), s.end(), "Installing Local Vision engine…"), s.end());
  EXPECT_EQ(s.front(), "Downloading Vision image encoder (0 MB)…");
  auto first = json::parse(events_->events.front().second);
  // The skipped engine is counted as already downloaded, so progress starts at the archive's size
  // or above while the total stays that of all three files.
  EXPECT_GE(first->find("downloadedBytes")->as_unsigned(), fs::file_size(files_ / "runtime.zip"));
  EXPECT_EQ(first->find("totalBytes")->as_unsigned(), total());
}

TEST_F(VisionCommandsTest, RefusalsAndAFailedInstallationKeepTheArchive) {
  configure();
  // Set by hand to imitate a running job, so the refusals can be checked without a second thread
  // or a race.
  state_->downloading = true;
  auto r = run("download_local_vlm");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Local Vision Model download is already running.");
  r = run("delete_local_vlm");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cancel the active download before deleting the Vision model.");
  // The cancel command answers at once with the download still shown running.
  auto cancelled = run("cancel_local_vlm_download");
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->find("downloading")->as_bool());
  // Cancelling only raises this flag; clearing `downloading` is left to the job itself. The flag
  // is still raised when the next download starts below.
  EXPECT_TRUE(state_->download_cancel.is_cancelled());
  state_->downloading = false;

  // An archive without the server, pinned with its own digest: the installation fails and
  // leaves the archive; a cancel made while nothing ran is forgotten by the job.
  const fs::path bad_tree = dir_.path() / "bad";
  write_file(bad_tree / "libllama.so", "library only");
  testing::zip_folder_with_tool(bad_tree, files_ / "bad.zip");
  // Size and digest are those of bad.zip itself, so the download passes its checks and the failure
  // can only come from the installation step.
  configure(testing::describe(files_ / "bad.zip"));
  r = run("download_local_vlm");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Extracted archive did not contain llama-server.");
  EXPECT_TRUE(fs::exists(state_->folder / "llama-runtime.zip"));
  EXPECT_FALSE(state_->downloading.load());

  // A pinned digest the served archive does not have.
  ConfigFile wrong = testing::describe(files_ / "runtime.zip");
  // Sixty-four hex digits are a well-formed digest, so the configuration is accepted and the
  // mismatch shows only once the file has been fetched and hashed.
  wrong.sha256 = std::string(64, '1');
  configure(wrong);
  r = run("download_local_vlm");
  ASSERT_FALSE(r);
  // Only the start of the message is compared, because the digest after it depends on the archive
  // zipped for this run.
  EXPECT_EQ(r.error().rfind("Downloaded file failed SHA-256 check (got ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace pelquora::app::vision

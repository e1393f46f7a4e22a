// The model server child process against the stand-in server: the launch and its command line,
// the digests checked before it, exits during startup with their log line, cancel, the GPU to
// CPU retry, reuse, the idle stop and the shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "app/tests/vision/vision_fixtures.h"
#include "app/vision/vlm_server.h"

namespace pelquora::app::vision {
namespace {

using testing::InstalledVision;
using testing::write_file;
namespace fs = std::filesystem;

bool process_alive(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

// Processes (zombies aside) whose program is `program`.
int processes_running(const fs::path& program) {
  // Goes through /proc by each entry's exe link instead of by pid, so a process is found even when
  // the test was not told its pid.
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    // Entries that are not processes, processes that end meanwhile and zombies have no readable
    // link; the error code lets them be skipped without an exception.
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == program) ++count;
  }
  return count;
}

TEST(VlmServerTest, KeysAreFreshLowerCaseHexForEachLaunch) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  // Two digits for each byte, with the leading zeros kept.
  EXPECT_EQ(to_hex_lower(bytes), "000fa5ff");
  const std::string a = make_launch_api_key();
  const std::string b = make_launch_api_key();
  // 64 hex digits stand for 32 bytes.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(VlmServerTest, TheLastNonBlankLogLineIsReported) {
  struct Case {
    std::string log;
    std::string line;
  };
  // Trailing blank lines and the carriage return are dropped, and 300 characters are cut to 180.
  // The invalid byte 0xff becomes the three-byte UTF-8 replacement character, so the result is
  // valid text.
  const Case cases[] = {
      {"first\nsecond\r\n\n  \n", "second"},
      {"  only line  ", "only line"},
      {"\n\n", ""},
      {"a\n" + std::string(300, 'x') + "\n", std::string(180, 'x')},
      {std::string("bad \xff byte\n"), "bad \xef\xbf\xbd byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(last_log_line(c.log), c.line) << c.log;
}

TEST(VlmServerTest, AServerThatExitsDuringStartupReportsItsLastLogLine) {
  // 39 characters and 200 z, 239 in all; the message keeps the first 180, so 141 of the z remain.
  const std::string long_line = "llama_model_load: error loading model: " + std::string(200, 'z');
  InstalledVision vision("exit: 3: " + long_line);
  CancelFlag cancel;
  auto r = acquire_local_vlm_server(vision.state(), cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Local Vision engine exited during startup (exit code: 3): " +
                           long_line.substr(0, 180));
  std::lock_guard lock(vision.state().server_mutex);
  // A failed start must leave no server in the state, or a later call could take it for a running
  // one.
  EXPECT_FALSE(vision.state().server);

  // The launch's command line: loopback only, the key kept out of it.
  const std::vector<std::string> record = vision.record();
  // One launch only: without the Vulkan option there is no GPU attempt, so nothing to retry.
  ASSERT_EQ(record.size(), 1u);
  EXPECT_NE(record[0].find(" host=127.0.0.1 "), std::string::npos) << record[0];
  EXPECT_NE(record[0].find(" ngl=0 ctx=2048 parallel=1 "), std::string::npos) << record[0];
  EXPECT_NE(record[0].find(" key-on-command-line=0 key-length=64 webui=off"), std::string::npos)
      << record[0];
  EXPECT_NE(record[0].find("mmproj=" + (vision.folder() / kImageEncoderFileName).string()),
            std::string::npos);
}

TEST(VlmServerTest, AnExitWithoutALogLineHasTheShortMessage) {
  InstalledVision vision("exit: 0: ");
  CancelFlag cancel;
  // The stand-in writes a first line; an empty log needs a server that writes nothing.
  write_file(vision.folder() / kServerLogName, "");
  auto r = start_local_vlm_server(vision.state(), "0", cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Local Vision engine exited during startup (exit code: 0): llama_model_load: first "
            "line");
  // The log file does not exist, so there is no line to add and the wording without a log part is
  // used. The true marks the 9 as a signal rather than an exit code.
  EXPECT_EQ(startup_exit_message(ExitStatus{true, 9}, vision.folder() / "missing.log"),
            "Local Vision engine exited unexpectedly during startup (signal: 9).");
}

TEST(VlmServerTest, NothingRunsWhenAFileNoLongerMatchesItsPinnedDigest) {
  InstalledVision vision("exit: 3: should not run");
  // The model file changed after the configuration pinned it.
  write_file(vision.folder() / kModelFileName, "tampered");
  CancelFlag cancel;
  auto r = acquire_local_vlm_server(vision.state(), cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Qwen3VL-4B-Instruct-Q4_K_M.gguf does not match its pinned SHA-256 digest; remove the "
            "Vision model and download it again");
  EXPECT_TRUE(vision.record().empty());

  vision.set_behaviour("exit: 3: should not run");
  write_file(vision.folder() / "runtime" / "libggml-base.so", "replaced library");
  r = acquire_local_vlm_server(vision.state(), cancel);
  ASSERT_FALSE(r);
  // A changed library is reported as the runtime, not under its own file name.
  EXPECT_NE(r.error().find("runtime does not match its pinned SHA-256 digest"), std::string::npos);
  EXPECT_TRUE(vision.record().empty());
}

TEST(VlmServerTest, ACancelDuringTheStartStopsTheProcess) {
  InstalledVision vision("never-ready");
  CancelFlag cancel;
  // Set before the call, so the outcome does not depend on timing.
  cancel.cancel();
  auto r = acquire_local_vlm_server(vision.state(), cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Canceled while starting local Vision engine.");
  // Launched, then stopped on the first pass of the readiness loop.
  EXPECT_EQ(processes_running(vision.folder() / "runtime" / "llama-server"), 0);
}

TEST(VlmServerTest, AServerThatNeverBecomesReadyTimesOut) {
  InstalledVision vision("never-ready");
  // Shortened so that the test waits 300 milliseconds for the deadline.
  vision.state().timings.start_deadline = std::chrono::milliseconds(300);
  CancelFlag cancel;
  auto r = start_local_vlm_server(vision.state(), "0", cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Timed out starting local Vision engine.");
  const std::vector<std::string> record = vision.record();
  ASSERT_EQ(record.size(), 1u);
  // The timeout must stop the child and wait for it; a zombie would still count as alive here.
  EXPECT_FALSE(process_alive(std::stoi(record[0].substr(record[0].find("pid=") + 4))));
}

TEST(VlmServerTest, AGpuStartThatFailsIsRetriedOnTheCpuAndBothFailuresAreReported) {
  // One behaviour per line: the first fails the GPU start, the second ends the CPU start with code
  // 4.
  InstalledVision vision("gpu-fails\nexit: 4: cpu start failed too", /*vulkan=*/true);
  CancelFlag cancel;
  auto r = acquire_local_vlm_server(vision.state(), cancel);
  ASSERT_FALSE(r);
  // The GPU failure leads and the CPU failure follows in parentheses, so neither cause hides the
  // other.
  EXPECT_EQ(r.error(),
            "Local Vision engine exited during startup (exit code: 1): ggml_vulkan: no usable "
            "device (CPU fallback also failed: Local Vision engine exited during startup (exit "
            "code: 4): cpu start failed too)");
  const std::vector<std::string> record = vision.record();
  ASSERT_EQ(record.size(), 2u);
  EXPECT_NE(record[0].find(" ngl=99 "), std::string::npos);
  EXPECT_NE(record[1].find(" ngl=0 "), std::string::npos);
}

TEST(VlmServerTest, NoCpuRetryWhenTheCallerCancelledDuringAGpuStart) {
  InstalledVision vision("never-ready", /*vulkan=*/true);
  CancelFlag cancel;
  cancel.cancel();
  auto r = acquire_local_vlm_server(vision.state(), cancel);
  ASSERT_FALSE(r);
  // No part about a CPU fallback: a cancel ends the whole attempt instead of counting as a GPU
  // failure to retry.
  EXPECT_EQ(r.error(), "Canceled while starting local Vision engine.");
  EXPECT_LE(vision.record().size(), 1u);  // at most the GPU launch, stopped at once
}

}  // namespace
}  // namespace pelquora::app::vision

// The local vision state: the installed check, the status figures, the disk usage walk and the
// removal of the installed files.
#include <gtest/gtest.h>

#include "app/tests/vision/vision_fixtures.h"
#include "app/vision/local_vlm_state.h"

namespace pelquora::app::vision {
namespace {

using testing::write_file;
namespace fs = std::filesystem;

// Each test gets its own temporary data folder holding a small configuration, and a fresh state
// object built on that folder. The tests write or remove files under the state's folder, or set
// its flags by hand, and then ask the status, the installed check, the disk usage walk or the
// deletion what they make of it. No download or server runs here, so a changed answer comes from
// the files, the configuration or the flags.
class LocalVlmStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = new_local_vlm_state(dir_.path());
    state_->vulkan_loader_paths = {};
    // Sizes of 1,000 (runtime), 300 (encoder) and 700 (model) bytes: a total of 2,000.
    const std::string d(64, 'e');
    // The configuration is written after the state was created, so the total of 2,000 that the
    // tests expect can only come from a read made at a later call.
    write_file(
        dir_.path() / "local-vision.json",
        "{\"cpuRuntime\": {\"url\": \"https://h/r.zip\", \"size\": 1000, \"sha256\": \"" + d +
            "\"}, \"imageEncoder\": {\"url\": \"https://h/e\", \"size\": 300, \"sha256\": \"" + d +
            "\"}, \"model\": {\"url\": \"https://h/m\", \"size\": 700, \"sha256\": \"" + d +
            "\"}}");
  }
  fs::path folder() const { return state_->folder; }
  void install_files() {
    // The contents are 6, 5 and 7 bytes long, and the disk usage figures below count on these
    // lengths.
    write_file(folder() / "runtime" / "llama-server", "server");
    write_file(folder() / kModelFileName, "model");
    write_file(folder() / kImageEncoderFileName, "encoder");
  }
  pelquora::app::testing::TempDir dir_;
  std::shared_ptr<LocalVlmState> state_;
};

TEST_F(LocalVlmStateTest, AFreshDataFolderIsNotInstalledAndUsesNothing) {
  EXPECT_EQ(state_->folder, dir_.path() / "vision-model");
  EXPECT_FALSE(fs::exists(folder()));  // creating the state touches no file
  const LocalVlmStatus s = local_vlm_status(*state_);
  EXPECT_TRUE(s.supported_on_platform);
  EXPECT_FALSE(s.installed);
  EXPECT_FALSE(s.downloading);
  EXPECT_FALSE(s.server_running);
  EXPECT_EQ(s.model_name, "Qwen3-VL 4B Vision (Local CPU)");
  EXPECT_EQ(s.total_bytes, 2000u);
  EXPECT_EQ(s.downloaded_bytes, 0u);
  EXPECT_EQ(s.disk_usage_bytes, 0u);
  EXPECT_EQ(s.install_dir, folder().string());
}

TEST_F(LocalVlmStateTest, DownloadedBytesAreTheTotalWhenInstalledAndCappedOtherwise) {
  // A partial download larger than the total (a stale archive) is capped at the total.
  write_file(folder() / "llama-runtime.zip.part", std::string(2500, 'z'));
  // The 2,500 bytes on disk are reported as they are, while the downloaded figure becomes
  // min(2500, 2000) = 2000.
  LocalVlmStatus s = local_vlm_status(*state_);
  EXPECT_FALSE(s.installed);
  EXPECT_EQ(s.disk_usage_bytes, 2500u);
  EXPECT_EQ(s.downloaded_bytes, 2000u);
  fs::remove(folder() / "llama-runtime.zip.part");
  write_file(folder() / "x.part", std::string(40, 'z'));
  // The name x.part belongs to none of the configured files, yet its 40 bytes count as downloaded:
  // the figure comes from the folder's disk usage.
  EXPECT_EQ(local_vlm_status(*state_).downloaded_bytes, 40u);

  // Installed: the total, whatever the disk usage says.
  install_files();
  s = local_vlm_status(*state_);
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.downloaded_bytes, 2000u);
  // The leftover x.part still counts beside the server, model and encoder: 40 + 6 + 5 + 7 = 58
  // bytes.
  EXPECT_EQ(s.disk_usage_bytes, 40u + 6 + 5 + 7);
}

TEST_F(LocalVlmStateTest, EachOfTheThreeFilesMustBeARegularFile) {
  install_files();
  ASSERT_TRUE(local_vlm_is_installed(*state_));
  for (const fs::path& file : {folder() / "runtime" / "llama-server", folder() / kModelFileName,
                               folder() / kImageEncoderFileName}) {
    fs::remove(file);
    // A test for mere existence would accept this folder, so the check has to look at the kind of
    // the entry.
    fs::create_directories(file);  // a folder of the same name
    EXPECT_FALSE(local_vlm_is_installed(*state_)) << file;
    fs::remove(file);
    EXPECT_FALSE(local_vlm_is_installed(*state_)) << file;
    // The new content differs from the installed one and still passes: this check looks at
    // presence and kind, not at content.
    write_file(file, "back");
    EXPECT_TRUE(local_vlm_is_installed(*state_)) << file;
  }
  // Without a configuration nothing counts as installed.
  fs::remove(dir_.path() / "local-vision.json");
  EXPECT_FALSE(local_vlm_is_installed(*state_));
}

TEST_F(LocalVlmStateTest, DiskUsageSkipsLinksAndSumsNestedFolders) {
  write_file(folder() / "a", std::string(10, 'a'));
  write_file(folder() / "runtime" / "b", std::string(20, 'b'));
  write_file(folder() / "runtime" / "deep" / "c", std::string(30, 'c'));
  write_file(dir_.path() / "big", std::string(5000, 'x'));
  fs::create_symlink(dir_.path() / "big", folder() / "link-to-file");
  // This link leads to a parent of the folder being walked. Following it would add the 5,000 bytes
  // of "big" and lead back into the same folder.
  fs::create_directory_symlink(dir_.path(), folder() / "link-to-folder");
  // Only the regular files count: 10 + 20 + 30 = 60 bytes.
  EXPECT_EQ(folder_disk_usage(folder()), 60u);
  EXPECT_EQ(folder_disk_usage(dir_.path() / "missing"), 0u);
  EXPECT_EQ(folder_disk_usage(dir_.path() / "big"), 0u);  // not a folder
}

TEST_F(LocalVlmStateTest, DeletionIsRefusedWhileADownloadOrARequestRuns) {
  install_files();
  state_->downloading = true;
  auto r = delete_local_vlm_files(*state_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cancel the active download before deleting the Vision model.");
  state_->downloading = false;
  // The download flag is cleared first, so the second refusal can only come from the request
  // count.
  state_->active_requests = 1;
  r = delete_local_vlm_files(*state_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Wait for or cancel the active Vision AI task before removing the model.");
  // Both refusals came before any file was removed.
  EXPECT_TRUE(local_vlm_is_installed(*state_));
  state_->active_requests = 0;
  ASSERT_TRUE(delete_local_vlm_files(*state_));
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_FALSE(local_vlm_status(*state_).installed);
  // A missing folder is a success.
  EXPECT_TRUE(delete_local_vlm_files(*state_));
}

}  // namespace
}  // namespace pelquora::app::vision

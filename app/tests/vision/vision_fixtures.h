// What the vision tests share: zip archives made by Info-ZIP's zip and by libarchive's writer
// (for entries no honest tool writes), small files, a configuration with the digests the test
// computes, and a vision-model folder with the stand-in server installed as its runtime.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/tests/test_support.h"
#include "app/vision/local_vlm_state.h"

namespace pelquora::app::vision::testing {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view bytes);
std::string read_file(const fs::path& path);
std::string sha256_hex(const fs::path& path);

// Runs a program to its end; its exit code (-1 when it could not be run or was killed).
int run_program(const fs::path& program, const std::vector<std::string>& arguments,
                const fs::path& working_dir);

// `zip -q -X -r archive .` in `folder` (with -y, symbolic links are stored as links).
void zip_folder_with_tool(const fs::path& folder, const fs::path& archive,
                          bool store_links = false);

struct ZipEntry {
  std::string name;
  std::string content;
  enum class Type { kFile, kDir, kSymlink } type = Type::kFile;
  std::string link_target;
};
// A zip archive with exactly these entries (names as given), stored or deflated.
void write_zip(const fs::path& archive, const std::vector<ZipEntry>& entries, bool store = false);

// The JSON of a configuration whose sources point at `origin` + "/NAME" with these digests.
struct ConfigFile {
  std::string name;
  uint64_t size = 0;
  std::string sha256;
};
std::string config_json(std::string_view origin, const std::optional<ConfigFile>& cpu,
                        const std::optional<ConfigFile>& vulkan, const ConfigFile& encoder,
                        const ConfigFile& model);
ConfigFile describe(const fs::path& file);

// A data folder whose vision-model folder holds the stand-in server as an installed runtime
// and two model files; the configuration pins all their digests.
class InstalledVision {
 public:
  // `model_text` is the stand-in's behaviour (see stand_in_server.cpp); `vulkan` configures the
  // runtime as the Vulkan build and makes the state find a loader.
  explicit InstalledVision(std::string_view model_text = "", bool vulkan = false);

  const fs::path& data_dir() const { return data_dir_; }
  const fs::path& folder() const { return state_->folder; }
  LocalVlmState& state() { return *state_; }
  std::shared_ptr<LocalVlmState> shared_state() { return state_; }
  // Rewrites the model file and pins its new digest.
  void set_behaviour(std::string_view model_text);
  // The stand-in's record of its launches and requests.
  std::vector<std::string> record() const;
  fs::path runtime_archive() const { return scratch_ / "runtime.zip"; }

 private:
  void write_config();

  pelquora::app::testing::TempDir dir_;
  fs::path data_dir_;
  fs::path scratch_;
  std::shared_ptr<LocalVlmState> state_;
  bool vulkan_ = false;
};

}  // namespace pelquora::app::vision::testing

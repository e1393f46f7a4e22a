/*
 * Builds the files on disk that the vision tests work with, from single small files up to a
 * complete installed model folder. The pieces build on each other: a folder is zipped, the archive
 * is installed as the runtime, and the sizes and digests of the results are written into a
 * configuration that pins them. Since digests are taken from the files as they stand, the
 * configuration has to be written after the files it describes. InstalledVision keeps that order
 * in its constructor and repeats the last step whenever the behaviour changes.
 */
#include "app/tests/vision/vision_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "app/vision/child_process.h"
#include "trevanoke/base/digest.h"

namespace pelquora::app::vision::testing {

// Creates missing parent folders and replaces earlier content, so tests can write deep paths and
// rewrite files freely.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty; record() relies on this before the first launch.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string sha256_hex(const fs::path& path) {
  auto d = trevanoke::base::sha256_file(path);
  return d ? trevanoke::base::to_hex(*d) : std::string();
}

// Polls every 2 ms: an outer error means the wait failed, an empty inner value that the program is
// still running.
int run_program(const fs::path& program, const std::vector<std::string>& arguments,
                const fs::path& working_dir) {
  auto child =
      ChildProcess::spawn({.program = program, .arguments = arguments, .working_dir = working_dir});
  if (!child) return -1;
  for (;;) {
    auto status = child->try_wait();
    if (!status) return -1;
    if (*status) return (*status)->signaled ? -1 : (*status)->code;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// zip runs inside `folder`, so entry names are relative to it and `archive` should be an absolute
// path. A failed ASSERT leaves only this function; the caller carries on.
void zip_folder_with_tool(const fs::path& folder, const fs::path& archive, bool store_links) {
  std::vector<std::string> args = {"-q", "-X", "-r"};
  if (store_links) args.push_back("-y");
  args.push_back(archive.string());
  args.push_back(".");
  ASSERT_EQ(run_program("/usr/bin/zip", args, folder), 0);
}

void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries, bool store) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // Stored entries keep their bytes uncompressed in the archive.
  if (store) archive_write_set_options(a, "zip:compression=store");
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const ZipEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    switch (e.type) {
      case ZipEntry::Type::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        // Executable, so that a file written as the server could be run after extraction.
        archive_entry_set_perm(entry, 0755);
        // The size belongs in the entry's header, so it is set before the header is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ZipEntry::Type::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case ZipEntry::Type::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, e.link_target.c_str());
        break;
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    // Folders and links are complete with their header; only files have data to follow.
    if (e.type == ZipEntry::Type::kFile && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the zip's central directory, which readers need to find the entries.
  archive_write_close(a);
  archive_write_free(a);
}

ConfigFile describe(const fs::path& file) {
  return ConfigFile{file.filename().string(), fs::file_size(file), sha256_hex(file)};
}

// A build passed as nullopt is left out altogether, not written as null. An origin ending in
// /files and a file named runtime.zip give an address ending in /files/runtime.zip.
std::string config_json(std::string_view origin, const std::optional<ConfigFile>& cpu,
                        const std::optional<ConfigFile>& vulkan, const ConfigFile& encoder,
                        const ConfigFile& model) {
  auto source = [&](const ConfigFile& f) {
    return "{\"url\": \"" + std::string(origin) + "/" + f.name +
           "\", \"size\": " + std::to_string(f.size) + ", \"sha256\": \"" + f.sha256 + "\"}";
  };
  std::string out = "{";
  if (cpu) out += "\"cpuRuntime\": " + source(*cpu) + ", ";
  if (vulkan) out += "\"vulkanRuntime\": " + source(*vulkan) + ", ";
  // The encoder and model always come last, so the commas after the optional builds never trail.
  out += "\"imageEncoder\": " + source(encoder) + ", \"model\": " + source(model) + "}";
  return out;
}

InstalledVision::InstalledVision(std::string_view model_text, bool vulkan) : vulkan_(vulkan) {
  data_dir_ = dir_.path() / "data";
  scratch_ = dir_.path() / "scratch";
  fs::create_directories(data_dir_);
  fs::create_directories(scratch_ / "bin");
  state_ = new_local_vlm_state(data_dir_);
  state_->timings.health_pause = std::chrono::milliseconds(20);
  // The stand-in and a library, zipped by Info-ZIP as a release archive would be.
  fs::copy_file(VISION_STAND_IN_SERVER, scratch_ / "bin" / "llama-server");
  write_file(scratch_ / "bin" / "libggml-base.so", "not really a library");
  zip_folder_with_tool(scratch_, runtime_archive());
  if (vulkan) {
    // Written after the zipping, so the pretend loader does not end up inside the runtime archive.
    write_file(scratch_ / "libvulkan.so.1", "loader");
    state_->vulkan_loader_paths = {scratch_ / "libvulkan.so.1"};
  } else {
    // Keeps a Vulkan loader on the test machine from being found.
    state_->vulkan_loader_paths = {};
  }
  auto installed = install_vision_runtime(runtime_archive(), state_->folder / "runtime",
                                          sha256_hex(runtime_archive()));
  // A constructor cannot use ASSERT, which returns a value-less `return`, so a failed installation
  // is recorded and the set-up goes on.
  EXPECT_TRUE(installed) << installed.error();
  write_file(state_->folder / kImageEncoderFileName, "image encoder weights");
  // Last, because it writes the configuration, which needs the archive and the encoder in place.
  set_behaviour(model_text);
}

void InstalledVision::set_behaviour(std::string_view model_text) {
  // Never empty: a configuration pins sizes above 0.
  write_file(state_->folder / kModelFileName, "# stand-in model\n" + std::string(model_text));
  write_config();
}

void InstalledVision::write_config() {
  const ConfigFile runtime{"runtime.zip", fs::file_size(runtime_archive()),
                           sha256_hex(runtime_archive())};
  // The sources need an https address to be accepted, but the files are already in place. The one
  // archive is pinned as either the Vulkan or the CPU build, never both.
  const std::string text = config_json(
      "https://127.0.0.1:9", vulkan_ ? std::nullopt : std::optional(runtime),
      vulkan_ ? std::optional(runtime) : std::nullopt,
      describe(state_->folder / kImageEncoderFileName), describe(state_->folder / kModelFileName));
  write_file(data_dir_ / kVisionConfigFileName, text);
}

std::vector<std::string> InstalledVision::record() const {
  std::istringstream in(read_file(state_->folder / "stand-in-requests.log"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace pelquora::app::vision::testing

// The local model server's runtime builds and their installation: the build that suits the
// machine (from the configuration), the names of the files the runtime keeps, the extraction of
// a downloaded zip archive into a staging folder, its atomic replacement of the old runtime
// folder, and the manifest that ties the installed files to the archive's pinned digest.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/vision/vision_config.h"

namespace pelquora::app::vision {

// The server program of the Linux builds, beside its shared libraries in the folder "runtime".
inline constexpr std::string_view kServerProgram = "llama-server";
inline constexpr std::string_view kRuntimeDir = "runtime";
inline constexpr std::string_view kStagingDir = "runtime-staging";
inline constexpr std::string_view kRuntimeArchiveName = "llama-runtime.zip";
// Written by the installation beside the runtime's files: the archive's digest and each file's.
inline constexpr std::string_view kRuntimeManifestName = "runtime-manifest.json";

// One downloadable build of the local model server.
struct VisionRuntimeVariant {
  std::string url;
  std::string sha256;
  std::string archive_name = std::string(kRuntimeArchiveName);
  std::string model_label;
  std::string engine_label;
  uint64_t size = 0;
  bool is_zip = true;
  bool uses_gpu = false;
};

// Where the Vulkan loader is looked for (links followed).
std::vector<std::filesystem::path> default_vulkan_loader_paths();

// The Vulkan build when it is configured and one of `vulkan_loader_paths` is a regular file,
// otherwise the CPU build when it is configured; none without a configuration or with only a
// Vulkan build on a machine without the loader.
std::optional<VisionRuntimeVariant> select_vision_runtime_variant(
    const std::optional<VisionConfig>& config,
    std::span<const std::filesystem::path> vulkan_loader_paths);

// The server program and shared libraries: "llama-server", or a name ending in ".so" or with
// ".so." before a version (ASCII case ignored).
bool is_runtime_file_name(std::string_view name);

// The entry path of a zip archive as a safe relative path: nullopt for an absolute path (also
// a drive or a leading backslash), a path that climbs out of the archive with "..", or one that
// holds a NUL. Both "/" and "\" separate parts.
std::optional<std::vector<std::string_view>> safe_relative_parts(std::string_view entry_path);

// Extracts the runtime's files of a zip archive, flattened, into `destination`; folders,
// symbolic links, unsafe paths and other files are skipped. Every entry's CRC-32 is checked.
std::expected<void, std::string> extract_runtime_zip(const std::filesystem::path& archive,
                                                     const std::filesystem::path& destination);

// Renames with up to `attempts` tries, `pause` apart; the last failure's text otherwise.
std::expected<void, std::string> retry_rename(
    const std::function<std::expected<void, std::string>()>& attempt, int attempts,
    std::chrono::milliseconds pause);

// Installs the verified archive as `runtime_dir`: extraction into the sibling staging folder,
// the server's presence, the manifest (tying the files to `archive_sha256`), then one atomic
// exchange with the old runtime folder, which is removed afterwards.
std::expected<void, std::string> install_vision_runtime(const std::filesystem::path& archive,
                                                        const std::filesystem::path& runtime_dir,
                                                        std::string_view archive_sha256);

// Checks the installed runtime against the pinned archive digest: the manifest names that
// digest, every file it lists is a regular file with its digest, and the folder holds nothing
// else. Run before each launch.
std::expected<void, std::string> verify_installed_runtime(const std::filesystem::path& runtime_dir,
                                                          std::string_view archive_sha256);

}  // namespace pelquora::app::vision

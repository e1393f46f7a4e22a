// The local vision model's configuration: the settings file in the data folder that names the
// runtime archives and the two model files with their sizes and pinned SHA-256 digests. Nothing
// is downloaded, installed or run without it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelquora::app::vision {

// The settings file, in the data folder.
inline constexpr std::string_view kVisionConfigFileName = "local-vision.json";
// What every vision feature says while the file is missing.
inline constexpr std::string_view kVisionNotSetUp = "The local vision model is not set up";
// The file is read whole; a larger one is refused.
inline constexpr std::uintmax_t kVisionConfigMaxBytes = 64 * 1024;

// One file to fetch: its HTTPS address, its size in bytes and its SHA-256 digest (64 lower-case
// hexadecimal digits once read). The digest comes from the configuration, never from the host
// that serves the file.
struct VisionFileSource {
  std::string url;
  uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const VisionFileSource&, const VisionFileSource&) = default;
};

// The settings file's content. At least one runtime build is named; both model files are.
struct VisionConfig {
  // A llama.cpp server build for the CPU, and one that runs the model through Vulkan.
  std::optional<VisionFileSource> cpu_runtime;
  std::optional<VisionFileSource> vulkan_runtime;
  VisionFileSource image_encoder;
  VisionFileSource model;
};

// True for exactly 64 hexadecimal digits (either case).
bool is_sha256_hex(std::string_view text);

// Reads and checks the settings file's text. The error names the key at fault.
std::expected<VisionConfig, std::string> parse_vision_config(std::string_view text);

// The configuration in `data_dir`: nullopt when the file does not exist; an error (already
// beginning with kVisionNotSetUp) when it cannot be read or is not valid.
std::expected<std::optional<VisionConfig>, std::string> load_vision_config(
    const std::filesystem::path& data_dir);

}  // namespace pelquora::app::vision

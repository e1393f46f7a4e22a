// The thumbnails kept as JPEG files in the cache folder, so that a shoot opened again shows its
// thumbnails at once instead of decoding every photo's preview, or rendering it, anew. A file's
// name is a digest of everything its picture depends on: the build, the photo's path, size,
// modification and change times, inode and device, the long edge and, for a thumbnail the engine
// rendered, the inputs of its recipe (engine_thumbnail_recipe_key: the edit, the XMP packet, the
// raw-default rules). The folder is held below a size limit by removing the oldest files.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pelquora::app::raw_engine {

class ThumbnailFiles {
 public:
  // 256 MiB: about 15,000 thumbnails of the usual 16 KiB.
  static constexpr std::uintmax_t kLimitBytes = std::uintmax_t{256} << 20;
  // A file larger than this is no thumbnail of ours.
  static constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{4} << 20;
  // How many new files between two checks of the folder's size.
  static constexpr std::uint64_t kPruneEvery = 256;

  explicit ThumbnailFiles(std::filesystem::path folder, std::uintmax_t limit = kLimitBytes)
      : folder_(std::move(folder)), limit_(limit) {}

  // `recipe` below: the recipe inputs of an engine-rendered thumbnail, empty for one taken from
  // the photo's embedded preview or a direct decode.
  // The kept thumbnail, or none (no file, a changed photo, a damaged or foreign file).
  std::optional<std::vector<std::uint8_t>> find(const std::filesystem::path& photo,
                                                std::uint32_t long_edge,
                                                std::string_view recipe = {}) const;
  // Keeps a thumbnail; failures only mean it is made again next time.
  void store(const std::filesystem::path& photo, std::uint32_t long_edge,
             std::span<const std::uint8_t> jpeg, std::string_view recipe = {}) const;
  // Removes the oldest files until the folder holds at most 80% of the limit, when it holds more
  // than the limit.
  void prune() const;

  // The file of a photo's thumbnail; none when the photo cannot be read.
  std::optional<std::filesystem::path> file_for(const std::filesystem::path& photo,
                                                std::uint32_t long_edge,
                                                std::string_view recipe = {}) const;

 private:
  std::filesystem::path folder_;
  std::uintmax_t limit_;
  mutable std::atomic<std::uint64_t> writes_{0};
  mutable std::mutex prune_mutex_;
};

}  // namespace pelquora::app::raw_engine

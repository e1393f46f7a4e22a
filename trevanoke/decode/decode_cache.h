// The on-disk cache of developed raw photos: its keys, the entry format (the
// developed pixels plus the pixels highlight recovery changed, with a checksum), reads that turn
// every problem into a miss, writes through a temporary file moved over the entry, and the trim
// that keeps the folder under its byte limit and sweeps temporary files left by a crash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "trevanoke/base/error.h"
#include "trevanoke/decode/decode_error.h"
#include "trevanoke/decode/file_fingerprint.h"
#include "trevanoke/decode/photo.h"

namespace trevanoke::decode {

inline constexpr std::string_view kDecodeCacheExtension = "decoded";
// The version of the entry layout, the last byte of an entry's magic: raise it with any change
// to what an entry holds or how its bytes are laid out.
inline constexpr uint8_t kDecodeCacheLayoutVersion = 2;
inline constexpr uint64_t kMaxCachePixels = 150'000'000;
// Temporary files older than this are left by a writer that died, and are swept.
inline constexpr std::chrono::minutes kStaleTemporaryAge{10};

class DecodeCache {
 public:
  // A cache in `folder`; sweeps stale temporary files there.
  DecodeCache(std::filesystem::path default_folder, std::string build_id, uint64_t byte_limit);
  // A cache that finds nothing and stores nothing.
  static std::shared_ptr<DecodeCache> disabled();

  bool enabled() const { return enabled_; }
  const std::string& build_id() const { return build_id_; }
  uint64_t byte_limit() const { return byte_limit_; }

  struct FolderSetting {
    std::filesystem::path current;
    std::optional<std::filesystem::path> chosen_root;
    friend bool operator==(const FolderSetting&, const FolderSetting&) = default;
  };
  FolderSetting folder_setting() const;
  // Moves the cache into root/leaf, or back to its default folder without a root.
  void set_folder(const std::optional<std::filesystem::path>& root, std::string_view leaf);

 private:
  DecodeCache() = default;
  std::filesystem::path default_folder_;
  std::string build_id_;
  mutable std::shared_mutex mutex_;
  FolderSetting setting_;
  uint64_t byte_limit_ = 0;
  bool enabled_ = false;
};

// The fingerprint of the entry layout, 16 hexadecimal digits: of the layout version, the list of
// the stored fields with their encodings, and the sizes of the records an entry is developed from
// and read into, so that a build which changes any of them neither reads the entries of the
// builds before it nor has its own read by them. Every key and header carries it.
std::string_view decode_cache_layout();

// The key of a file's entry: the digest of its first 64 KiB, its length, its modified and change
// times in nanoseconds, the digest of its last 64 KiB, its device and inode and the content digest
// of the read developed, then the engine's name, the build id and the layout fingerprint. An entry
// holds its whole key and is read only under it: one written under a key of another form is a
// miss.
std::string decode_cache_key(const DecodeCache& cache, const CacheFileIdentity& identity);
// The key of the file at `path` now, with the digest of `read` (see cache_file_identity); none
// when the file cannot be read.
std::optional<std::string> decode_cache_key_for_file(
    const std::filesystem::path& path, const DecodeCache& cache,
    const std::optional<FileFingerprint>& read = std::nullopt);
// The entry file name of a key: 16 hexadecimal digits of its FNV-1a 64, ".decoded".
std::string decode_cache_file_name(std::string_view key);

// The developed photo stored under the key, with its recovered companion, described as `photo`;
// nothing on any problem (missing, foreign, damaged, truncated, colliding entry, or one of
// another layout).
std::optional<DevelopedPhoto> read_decode_cache(const DecodeCache& cache, const std::string& key,
                                                const PhotoDescription& photo);
// Stores a developed photo whose recovered companion is set.
DecodeStatus write_decode_cache(const DecodeCache& cache, const std::string& key,
                                const DevelopedPhoto& photo);
// Deletes the least recently used entries until the folder holds at most byte_limit bytes of
// them, and sweeps stale temporary files.
base::Status trim_decode_cache(const std::filesystem::path& folder, uint64_t byte_limit);
// Deletes temporary files of the cache older than kStaleTemporaryAge; how many went.
std::size_t sweep_stale_temporary_files(const std::filesystem::path& folder);

void set_decode_cache_folder(DecodeCache& cache, const std::optional<std::filesystem::path>& root);
void set_ai_denoise_cache_folder(DecodeCache& cache,
                                 const std::optional<std::filesystem::path>& root);
std::filesystem::path current_cache_folder(const DecodeCache& cache);

struct CacheSettings {
  std::optional<std::filesystem::path> base_cache_folder;
  uint64_t decode_byte_limit = uint64_t{4} << 30;
  uint64_t ai_denoise_byte_limit = uint64_t{10} << 30;
  std::string build_id;
};
// The caches of the engine's folders. The lens-profile, camera-profile and preset stores that
// the same layout names belong to their own subsystems and are laid out by them.
struct CacheFolders {
  std::filesystem::path camera_look;
  std::shared_ptr<DecodeCache> decoded;
  std::shared_ptr<DecodeCache> ai_denoise;
};
CacheFolders cache_folder_layout(const CacheSettings& settings);

}  // namespace trevanoke::decode

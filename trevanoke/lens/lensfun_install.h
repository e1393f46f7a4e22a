// The installed Lensfun database: the manifest "installed.json" in the Lensfun folder, the
// folder of XML files it names read into one database, and the cache that follows changes of
// the manifest.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "trevanoke/base/error.h"
#include "trevanoke/model/lensfun_database.h"

namespace trevanoke::lens {

inline constexpr std::string_view kLensfunManifestName = "installed.json";

// What the installer recorded: the database folder's number, where the files came from, their
// total size and digest (lensfun_files_digest), when they were installed and how many lenses and
// cameras they hold.
struct LensfunManifest {
  std::int64_t version = 0;
  std::string url;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string downloaded;
  std::uint64_t lenses = 0;
  std::uint64_t cameras = 0;
  friend bool operator==(const LensfunManifest&, const LensfunManifest&) = default;
};

// An object of the seven keys (other keys skipped) or an array of the seven values in order.
std::optional<LensfunManifest> parse_lensfun_manifest(std::string_view text);
std::string write_lensfun_manifest(const LensfunManifest& manifest);
std::optional<LensfunManifest> read_lensfun_manifest(const std::filesystem::path& folder);

// The loaded database, shared read-only and never changed.
struct InstalledLensfun {
  LensfunManifest manifest;
  model::LensfunDatabase database;
  std::int64_t version = 0;
};

// The bounds of one load, each with its reason.
struct LensfunLoadLimits {
  // The real database has 54 files.
  static constexpr std::size_t kMaxFiles = 200;
  // The real database is under 4 MiB.
  static constexpr std::uint64_t kMaxTotalBytes = std::uint64_t{32} << 20;
};

// The database files of a folder in load order: the entries directly in it whose extension is
// "xml" in any letter case, sorted by name.
base::Result<std::vector<std::filesystem::path>> lensfun_database_files(
    const std::filesystem::path& folder);

// The size and SHA-256 (lower-case hex) the manifest records for the files: the sum of their
// sizes, and the digest of, file by file in load order, the name, a NUL byte and the content.
struct LensfunFilesDigest {
  std::uint64_t bytes = 0;
  std::string sha256;
};
base::Result<LensfunFilesDigest> lensfun_files_digest(const std::filesystem::path& folder);

// Reads every database file of the folder into one database. With a manifest, the files' total
// size and digest must be the ones it records.
base::Result<model::LensfunDatabase> load_lensfun_files(const std::filesystem::path& folder,
                                                        const LensfunManifest* manifest = nullptr);

// One full load, repeated (at most three loads) while the manifest changes under it.
base::Result<InstalledLensfun> load_installed_lensfun(const std::filesystem::path& folder);

// The cache of one Lensfun folder; its state changes only under its mutex.
struct LensfunCache {
  enum class State : std::uint8_t { kEmpty, kManifestAbsent, kManifestPresent };
  std::mutex mutex;
  State state = State::kEmpty;
  std::filesystem::file_time_type modified{};
  std::uint64_t size = 0;
  std::shared_ptr<const InstalledLensfun> result;
  std::optional<std::chrono::steady_clock::time_point> failed_at;
};

// The database of the folder now: reloaded when the manifest's modification time or size
// changed; a failed load is retried after 30 seconds, and until then (or until the manifest
// changes) the last good database stays in use. Writes one line beginning "Lensfun profiles: "
// to standard error per failed load.
std::shared_ptr<const InstalledLensfun> cached_installed_lensfun(
    LensfunCache& cache, const std::filesystem::path& folder);

// Where callers get the database from: a Lensfun folder with its cache, or a fixed value.
struct LensfunFolderSource {
  std::filesystem::path folder;
  std::shared_ptr<LensfunCache> cache = std::make_shared<LensfunCache>();
};
struct LensfunFixedSource {
  std::shared_ptr<const InstalledLensfun> installed;
};
using LensfunSource = std::variant<LensfunFolderSource, LensfunFixedSource>;

std::shared_ptr<const InstalledLensfun> shared_lens_profile(const LensfunSource& source);

// Where Debian's liblensfun-data-v1 puts the database (format version 1).
inline constexpr std::string_view kSystemLensfunFolder = "/usr/share/lensfun/version_1";

// Installs a copy of the database files of `source` into the Lensfun folder when it has no
// readable manifest yet: the files go into the sub-folder named by the version, and the
// manifest (their size and digest, the lens and camera counts) is written last, so a partly
// written copy is never taken for an installed one. A source that does not read as a
// database is not installed. True when a copy was installed.
base::Result<bool> install_lensfun_database(const std::filesystem::path& source,
                                            const std::filesystem::path& lensfun_folder,
                                            std::int64_t version = 1);

}  // namespace trevanoke::lens

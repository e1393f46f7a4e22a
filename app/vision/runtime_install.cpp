#include "app/vision/runtime_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "app/record_codec.h"
#include "app/vision/child_process.h"
#include "trevanoke/base/digest.h"
#include "trevanoke/base/file_read.h"
#include "trevanoke/base/temp_file.h"
#include "trevanoke/base/text.h"

namespace pelquora::app::vision {

namespace fs = std::filesystem;

namespace {

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The type of a path without following a final link; not_found when absent.
fs::file_type own_type(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type();
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

// The manifest written beside the runtime's files.
struct RuntimeManifestFile {
  std::string name;
  std::string sha256;
  PELQUORA_RECORD(RuntimeManifestFile)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("name", self.name);
    v("sha256", self.sha256);
  }
};
struct RuntimeManifest {
  std::string archive_sha256;
  std::vector<RuntimeManifestFile> files;
  PELQUORA_RECORD(RuntimeManifest)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("archiveSha256", self.archive_sha256);
    v("files", self.files);
  }
};

std::expected<std::string, std::string> file_sha256_hex(const fs::path& path) {
  auto digest = trevanoke::base::sha256_file(path);
  if (!digest) return std::unexpected(digest.error().message);
  return trevanoke::base::to_hex(*digest);
}

std::expected<void, std::string> write_manifest(const fs::path& dir,
                                                std::string_view archive_sha256) {
  RuntimeManifest manifest{trevanoke::base::ascii_lowercase(archive_sha256), {}};
  std::error_code ec;
  std::map<std::string, fs::path> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    names.emplace(entry.path().filename().string(), entry.path());
  }
  if (ec) return std::unexpected(ec.message());
  for (const auto& [name, path] : names) {
    auto digest = file_sha256_hex(path);
    if (!digest) return std::unexpected(digest.error());
    manifest.files.push_back({name, *digest});
  }
  auto written =
      trevanoke::base::write_file_atomic(dir / kRuntimeManifestName, json_text(manifest));
  if (!written) return std::unexpected(written.error().message);
  return {};
}

// Swaps the staging folder with the runtime folder in one step (the old one ends under the
// staging name), or renames it when there is no runtime folder yet.
std::expected<void, std::string> activate_staging(const fs::path& staging,
                                                  const fs::path& runtime_dir) {
  const bool had_runtime = own_type(runtime_dir) != fs::file_type::not_found;
  if (had_runtime) {
    if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, runtime_dir.c_str(), RENAME_EXCHANGE) == 0)
      return {};
    const int error = errno;
    if (error != EINVAL && error != ENOSYS) return std::unexpected(errno_text(error));
    // A file system without the exchange: the old folder goes first.
    remove_quietly(runtime_dir);
  }
  if (::rename(staging.c_str(), runtime_dir.c_str()) != 0)
    return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace

std::vector<fs::path> default_vulkan_loader_paths() {
  return {"/usr/lib/x86_64-linux-gnu/libvulkan.so.1", "/usr/lib64/libvulkan.so.1",
          "/usr/lib/libvulkan.so.1", "/lib/x86_64-linux-gnu/libvulkan.so.1"};
}

namespace {

VisionRuntimeVariant variant_of(const VisionFileSource& source, bool gpu) {
  return VisionRuntimeVariant{.url = source.url,
                              .sha256 = source.sha256,
                              .model_label = gpu ? "Qwen3-VL 4B Vision (Local Vulkan GPU)"
                                                 : "Qwen3-VL 4B Vision (Local CPU)",
                              .engine_label = gpu ? "Vulkan Vision engine" : "Local Vision engine",
                              .size = source.size,
                              .uses_gpu = gpu};
}

}  // namespace

std::optional<VisionRuntimeVariant> select_vision_runtime_variant(
    const std::optional<VisionConfig>& config, std::span<const fs::path> vulkan_loader_paths) {
  if (!config) return std::nullopt;
  if (config->vulkan_runtime) {
    for (const fs::path& loader : vulkan_loader_paths) {
      std::error_code ec;
      if (fs::is_regular_file(loader, ec)) return variant_of(*config->vulkan_runtime, true);
    }
  }
  if (config->cpu_runtime) return variant_of(*config->cpu_runtime, false);
  return std::nullopt;
}

bool is_runtime_file_name(std::string_view name) {
  const std::string lower = trevanoke::base::ascii_lowercase(name);
  if (lower == kServerProgram) return true;
  const std::size_t so = lower.rfind(".so");
  if (so == std::string::npos || so == 0) return false;
  const std::string_view rest = std::string_view(lower).substr(so + 3);
  if (rest.empty()) return true;
  // A version after the suffix: ".so.1", ".so.0.0.4".
  if (rest.front() != '.') return false;
  for (char c : rest.substr(1)) {
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  return rest.size() > 1;
}

std::optional<std::vector<std::string_view>> safe_relative_parts(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  if (path.front() == '/' || path.front() == '\\') return std::nullopt;
  if (path.size() >= 2 && path[1] == ':') return std::nullopt;  // "C:" and the like
  std::vector<std::string_view> parts;
  std::size_t depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    const std::string_view part = path.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (depth == 0) return std::nullopt;
      --depth;
      parts.pop_back();
      continue;
    }
    ++depth;
    parts.push_back(part);
  }
  return parts;
}

std::expected<void, std::string> extract_runtime_zip(const fs::path& archive_path,
                                                     const fs::path& destination) {
  std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
  if (!reader) return std::unexpected(std::string("Could not open zip archive: out of memory"));
  archive* a = reader.get();
  // The seekable reader takes the entries from the central directory.
  archive_read_support_format_zip_seekable(a);
  if (archive_read_open_filename(a, archive_path.c_str(), 65536) != ARCHIVE_OK)
    return std::unexpected("Could not open zip archive: " + archive_text(a));

  std::vector<char> buffer(8192);
  for (uint64_t index = 0;; ++index) {
    archive_entry* entry = nullptr;
    const int header = archive_read_next_header(a, &entry);
    if (header == ARCHIVE_EOF) break;
    if (header != ARCHIVE_OK && header != ARCHIVE_WARN) {
      if (index == 0 && archive_format(a) == 0)
        return std::unexpected("Could not open zip archive: " + archive_text(a));
      return std::unexpected("Corrupt zip entry #" + std::to_string(index) + ": " +
                             archive_text(a));
    }
    const char* utf8 = archive_entry_pathname_utf8(entry);
    const char* raw = utf8 ? utf8 : archive_entry_pathname(entry);
    const std::string_view name = raw ? raw : "";
    const mode_t type = archive_entry_filetype(entry);
    if (name.empty() || name.back() == '/' || name.back() == '\\' || type == AE_IFDIR) continue;
    if (type == AE_IFLNK || archive_entry_symlink(entry) != nullptr) continue;
    if (type != AE_IFREG && type != 0) continue;
    auto parts = safe_relative_parts(name);
    if (!parts || parts->empty()) continue;
    const std::string file_name(parts->back());
    if (!trevanoke::base::is_valid_utf8(file_name) || !is_runtime_file_name(file_name)) continue;

    const fs::path target = destination / file_name;
    const mode_t mode = file_name == kServerProgram ? 0755 : 0644;
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
      return std::unexpected("Could not write runtime file " + file_name + ": " +
                             errno_text(errno));
    auto fail = [&](const std::string& cause) -> std::expected<void, std::string> {
      ::close(fd);
      return std::unexpected("Could not extract runtime file " + file_name + ": " + cause);
    };
    // The size the archive lists for the entry bounds what is written: data that goes on past
    // it is refused, not stored.
    const bool listed = archive_entry_size_is_set(entry) != 0;
    const auto listed_size =
        static_cast<uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
    uint64_t extracted = 0;
    int retries = 0;
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n == ARCHIVE_RETRY && ++retries < 16) continue;
      // ARCHIVE_WARN here is a bad CRC-32: as much a failure as corrupt data.
      if (n < 0) return fail(archive_text(a));
      std::size_t done = 0;
      const auto size = static_cast<std::size_t>(n);
      extracted += size;
      if (listed && extracted > listed_size) {
        ::close(fd);
        ::unlink(target.c_str());
        return std::unexpected("Could not extract runtime file " + file_name +
                               ": it holds more than the " + std::to_string(listed_size) +
                               " bytes its archive lists");
      }
      while (done < size) {
        const ssize_t w = ::write(fd, buffer.data() + done, size - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(errno_text(errno));
        done += static_cast<std::size_t>(w);
      }
    }
    // An existing file keeps its old mode through O_TRUNC.
    ::fchmod(fd, mode);
    if (::close(fd) != 0)
      return std::unexpected("Could not extract runtime file " + file_name + ": " +
                             errno_text(errno));
  }
  return {};
}

std::expected<void, std::string> retry_rename(
    const std::function<std::expected<void, std::string>()>& attempt, int attempts,
    std::chrono::milliseconds pause) {
  std::string last = "no attempt made";
  for (int i = 1; i <= attempts; ++i) {
    auto done = attempt();
    if (done) return {};
    last = done.error();
    if (i < attempts) std::this_thread::sleep_for(pause);
  }
  return std::unexpected(last);
}

std::expected<void, std::string> install_vision_runtime(const fs::path& archive,
                                                        const fs::path& runtime_dir,
                                                        std::string_view archive_sha256) {
  const fs::path staging = runtime_dir.parent_path() / kStagingDir;
  remove_quietly(staging);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected("Could not create staging dir: " + ec.message());

  auto extracted = extract_runtime_zip(archive, staging);
  if (!extracted) {
    remove_quietly(staging);
    return std::unexpected(extracted.error());
  }
  if (own_type(staging / kServerProgram) != fs::file_type::regular) {
    remove_quietly(staging);
    return std::unexpected("Extracted archive did not contain " + std::string(kServerProgram) +
                           ".");
  }
  auto manifest = write_manifest(staging, archive_sha256);
  if (!manifest) {
    remove_quietly(staging);
    return std::unexpected("Could not write runtime manifest: " + manifest.error());
  }
  auto activated = retry_rename([&] { return activate_staging(staging, runtime_dir); }, 5,
                                std::chrono::milliseconds(150));
  if (!activated) {
    remove_quietly(staging);
    return std::unexpected("Could not activate Vision runtime directory: " + activated.error());
  }
  // After an exchange the old runtime sits under the staging name.
  remove_quietly(staging);
  return {};
}

std::expected<void, std::string> verify_installed_runtime(const fs::path& runtime_dir,
                                                          std::string_view archive_sha256) {
  const std::string mismatch =
      "The installed local Vision runtime does not match its pinned SHA-256 digest";
  const std::string advice = "; remove the Vision model and download it again";
  const fs::path manifest_path = runtime_dir / kRuntimeManifestName;
  if (own_type(manifest_path) != fs::file_type::regular)
    return std::unexpected(mismatch + " (no manifest)" + advice);
  // The manifest lists a few dozen files; anything far larger is not ours.
  auto text = trevanoke::base::read_regular_file(manifest_path, std::uint64_t{1} << 20,
                                                 trevanoke::base::LinkRule::kRefuse);
  if (!text) return std::unexpected(mismatch + " (unreadable manifest)" + advice);
  auto doc = json::parse(*text);
  if (!doc) return std::unexpected(mismatch + " (unreadable manifest)" + advice);
  auto manifest = read_as<RuntimeManifest>(*doc);
  if (!manifest) return std::unexpected(mismatch + " (unreadable manifest)" + advice);
  if (manifest->archive_sha256 != trevanoke::base::ascii_lowercase(archive_sha256))
    return std::unexpected(mismatch + " (installed from another archive)" + advice);

  std::map<std::string, std::string, std::less<>> expected;
  for (const RuntimeManifestFile& f : manifest->files) expected.emplace(f.name, f.sha256);
  if (!expected.contains(kServerProgram))
    return std::unexpected(mismatch + " (no server)" + advice);
  std::error_code ec;
  std::size_t seen = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(runtime_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == kRuntimeManifestName) continue;
    auto it = expected.find(name);
    if (it == expected.end())
      return std::unexpected(mismatch + " (unexpected file " + name + ")" + advice);
    if (own_type(entry.path()) != fs::file_type::regular)
      return std::unexpected(mismatch + " (" + name + " is not a regular file)" + advice);
    auto digest = file_sha256_hex(entry.path());
    if (!digest || *digest != it->second)
      return std::unexpected(mismatch + " (" + name + " was changed)" + advice);
    ++seen;
  }
  if (ec) return std::unexpected(mismatch + " (" + ec.message() + ")" + advice);
  if (seen != expected.size()) return std::unexpected(mismatch + " (a file is missing)" + advice);
  return {};
}

}  // namespace pelquora::app::vision

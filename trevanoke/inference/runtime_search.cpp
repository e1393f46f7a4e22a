/*
 * Turns the process's settings and a list of resource folders into an ordered list of runtime
 * library files to try. The environment is first read into a plain struct, the folders are
 * gathered from it in order of preference, and each resulting file is then tested on disk and
 * dropped if already listed. Position in the list is priority, so moving a step changes which
 * library is tried first. Nothing is cached between calls, and the overloads that take the
 * environment or executable as an argument don't look those up themselves.
 */
#include "trevanoke/inference/runtime_search.h"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "trevanoke/base/text.h"

namespace trevanoke::inference {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// An empty or relative value counts as unset, which lets local_data_home fall through from
// XDG_DATA_HOME to HOME.
std::optional<fs::path> absolute_env_folder(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  // The error_code overload turns an unreadable link into "no executable", so the search goes on
  // without those folders instead of throwing.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

// The path without "." components and empty (repeated-separator) ones.
fs::path without_dot_components(const fs::path& p) {
  fs::path out;
  for (const fs::path& part : p) {
    // Iterating a path with a trailing separator yields an empty last part, so "/a/./b/" becomes
    // "/a/b". ".." is kept: "/a/../b" stays different from "/b".
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  return out;
}

// Whether `inner` lies in `folder` or below it, both canonical.
bool lies_within(const fs::path& inner, const fs::path& folder) {
  // Comparing whole components keeps "/opt/ort2/x" out of "/opt/ort", which a text prefix test
  // would let in.
  auto it = inner.begin();
  for (const fs::path& part : folder) {
    if (part.empty()) continue;
    if (it == inner.end() || *it != part) return false;
    ++it;
  }
  // At least one component must be left over, so a folder does not lie within itself.
  return it != inner.end();
}

}  // namespace

std::vector<fs::path> runtime_dirs_beside(const fs::path& path) {
  if (!path.has_parent_path() && !path.has_filename()) return {};
  // The parent of "/" is "/" again, so has_parent_path alone would not stop the root here.
  if (path.has_parent_path() && path.parent_path() == path) return {};  // the root itself
  fs::path parent = path.parent_path();
  return {parent, parent / "lib"};
}

std::vector<fs::path> split_runtime_dirs(std::string_view value) {
  std::vector<fs::path> out;
  std::string entry;
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ':' && !quoted) {
      // The exchange leaves `entry` empty for the next folder. With the quotes in place, "/a:b":/c
      // gives "/a:b" and "/c".
      out.emplace_back(std::exchange(entry, std::string()));
    } else {
      entry += c;
    }
  }
  // The last entry has no separator after it and is added here, so n unquoted separators always
  // give n + 1 entries.
  out.emplace_back(std::move(entry));
  return out;
}

bool is_acceptable_runtime_file(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself; plain status would follow it, and a link leading
  // elsewhere would pass as a regular file.
  fs::file_status own = fs::symlink_status(path, ec);
  if (ec) return false;
  if (fs::is_regular_file(own)) return true;
  if (!fs::is_symlink(own)) return false;
  fs::path resolved = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(fs::status(resolved, ec)) || ec) return false;
  // The holder is made canonical too, since a folder itself reached through a link would otherwise
  // not match the resolved target. A bare file name has no parent, and "." stands in for it.
  fs::path holder = fs::canonical(path.has_parent_path() ? path.parent_path() : fs::path("."), ec);
  if (ec) return false;
  return lies_within(resolved, holder);
}

bool same_path_components(const fs::path& a, const fs::path& b) {
  return without_dot_components(a) == without_dot_components(b) &&
         a.is_absolute() == b.is_absolute();
}

std::optional<fs::path> local_data_home() {
  if (auto xdg = absolute_env_folder("XDG_DATA_HOME")) return xdg;
  if (auto home = absolute_env_folder("HOME")) return *home / ".local/share";
  return std::nullopt;
}

RuntimeSearchEnvironment current_runtime_search_environment() {
  return {.ort_lib = env_value(kOrtLibVariable),
          .host_runtime_dirs = env_value(kHostRuntimeDirsVariable),
          .executable = executable_path(),
          .local_data_home = local_data_home()};
}

std::vector<fs::path> onnx_runtime_library_candidates(
    const std::optional<fs::path>& explicit_library, std::span<const fs::path> folders) {
  std::vector<fs::path> out;
  auto add = [&out](const fs::path& candidate) {
    if (!is_acceptable_runtime_file(candidate)) return;
    for (const fs::path& listed : out) {
      // The first listing keeps its place. Only spelling is compared, so one file reached through
      // two different links is listed twice.
      if (same_path_components(listed, candidate)) return;
    }
    out.push_back(candidate);
  };
  if (explicit_library && !explicit_library->empty()) add(*explicit_library);
  for (const fs::path& folder : folders) add(folder / kRuntimeLibraryName);
  return out;
}

std::vector<fs::path> runtime_search_folders(std::span<const fs::path> resource_dirs,
                                             const RuntimeSearchEnvironment& env) {
  std::vector<fs::path> folders;
  if (env.host_runtime_dirs) {
    for (fs::path& folder : split_runtime_dirs(*env.host_runtime_dirs)) {
      folders.push_back(std::move(folder));
    }
  }
  if (env.executable) {
    for (fs::path& folder : runtime_dirs_beside(*env.executable)) {
      folders.push_back(std::move(folder));
    }
  }
  if (env.local_data_home) {
    for (const char* app : {"Pelquora Editor", "pelquora-editor", "trevanoke"}) {
      folders.push_back(*env.local_data_home / app / "runtime");
    }
  }
  for (const fs::path& resource : resource_dirs) {
    folders.push_back(resource);
    for (const char* sub : {"lib", "resources", "Frameworks", "../Frameworks", "runtime"}) {
      folders.push_back(resource / sub);
    }
  }
  return folders;
}

std::vector<fs::path> locate_onnx_runtime(std::span<const fs::path> resource_dirs,
                                          const RuntimeSearchEnvironment& env) {
  std::optional<fs::path> explicit_library;
  // A value that is not valid UTF-8 is ignored, and the search continues with the folders alone.
  if (env.ort_lib && base::is_valid_utf8(*env.ort_lib)) explicit_library = fs::path(*env.ort_lib);
  const std::vector<fs::path> folders = runtime_search_folders(resource_dirs, env);
  return onnx_runtime_library_candidates(explicit_library, folders);
}

std::vector<fs::path> locate_onnx_runtime(std::span<const fs::path> resource_dirs) {
  return locate_onnx_runtime(resource_dirs, current_runtime_search_environment());
}

std::vector<fs::path> resource_search_dirs(const std::optional<fs::path>& resource_dir,
                                           const std::optional<fs::path>& executable) {
  std::vector<fs::path> out;
  if (resource_dir) out.push_back(*resource_dir);
  // The second test excludes the root, which is its own parent.
  if (executable && executable->has_parent_path() && executable->parent_path() != *executable) {
    fs::path folder = executable->parent_path();
    out.push_back(folder);
    out.push_back(folder / "../Resources");
  }
  return out;
}

std::vector<fs::path> resource_search_dirs(const std::optional<fs::path>& resource_dir) {
  return resource_search_dirs(resource_dir, executable_path());
}

}  // namespace trevanoke::inference

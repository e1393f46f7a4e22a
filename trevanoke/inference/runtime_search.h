// Where the ONNX Runtime library and the application's resources are looked for: the resource
// folders, and the one ordered search for the runtime library that every model user (the face
// detector, the auto-adjust models) shares, so that one process binds one runtime whichever
// feature asks first. Plain functions: they read the environment and the file system, and
// create nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trevanoke::inference {

// The runtime library's file name on this platform.
inline constexpr std::string_view kRuntimeLibraryName = "libonnxruntime.so.1";

// The environment variables of the search.
inline constexpr const char* kOrtLibVariable = "TREVANOKE_ORT_LIB";
inline constexpr const char* kHostRuntimeDirsVariable = "TREVANOKE_HOST_RUNTIME_DIRS";

// [the path's parent folder, that folder joined with "lib"]; empty when the path has no parent.
// Nothing is checked on disk.
std::vector<std::filesystem::path> runtime_dirs_beside(const std::filesystem::path& path);

// A folder list as TREVANOKE_HOST_RUNTIME_DIRS holds it: entries separated by ":" (the platform's
// path-list separator); a stretch in double quotes may hold ":", and the quotes themselves are
// dropped. An empty entry stays an empty folder (its library name is then relative and never
// loads).
std::vector<std::filesystem::path> split_runtime_dirs(std::string_view value);

// Whether a path names a library file the search lists and the loader opens: a regular file, or a
// symbolic link (through any chain of links) that resolves to a regular file inside the folder
// that holds the link or one below it. A folder, a broken link and a link that leads elsewhere
// are refused.
bool is_acceptable_runtime_file(const std::filesystem::path& path);

// Equality of two paths by their components, where repeated separators and "." components make
// no difference.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// What the search reads of the process: the two variables (absent when unset), the running
// executable and the user's local data folder (${XDG_DATA_HOME:-$HOME/.local/share}; absent
// when no absolute folder is known).
struct RuntimeSearchEnvironment {
  std::optional<std::string> ort_lib;
  std::optional<std::string> host_runtime_dirs;
  std::optional<std::filesystem::path> executable;
  std::optional<std::filesystem::path> local_data_home;
};

RuntimeSearchEnvironment current_runtime_search_environment();

// The user's local data folder as above, or none.
std::optional<std::filesystem::path> local_data_home();

// The library candidates from an explicit library path and folders, in order: the explicit path
// as given (relative ones too), then each folder joined with the library name; each kept only when
// it is an acceptable runtime file and no path equal to it is listed already.
std::vector<std::filesystem::path> onnx_runtime_library_candidates(
    const std::optional<std::filesystem::path>& explicit_library,
    std::span<const std::filesystem::path> folders);

// The folders the search looks in after the explicit library, in order: the folders of
// TREVANOKE_HOST_RUNTIME_DIRS; the executable's folder and its "lib"; the local data folder's
// "Pelquora Editor/runtime", "pelquora-editor/runtime" (the application data folder's "runtime")
// and "trevanoke/runtime"; then for each resource folder the folder itself and its "lib",
// "resources", "Frameworks", "../Frameworks" and "runtime".
std::vector<std::filesystem::path> runtime_search_folders(
    std::span<const std::filesystem::path> resource_dirs, const RuntimeSearchEnvironment& env);

// The ordered list of existing runtime library files to try: TREVANOKE_ORT_LIB (when set and
// valid UTF-8) first, then the library in each of runtime_search_folders.
std::vector<std::filesystem::path> locate_onnx_runtime(
    std::span<const std::filesystem::path> resource_dirs, const RuntimeSearchEnvironment& env);
std::vector<std::filesystem::path> locate_onnx_runtime(
    std::span<const std::filesystem::path> resource_dirs);

// The folders the application looks in for the resources it ships with (models, starter
// profiles, the runtime library), in order: the resource folder the application found (when
// known), the executable's folder and that folder's "../Resources".
std::vector<std::filesystem::path> resource_search_dirs(
    const std::optional<std::filesystem::path>& resource_dir,
    const std::optional<std::filesystem::path>& executable);
std::vector<std::filesystem::path> resource_search_dirs(
    const std::optional<std::filesystem::path>& resource_dir);

}  // namespace trevanoke::inference

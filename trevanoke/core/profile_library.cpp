/*
 * Builds the list of camera profiles a photo can use from its own data, the built-ins and the
 * profile folders. A build walks the folders, loads DCP files that fit the photo's camera, appends
 * the photo's own and built-in profiles, then the DCPs, and last the XMP looks, each applied to a
 * plain profile already listed. That order decides which profile wins a name, so positions in the
 * list must hold until the final sort. Parsed files are kept in a shared ProfileCache under one
 * mutex per map, and a changed size or modification time makes a file be read again. A file that
 * fails adds an error line and the build goes on.
 */
#include "trevanoke/core/profile_library.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "trevanoke/base/text.h"
#include "trevanoke/interop/builtin_looks.h"
#include "trevanoke/model/builtin_profiles.h"
#include "trevanoke/model/camera_names.h"
#include "trevanoke/model/dcp.h"

namespace trevanoke::core {

namespace fs = std::filesystem;

namespace {

// The text after the last dot, in lower case: "Look.v2.DCP" gives "dcp". A name whose only dot
// comes first, such as ".xmp", counts as having no extension, so such a file is not loaded.
std::string extension_lower(const fs::path& p) {
  const std::string name = p.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return base::ascii_lowercase(std::string_view(name).substr(dot + 1));
}

// Without a readable size there is no stamp, and callers then neither consult nor fill the cache.
// A failing time query still gives a stamp, with the time left at its initial value.
std::optional<FileStamp> stamp_of(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  FileStamp s;
  s.size = size;
  const auto time = fs::last_write_time(p, ec);
  if (!ec) s.modified = time.time_since_epoch().count();
  return s;
}

base::Error io_error(const fs::path& p, const std::error_code& ec) {
  return base::make_error(base::ErrorKind::kIo, ec.message());
}

// Checks the size before anything is allocated; a file of exactly kMaxProfileFileSize bytes still
// passes. The size returned is the one read_whole_file then holds the file to.
base::Result<std::uintmax_t> checked_size(const fs::path& p, std::string_view too_large) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec) return std::unexpected(io_error(p, ec));
  if (size > kMaxProfileFileSize)
    return base::fail(base::ErrorKind::kTooLarge, std::string(too_large));
  return size;
}

base::Result<std::string> read_whole_file(const fs::path& p, std::uintmax_t size) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::fail(base::ErrorKind::kIo, "Could not open the file");
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(size));
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  // A file that shrank gives a short count, and one that grew still has a byte to peek at. The
  // count must be tested first, because peek resets gcount. An empty file passes and gives an
  // empty string.
  if (static_cast<std::uintmax_t>(in.gcount()) != size || in.peek() != EOF) {
    return base::fail(base::ErrorKind::kIo, "The file changed while it was read");
  }
  return bytes;
}

// Identity is the name and camera alone; two profiles can share it and differ in content, which
// camera_profile_eq tells apart.
bool same_identity(const model::CameraProfile& a, const model::CameraProfile& b) {
  return a.name == b.name && a.camera == b.camera;
}

// The file's profile, from the cache when its stamp is unchanged.
base::Result<std::optional<ProfileHandle>> dcp_for_photo(const fs::path& path,
                                                         const model::ProfileCameraPhoto& camera,
                                                         ProfileCache& cache) {
  // The stamp is taken before the read. If the file is replaced in between, the entry is stored
  // under the old stamp, so the next lookup misses and reads it again.
  const std::optional<FileStamp> stamp = stamp_of(path);
  if (stamp) {
    std::optional<std::string> known;
    {
      std::lock_guard lock(cache.dcp_cameras_mutex);
      auto it = cache.dcp_cameras.find(path.native());
      if (it != cache.dcp_cameras.end() && it->second.first == *stamp) known = it->second.second;
    }
    // An empty result means the profile is for another camera, which is no error. The remembered
    // camera name settles that without reading the file or needing its parsed profile in the
    // cache.
    if (known && !model::profile_camera_matches(*known, camera))
      return std::optional<ProfileHandle>();
    ProfileHandle hit;
    {
      std::lock_guard lock(cache.dcp_profiles_mutex);
      if (const auto* e = cache.dcp_profiles.find(path); e && e->first == *stamp) hit = e->second;
    }
    if (hit) {
      if (!model::check_profile_camera(*hit, camera)) return std::optional<ProfileHandle>();
      return std::optional<ProfileHandle>(hit);
    }
  }
  TREVANOKE_ASSIGN_OR_RETURN(const std::uintmax_t size, checked_size(path, "Profile too large"));
  TREVANOKE_ASSIGN_OR_RETURN(const std::string bytes, read_whole_file(path, size));
  TREVANOKE_ASSIGN_OR_RETURN(model::CameraProfile profile,
                             model::camera_profile_from_dcp(std::span(
                                 reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  // The camera name is stored even when the check below turns the profile away, so later builds
  // for this camera can skip the file. The parsed profile is cached only when it fits.
  if (stamp) {
    std::lock_guard lock(cache.dcp_cameras_mutex);
    cache.dcp_cameras.insert_or_assign(path.native(), std::make_pair(*stamp, profile.camera));
  }
  if (!model::check_profile_camera(profile, camera)) return std::optional<ProfileHandle>();
  auto shared = std::make_shared<const model::CameraProfile>(std::move(profile));
  if (stamp) {
    std::lock_guard lock(cache.dcp_profiles_mutex);
    cache.dcp_profiles.insert(path, {*stamp, shared});
  }
  return std::optional<ProfileHandle>(shared);
}

// Looks are cached whatever camera they are restricted to, since apply_look_to_base tests that for
// each base. The lock is not held while the file is read and parsed, so two builds may parse the
// same file at once instead of waiting for each other.
base::Result<std::shared_ptr<const interop::ParsedLook>> xmp_look(const fs::path& path,
                                                                  ProfileCache& cache) {
  const std::optional<FileStamp> stamp = stamp_of(path);
  if (stamp) {
    std::lock_guard lock(cache.xmp_looks_mutex);
    if (const auto* e = cache.xmp_looks.find(path); e && e->first == *stamp) return e->second;
  }
  TREVANOKE_ASSIGN_OR_RETURN(const std::uintmax_t size,
                             checked_size(path, "XMP profile too large"));
  TREVANOKE_ASSIGN_OR_RETURN(const std::string text, read_whole_file(path, size));
  TREVANOKE_ASSIGN_OR_RETURN(interop::ParsedLook look, interop::parse_enhanced_profile_xmp(text));
  auto shared = std::make_shared<const interop::ParsedLook>(std::move(look));
  if (stamp) {
    std::lock_guard lock(cache.xmp_looks_mutex);
    cache.xmp_looks.insert(path, {*stamp, shared});
  }
  return shared;
}

// The path relative to the first profile folder that holds it, else the whole path.
std::string display_path(const fs::path& path, const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    // Compares whole path components, so a folder "/a/camera-profiles" holds
    // "/a/camera-profiles/X/y.dcp", shown as "X/y.dcp", but not "/a/camera-profiles2/y.dcp". A
    // path equal to the folder itself does not count as held.
    auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    if (f == folder.end() && p != path.end()) {
      fs::path rel;
      for (; p != path.end(); ++p) rel /= *p;
      return rel.string();
    }
  }
  return path.string();
}

}  // namespace

// The folders need not exist: a walk that cannot open one finds no files there. Their order is
// kept and gives earlier folders precedence when files are compared.
std::shared_ptr<ProfileCache> camera_profiles_folder(const std::vector<fs::path>& data_folders) {
  auto cache = std::make_shared<ProfileCache>();
  for (const fs::path& d : data_folders) cache->folders.push_back(d / "camera-profiles");
  return cache;
}

// The key is the name with the uuid in ASCII upper case, so "ab12" and "AB12" are one look. An
// entry already there keeps its group, so the first insertion wins.
void insert_look_group(LookGroups& groups, const std::string& name, std::string_view uuid,
                       const std::string& group) {
  std::string upper(uuid);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  groups.try_emplace({name, std::move(upper)}, group);
}

// Appends to `files`, with the starting folder at depth 0 and folders deeper than
// kMaxProfileFolderDepth skipped. A folder that cannot be opened adds nothing and reports nothing.
void collect_profile_files(const fs::path& folder, int depth, std::vector<fs::path>& files) {
  if (depth > kMaxProfileFolderDepth) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // Directory iteration has no set order. Sorting by file name makes the result repeatable, which
  // matters because the first of several equal profiles is the one kept.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const fs::directory_entry& e : entries) {
    std::error_code sec;
    const fs::file_status s = e.symlink_status(sec);
    // Links are skipped without being followed, so a link back to a parent folder cannot make the
    // walk loop.
    if (sec || fs::is_symlink(s)) continue;
    if (fs::is_directory(s)) {
      collect_profile_files(e.path(), depth + 1, files);
    } else {
      files.push_back(e.path());
    }
  }
}

base::Result<model::CameraProfile> apply_look_to_base(const interop::ParsedLook& look,
                                                      const model::CameraProfile& base,
                                                      bool register_source) {
  if (base.enhanced || (look.base_profile && *look.base_profile != base.name)) {
    return base::fail(base::ErrorKind::kInvalid,
                      "Missing base camera profile " + look.base_profile.value_or(""));
  }
  if (!look.camera_model_restriction.empty() &&
      !base::equals_ignore_ascii_case(look.camera_model_restriction, base.camera)) {
    return base::fail(base::ErrorKind::kInvalid,
                      "Look belongs to " + look.camera_model_restriction);
  }
  model::CameraProfile out = base;
  out.name = look.name;
  out.copyright = base.copyright + "; " + look.copyright;
  out.enhanced = look.enhanced;
  out.enhanced->base_name = base.name;
  TREVANOKE_TRY(model::validate_camera_profile(out));
  if (register_source) interop::register_look_source(look.source);
  return out;
}

ProfileLibrary build_profile_library(const model::PhotoDetails& photo, ProfileCache& cache) {
  ProfileLibrary lib;
  // A rendered photo gets its embedded profile alone; the folders are not walked and the caches
  // stay as they are.
  if (photo.rendered) {
    lib.profiles.push_back(
        std::make_shared<const model::CameraProfile>(model::embedded_profile(photo)));
    return lib;
  }
  const model::ProfileCameraPhoto camera = model::profile_camera_photo(photo);
  auto record = [&](const fs::path& path, const base::Error& e) {
    lib.errors.push_back(path.string() + ": " + e.message);
  };

  // Walk and sort by kind; DCP files are read at once.
  std::vector<fs::path> files;
  for (const fs::path& folder : cache.folders) collect_profile_files(folder, 0, files);
  std::vector<std::pair<ProfileHandle, fs::path>> dcps;
  std::vector<fs::path> xmps;
  for (const fs::path& path : files) {
    const std::string ext = extension_lower(path);
    if (ext == "xmp") {
      xmps.push_back(path);
    } else if (ext == "dcp") {
      auto profile = dcp_for_photo(path, camera, cache);
      // Failures are recorded, while an empty success, a DCP for another camera, is passed over
      // silently.
      if (!profile) {
        record(path, profile.error());
      } else if (*profile) {
        dcps.emplace_back(**profile, path);
      }
    }
  }

  // Prune the caches to the files found.
  std::set<std::string> found;
  // Entries for files that have gone are dropped here. Profiles gathered above stay valid, since
  // `dcps` holds its own handles to them.
  for (const fs::path& p : files) found.insert(p.native());
  {
    std::lock_guard lock(cache.dcp_cameras_mutex);
    std::erase_if(cache.dcp_cameras, [&](const auto& e) { return !found.contains(e.first); });
  }
  {
    std::lock_guard lock(cache.dcp_profiles_mutex);
    cache.dcp_profiles.retain([&](const std::string& k) { return found.contains(k); });
  }
  {
    std::lock_guard lock(cache.xmp_looks_mutex);
    cache.xmp_looks.retain([&](const std::string& k) { return found.contains(k); });
  }

  // The photo's own DCP, the built-ins and the built-in looks.
  ProfileHandle embedded;
  // A DCP that does not parse is skipped without an error line, and `embedded` stays null, which
  // the choice of a base below tests for.
  if (const auto bytes = model::photo_dcp_bytes(photo)) {
    if (auto p = model::camera_profile_from_dcp(*bytes)) {
      embedded = std::make_shared<const model::CameraProfile>(std::move(*p));
      lib.profiles.push_back(embedded);
    }
  }
  if (auto p = model::standard_profile_with_fallback(photo))
    lib.profiles.push_back(std::make_shared<const model::CameraProfile>(std::move(*p)));
  if (auto p = model::builtin_color_profile(photo))
    lib.profiles.push_back(std::make_shared<const model::CameraProfile>(std::move(*p)));
  LookGroups groups;
  if (const auto base = model::builtin_look_base_profile(photo)) {
    for (const auto& look : interop::builtin_looks()) {
      auto p = apply_look_to_base(*look, *base);
      if (!p) continue;
      // The group is filed before the profile is moved into the list, as the name and uuid are
      // read from it.
      insert_look_group(groups, p->name, p->enhanced->uuid,
                        std::string(interop::kBuiltinLookGroup));
      lib.profiles.push_back(std::make_shared<const model::CameraProfile>(std::move(*p)));
    }
  }
  // The profiles before this index are the photo's own and the built-in ones. Everything later is
  // appended, so an index below `builtins` tells that a file is shadowed by one of them.
  const std::size_t builtins = lib.profiles.size();
  auto shadowed_note = [&](const fs::path& path, const model::CameraProfile& p) {
    lib.notes.push_back(
        fmt::format("{}: {} for {} is shadowed by the built-in profile of that name", path.string(),
                    p.name, p.camera));
  };

  // DCP files: a built-in of the same name and camera comes first; equal copies are one.
  std::vector<std::pair<ProfileHandle, fs::path>> accepted;
  for (auto& [profile, path] : dcps) {
    const auto first = lib.profiles.begin();
    if (std::any_of(first, first + static_cast<std::ptrdiff_t>(builtins),
                    [&](const ProfileHandle& b) { return same_identity(*b, *profile); })) {
      shadowed_note(path, *profile);
      continue;
    }
    // Only copies equal in content are dropped. Two DCPs with the same name and camera but
    // different content both stay and get labels below.
    if (std::any_of(accepted.begin(), accepted.end(), [&](const auto& a) {
          return same_identity(*a.first, *profile) && model::camera_profile_eq(*a.first, *profile);
        }))
      continue;
    accepted.emplace_back(profile, path);
    lib.profiles.push_back(profile);
  }

  // Labels of the DCP profiles that share a name and camera.
  std::vector<std::pair<ProfileHandle, fs::path>> colliding;
  for (const auto& a : accepted) {
    // The count includes the profile itself, so more than one means another shares its identity.
    if (std::count_if(accepted.begin(), accepted.end(),
                      [&](const auto& o) { return same_identity(*o.first, *a.first); }) > 1)
      colliding.push_back(a);
  }
  auto labels = std::make_shared<std::vector<std::pair<ProfileHandle, std::string>>>();
  for (const auto& [profile, path] : colliding) {
    std::string shown = display_path(path, cache.folders);
    for (const auto& [other, other_path] : colliding) {
      // Two folders can each hold "X/y.dcp", and the relative path would then label both profiles
      // alike; in that case the full path is shown.
      if (other_path != path && same_identity(*other, *profile) &&
          display_path(other_path, cache.folders) == shown) {
        shown = path.string();
        break;
      }
    }
    labels->emplace_back(profile, fmt::format("{} ({})", profile->name, shown));
  }
  lib.labels = std::move(labels);

  // XMP profiles and looks, each on the base it names or the first suitable one.
  std::vector<ProfileHandle> bases;
  // Enhanced profiles are left out because a look cannot be applied on top of another. The list
  // keeps its order: the photo's own DCP, the built-ins, then the DCP files.
  for (const ProfileHandle& p : lib.profiles)
    if (!p->enhanced) bases.push_back(p);
  for (const fs::path& path : xmps) {
    auto look = xmp_look(path, cache);
    if (!look) {
      record(path, look.error());
      continue;
    }
    const interop::ParsedLook& l = **look;
    auto qualifies = [&](const ProfileHandle& b) {
      // A trial run of the whole application, validation included. Passing false keeps a base that
      // is merely being tried from registering the look's source.
      return apply_look_to_base(l, *b, false).has_value();
    };
    auto first_named = [&](std::string_view name) -> ProfileHandle {
      for (const ProfileHandle& b : bases)
        if (b->name == name && qualifies(b)) return b;
      return nullptr;
    };
    ProfileHandle base;
    // A look that names its base gets no substitute. One that names none tries "Adobe Standard",
    // then the embedded profile's name, then the standard built-in, and at last any base that
    // qualifies.
    if (l.base_profile) {
      base = first_named(*l.base_profile);
    } else {
      base = first_named("Adobe Standard");
      if (!base && embedded) base = first_named(embedded->name);
      if (!base) base = first_named(model::kTrevanokeStandardName);
      if (!base) {
        for (const ProfileHandle& b : bases) {
          if (qualifies(b)) {
            base = b;
            break;
          }
        }
      }
    }
    if (!base) {
      lib.errors.push_back(path.string() + ": Missing matching base camera profile " +
                           l.base_profile.value_or(""));
      continue;
    }
    auto result = apply_look_to_base(l, *base);
    if (!result) {
      record(path, result.error());
      continue;
    }
    const auto taken =
        std::find_if(lib.profiles.begin(), lib.profiles.end(),
                     [&](const ProfileHandle& p) { return same_identity(*p, *result); });
    // The first profile with a name and camera keeps them. With `builtins` at 5, a clash at index
    // 3 is noted as shadowed, while one at index 7, which came from a file, is dropped silently.
    if (taken != lib.profiles.end()) {
      if (taken - lib.profiles.begin() < static_cast<std::ptrdiff_t>(builtins))
        shadowed_note(path, *result);
      continue;
    }
    insert_look_group(groups, result->name, result->enhanced->uuid, l.group);
    lib.profiles.push_back(std::make_shared<const model::CameraProfile>(std::move(*result)));
  }
  lib.looks = std::make_shared<const LookGroups>(std::move(groups));

  // Sorting brings equal lines together, which unique needs to remove repeats.
  std::sort(lib.errors.begin(), lib.errors.end());
  lib.errors.erase(std::unique(lib.errors.begin(), lib.errors.end()), lib.errors.end());
  // This must come last, since it breaks the meaning of `builtins`. Being stable, it leaves
  // profiles of the same name in the order they were added; labels are unaffected because they
  // hold handles, not positions.
  std::stable_sort(
      lib.profiles.begin(), lib.profiles.end(),
      [](const ProfileHandle& a, const ProfileHandle& b) { return a->name < b->name; });
  return lib;
}

}  // namespace trevanoke::core

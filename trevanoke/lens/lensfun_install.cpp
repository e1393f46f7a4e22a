/*
 * Installs, reads back and caches a copy of a Lensfun database. An install reads the source files
 * into memory, parses them as a check, writes them to a sub-folder named by the version and
 * finishes with the manifest. A load goes the other way: manifest first, then the sub-folder it
 * names, then the digest comparison and the parse. Both directions share one file reader and one
 * digest function, so names, order and bytes are treated alike. The cache watches only the
 * manifest's time and size, so a change to the XML files alone does not trigger a reload.
 */
#include "trevanoke/lens/lensfun_install.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "trevanoke/base/digest.h"
#include "trevanoke/base/json.h"
#include "trevanoke/base/temp_file.h"
#include "trevanoke/base/text.h"
#include "trevanoke/lens/lens_text.h"
#include "trevanoke/lens/lensfun_xml.h"

namespace trevanoke::lens {
namespace fs = std::filesystem;
namespace json = base::json;
using base::ErrorKind;

namespace {

// The position of a key here is the index that read_manifest_field switches on, and also the place
// of its value in the array form. Reordering the keys means reordering that switch.
constexpr std::array<std::string_view, 7> kManifestKeys = {
    "version", "url", "bytes", "sha256", "downloaded", "lenses", "cameras"};

// Stores one value in the field for its index and returns false when the JSON type does not fit.
// Nothing is converted: a quoted number, a negative size or a fractional version fails. Both
// callers keep the index below seven, so the default case is the last key.
bool read_manifest_field(std::size_t index, const json::Value& v, LensfunManifest& m) {
  auto unsigned_of = [&](std::uint64_t& out) {
    if (!v.is_number() || v.number_kind() != json::NumberKind::kUnsigned) return false;
    out = v.as_unsigned();
    return true;
  };
  auto string_of = [&](std::string& out) {
    if (!v.is_string()) return false;
    out = v.as_string();
    return true;
  };
  switch (index) {
    case 0:
      if (!v.is_number()) return false;
      if (v.number_kind() == json::NumberKind::kSigned) {
        m.version = v.as_signed();
        return true;
      }
      // The bound keeps the cast from wrapping: 9223372036854775807 is accepted, one more is
      // refused.
      if (v.number_kind() == json::NumberKind::kUnsigned &&
          v.as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX)) {
        m.version = static_cast<std::int64_t>(v.as_unsigned());
        return true;
      }
      return false;
    case 1:
      return string_of(m.url);
    case 2:
      return unsigned_of(m.bytes);
    case 3:
      return string_of(m.sha256);
    case 4:
      return string_of(m.downloaded);
    case 5:
      return unsigned_of(m.lenses);
    default:
      return unsigned_of(m.cameras);
  }
}

// Only the text after the last dot counts: "a.XML" passes, "a.xml.bak" does not, and neither does
// a file named just ".xml", whose dot is at position 0.
bool has_xml_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return base::ascii_lowercase(std::string_view(name).substr(dot + 1)) == "xml";
}

// Files are held in memory so that the digest, the parser and the installer's copy all work on the
// same bytes.
struct DatabaseFile {
  std::string name;
  std::string text;
};

// Every database file of the folder, size-checked before it is read, in load order.
base::Result<std::vector<DatabaseFile>> read_database_files(const fs::path& folder) {
  TREVANOKE_ASSIGN_OR_RETURN(const std::vector<fs::path> paths, lensfun_database_files(folder));
  std::vector<DatabaseFile> out;
  std::uint64_t total = 0;
  for (const fs::path& path : paths) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) {
      return base::fail(ErrorKind::kIo, fmt::format("Could not read {}: {}",
                                                    base::utf8_lossy(path.string()), ec.message()));
    }
    // The running total is checked before the file is read, so a huge file is refused without
    // being loaded. A total of exactly 32 MiB still passes.
    total += size;
    if (total > LensfunLoadLimits::kMaxTotalBytes) {
      return base::fail(ErrorKind::kTooLarge, "The Lensfun database is too large");
    }
    TREVANOKE_ASSIGN_OR_RETURN(std::string text, read_whole_file(path));
    if (!base::is_valid_utf8(text)) {
      return base::fail(ErrorKind::kCorrupt,
                        fmt::format("{} isn't UTF-8 text", base::utf8_lossy(path.string())));
    }
    out.push_back({base::utf8_lossy(path.filename().string()), std::move(text)});
  }
  return out;
}

// The NUL keeps name and content apart: without it, name "ab" with text "c" would hash like name
// "a" with text "bc". The byte count covers contents only, so files of 10 and 20 bytes give 30.
// Renaming a file changes the digest but not the count.
LensfunFilesDigest digest_of(const std::vector<DatabaseFile>& files) {
  std::string joined;
  LensfunFilesDigest d;
  for (const DatabaseFile& f : files) {
    joined += f.name;
    joined += '\0';
    joined += f.text;
    d.bytes += f.text.size();
  }
  d.sha256 = base::to_hex(base::sha256(joined));
  return d;
}

}  // namespace

std::optional<LensfunManifest> parse_lensfun_manifest(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  LensfunManifest m;
  if (doc->is_array()) {
    const json::Array& items = doc->as_array();
    if (items.size() != kManifestKeys.size()) return std::nullopt;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!read_manifest_field(i, items[i], m)) return std::nullopt;
    }
    return m;
  }
  if (!doc->is_object()) return std::nullopt;
  std::array<bool, 7> seen{};
  for (const json::Member& member : doc->as_object()) {
    const auto it = std::find(kManifestKeys.begin(), kManifestKeys.end(), member.key);
    if (it == kManifestKeys.end()) continue;
    const std::size_t i = static_cast<std::size_t>(it - kManifestKeys.begin());
    // A repeated key makes the whole manifest invalid, so neither of the two values is picked
    // silently.
    if (seen[i]) return std::nullopt;
    seen[i] = true;
    if (!read_manifest_field(i, member.value, m)) return std::nullopt;
  }
  // A missing key is refused as well; otherwise the field's default, such as 0 bytes, would pass
  // for a recorded value.
  if (!std::all_of(seen.begin(), seen.end(), [](bool b) { return b; })) return std::nullopt;
  return m;
}

std::string write_lensfun_manifest(const LensfunManifest& m) {
  json::Writer w(json::Style::kPretty);
  w.begin_object();
  w.key("version");
  w.i64(m.version);
  w.field_string("url", m.url);
  w.field_u64("bytes", m.bytes);
  w.field_string("sha256", m.sha256);
  w.field_string("downloaded", m.downloaded);
  w.field_u64("lenses", m.lenses);
  w.field_u64("cameras", m.cameras);
  w.end_object();
  return w.take() + "\n";
}

// An absent file, one that is not UTF-8 and one that does not parse all give the same empty
// result, which callers treat as not installed.
std::optional<LensfunManifest> read_lensfun_manifest(const fs::path& folder) {
  auto text = read_whole_file(folder / kLensfunManifestName);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return parse_lensfun_manifest(*text);
}

base::Result<std::vector<fs::path>> lensfun_database_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  const std::string shown = base::utf8_lossy(folder.string());
  if (ec) {
    return std::unexpected(base::with_context(fmt::format("Could not read {}", shown),
                                              base::make_error(ErrorKind::kIo, ec.message())));
  }
  std::vector<fs::path> paths;
  // An iterator that reports an error becomes the end iterator, so a failed listing can leave this
  // loop just as a finished one does. The check of ec after the loop tells them apart.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (has_xml_extension(it->path().filename().string())) paths.push_back(it->path());
  }
  if (ec) {
    return std::unexpected(base::with_context(fmt::format("Could not read {}", shown),
                                              base::make_error(ErrorKind::kIo, ec.message())));
  }
  if (paths.empty()) {
    return base::fail(ErrorKind::kInvalid, fmt::format("No Lensfun database files in {}", shown));
  }
  // Directory order is unspecified, while the digest and the order of entries in the database both
  // depend on file order.
  std::sort(paths.begin(), paths.end());
  if (paths.size() > LensfunLoadLimits::kMaxFiles) {
    return base::fail(ErrorKind::kTooLarge, "Too many Lensfun database files");
  }
  return paths;
}

base::Result<LensfunFilesDigest> lensfun_files_digest(const fs::path& folder) {
  TREVANOKE_ASSIGN_OR_RETURN(const std::vector<DatabaseFile> files, read_database_files(folder));
  return digest_of(files);
}

base::Result<model::LensfunDatabase> load_lensfun_files(const fs::path& folder,
                                                        const LensfunManifest* manifest) {
  TREVANOKE_ASSIGN_OR_RETURN(const std::vector<DatabaseFile> files, read_database_files(folder));
  if (manifest) {
    // The installer recorded what it copied; anything else in the folder (a damaged or partly
    // replaced copy) is refused rather than half read.
    const LensfunFilesDigest d = digest_of(files);
    // Compared before any parsing, so a mismatch is reported as such and not as some XML error
    // further on.
    if (d.bytes != manifest->bytes || d.sha256 != manifest->sha256) {
      return base::fail(ErrorKind::kCorrupt,
                        "The Lensfun database files don't match their manifest");
    }
  }
  model::LensfunDatabase db;
  for (const DatabaseFile& f : files) {
    // Each file appends to the same database. An error in any file drops everything gathered so
    // far, since db is local.
    auto parsed = parse_lensfun_xml(f.text, db);
    if (!parsed) {
      return std::unexpected(
          base::with_context(fmt::format("Lensfun database file {}", f.name), parsed.error()));
    }
  }
  return db;
}

// An install may replace the manifest between reading it and reading the files it names. After a
// failed load the manifest is read again: if it is equal, the failure is genuine and is returned;
// if it differs or can't be read, the load starts over with the new one.
base::Result<InstalledLensfun> load_installed_lensfun(const fs::path& folder) {
  for (int load = 1;; ++load) {
    std::optional<LensfunManifest> manifest = read_lensfun_manifest(folder);
    if (!manifest) return base::fail(ErrorKind::kInvalid, "Lensfun profiles aren't installed");
    const fs::path database_folder = folder / fmt::format("{}", manifest->version);
    auto db = load_lensfun_files(database_folder, &*manifest);
    if (db) {
      InstalledLensfun out;
      out.version = manifest->version;
      out.database = std::move(*db);
      // The XML parser does not set the database's version, so it is filled in here from the
      // manifest.
      out.database.version = manifest->version;
      out.manifest = std::move(*manifest);
      return out;
    }
    if (load == 3) return std::unexpected(db.error());
    const std::optional<LensfunManifest> again = read_lensfun_manifest(folder);
    if (again && *again == *manifest) return std::unexpected(db.error());
  }
}

std::shared_ptr<const InstalledLensfun> cached_installed_lensfun(LensfunCache& cache,
                                                                 const fs::path& folder) {
  std::error_code ec;
  const fs::path manifest_path = folder / kLensfunManifestName;
  // Time and size are taken before the load. If the manifest is replaced while loading, the stored
  // key is the older one and the next call sees a difference.
  const fs::file_time_type modified = fs::last_write_time(manifest_path, ec);
  std::uintmax_t size = 0;
  bool present = !ec;
  if (present) {
    size = fs::file_size(manifest_path, ec);
    present = !ec;
  }
  using State = LensfunCache::State;
  std::shared_ptr<const InstalledLensfun> previous;
  {
    std::lock_guard lock(cache.mutex);
    // The initial kEmpty state matches neither case, so the first call never returns early.
    const bool same_key = (cache.state == State::kManifestAbsent && !present) ||
                          (cache.state == State::kManifestPresent && present &&
                           cache.modified == modified && cache.size == size);
    if (same_key) {
      const auto now = std::chrono::steady_clock::now();
      // After a failure at second 100, a call at second 129 still gets the stored result and one
      // at second 130 loads again. Without a recorded failure the stored result has no expiry.
      if (!cache.failed_at || now < *cache.failed_at ||
          now - *cache.failed_at < std::chrono::seconds(30)) {
        return cache.result;
      }
    }
    // Only the pointer is copied under the lock. The load runs with the mutex free, so other
    // callers don't wait for it; two of them may load at once, and the last to finish sets the
    // cache.
    previous = cache.result;
  }
  // Stays null when there is no manifest: removing it takes the database out of use, unlike a
  // failed load.
  std::shared_ptr<const InstalledLensfun> result;
  std::optional<std::chrono::steady_clock::time_point> failed_at;
  if (present) {
    auto loaded = load_installed_lensfun(folder);
    if (loaded) {
      result = std::make_shared<const InstalledLensfun>(std::move(*loaded));
    } else {
      std::fprintf(stderr, "Lensfun profiles: %s\n", loaded.error().message.c_str());
      failed_at = std::chrono::steady_clock::now();
      // A failed reload keeps the database that was in use, so a half-replaced install never
      // takes the corrections away.
      result = previous;
    }
  }
  std::lock_guard lock(cache.mutex);
  cache.state = present ? State::kManifestPresent : State::kManifestAbsent;
  cache.modified = present ? modified : fs::file_time_type{};
  cache.size = present ? size : 0;
  cache.result = result;
  cache.failed_at = failed_at;
  return result;
}

// The result may be null, from a fixed source that holds none, a folder source without a cache, or
// a folder with nothing loaded.
std::shared_ptr<const InstalledLensfun> shared_lens_profile(const LensfunSource& source) {
  if (const auto* fixed = std::get_if<LensfunFixedSource>(&source)) return fixed->installed;
  const auto& folder = std::get<LensfunFolderSource>(source);
  if (!folder.cache) return nullptr;
  return cached_installed_lensfun(*folder.cache, folder.folder);
}

base::Result<bool> install_lensfun_database(const fs::path& source, const fs::path& lensfun_folder,
                                            std::int64_t version) {
  if (read_lensfun_manifest(lensfun_folder)) return false;
  TREVANOKE_ASSIGN_OR_RETURN_CONTEXT(const std::vector<DatabaseFile> files,
                                     read_database_files(source),
                                     "Could not read the Lensfun database to install");
  // Parsed only to prove that the source reads as a database and to count lenses and cameras; the
  // copy is made from the raw text.
  model::LensfunDatabase db;
  for (const DatabaseFile& f : files) {
    auto parsed = parse_lensfun_xml(f.text, db);
    if (!parsed) {
      return std::unexpected(
          base::with_context(fmt::format("Lensfun database file {}", f.name), parsed.error()));
    }
  }
  const fs::path target = lensfun_folder / fmt::format("{}", version);
  std::error_code ec;
  // A load reads every XML file in this folder, so one left from an earlier attempt would alter
  // the digest.
  fs::remove_all(target, ec);
  fs::create_directories(target, ec);
  if (ec) {
    return base::fail(ErrorKind::kIo, fmt::format("Could not create {}: {}",
                                                  base::utf8_lossy(target.string()), ec.message()));
  }
  for (const DatabaseFile& f : files) {
    // The names written are the ones that get hashed. If a write fails there is still no readable
    // manifest, so a later call starts the install again.
    TREVANOKE_TRY(base::write_file_atomic(target / f.name, f.text));
  }
  const LensfunFilesDigest digest = digest_of(files);
  LensfunManifest m;
  m.version = version;
  m.url = "file://" + base::utf8_lossy(source.string());
  m.bytes = digest.bytes;
  m.sha256 = digest.sha256;
  // Cut to whole seconds so that no fraction is printed before the "Z".
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  m.downloaded = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now);
  m.lenses = db.lenses.size();
  m.cameras = db.cameras.size();
  TREVANOKE_TRY(
      base::write_file_atomic(lensfun_folder / kLensfunManifestName, write_lensfun_manifest(m)));
  return true;
}

}  // namespace trevanoke::lens

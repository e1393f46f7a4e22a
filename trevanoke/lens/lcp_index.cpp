/*
 * Keeps a JSON cache of the lens identities found in profile files, so that unchanged files need
 * not be parsed again. A run loads the old index, splits its records into those of the scanned
 * folders and those of other folders, processes the files in parallel, and writes a new index if
 * something changed. The parallel tasks share the old records read-only and each fills its own
 * outcome slot; merging happens afterwards on the calling thread. Index reading is strict: one
 * malformed record rejects the whole index, which is then rebuilt from the files.
 */
#include "trevanoke/lens/lcp_index.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <unordered_map>

#include "trevanoke/base/digest.h"
#include "trevanoke/base/json.h"
#include "trevanoke/base/pool.h"
#include "trevanoke/base/temp_file.h"
#include "trevanoke/base/text.h"
#include "trevanoke/lens/lens_text.h"

namespace trevanoke::lens {
namespace fs = std::filesystem;
namespace json = base::json;

namespace {

// Reads the fields of an object (each key once; unknown keys skipped) or of an array (exactly
// `names.size()` values in order). `read(i, value)` reads field i; `required` says which
// fields must be present.
template <std::size_t N, class Read>
bool read_record(const json::Value& v, const std::array<std::string_view, N>& names,
                 const std::array<bool, N>& required, Read&& read) {
  // The array form has no way to leave a field out, so `required` is not consulted here; an
  // optional field holds its place with null where its reader accepts that.
  if (v.is_array()) {
    const json::Array& items = v.as_array();
    if (items.size() != N) return false;
    for (std::size_t i = 0; i < N; ++i) {
      if (!read(i, items[i])) return false;
    }
    return true;
  }
  if (!v.is_object()) return false;
  std::array<bool, N> seen{};
  for (const json::Member& m : v.as_object()) {
    const auto it = std::find(names.begin(), names.end(), m.key);
    if (it == names.end()) continue;
    const std::size_t i = static_cast<std::size_t>(it - names.begin());
    // A repeated key fails the record rather than letting the later value win. Fields already read
    // stay in the caller's object, so callers must discard it on failure.
    if (seen[i]) return false;
    seen[i] = true;
    if (!read(i, m.value)) return false;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (required[i] && !seen[i]) return false;
  }
  return true;
}

// Numbers of another kind fail instead of being converted.
bool read_u64(const json::Value& v, std::uint64_t& out) {
  if (!v.is_number() || v.number_kind() != json::NumberKind::kUnsigned) return false;
  out = v.as_unsigned();
  return true;
}

bool read_u32(const json::Value& v, std::uint32_t& out) {
  std::uint64_t u = 0;
  // The range is tested before the cast, which would otherwise turn 4294967296 into 0.
  if (!read_u64(v, u) || u > UINT32_MAX) return false;
  out = static_cast<std::uint32_t>(u);
  return true;
}

bool read_f32(const json::Value& v, float& out) {
  if (!v.is_number()) return false;
  out = static_cast<float>(v.as_double());
  return true;
}

bool read_text(const json::Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.as_string();
  return true;
}

bool read_flag(const json::Value& v, bool& out) {
  if (!v.is_bool()) return false;
  out = v.as_bool();
  return true;
}

// `id` must be freshly made, because lens names are appended to it. The case numbers below are
// positions in kNames, so a new field needs a change in both arrays, the switch and
// write_identity; inserting it in the middle would also shift the array form.
bool read_identity(const json::Value& v, LcpIdentity& id) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "make",          "lens",         "lens_id",  "lens_info",
      "name",          "profile_name", "raw",      "prefer_metadata_distortion",
      "sensor_factor", "distortion",   "vignette", "chromatic"};
  // Only lens_id and lens_info may be missing, and null means the same as missing for them.
  static constexpr std::array<bool, 12> kRequired = {true, true, false, false, true, true,
                                                     true, true, true,  true,  true, true};
  return read_record(v, kNames, kRequired, [&](std::size_t i, const json::Value& f) {
    switch (i) {
      case 0:
        return read_text(f, id.make);
      case 1:
        if (!f.is_array()) return false;
        for (const json::Value& s : f.as_array()) {
          if (!s.is_string()) return false;
          id.lens.push_back(s.as_string());
        }
        return true;
      case 2: {
        if (f.is_null()) return true;
        std::uint32_t u = 0;
        if (!read_u32(f, u)) return false;
        id.lens_id = u;
        return true;
      }
      case 3: {
        if (f.is_null()) return true;
        // The four values are read into a local array first, so lens_info is set only when all of
        // them are numbers.
        if (!f.is_array() || f.as_array().size() != 4) return false;
        std::array<float, 4> info{};
        for (std::size_t k = 0; k < 4; ++k) {
          if (!read_f32(f.as_array()[k], info[k])) return false;
        }
        id.lens_info = info;
        return true;
      }
      case 4:
        return read_text(f, id.name);
      case 5:
        return read_text(f, id.profile_name);
      case 6:
        return read_flag(f, id.raw);
      case 7:
        return read_flag(f, id.prefer_metadata_distortion);
      case 8:
        return read_f32(f, id.sensor_factor);
      case 9:
        return read_flag(f, id.distortion);
      case 10:
        return read_flag(f, id.vignette);
      default:
        return read_flag(f, id.chromatic);
    }
  });
}

bool read_index_record(const json::Value& v, LcpIndexRecord& r) {
  static constexpr std::array<std::string_view, 5> kNames = {"path", "len", "modified",
                                                             "identities", "sha256"};
  static constexpr std::array<bool, 5> kRequired = {true, true, true, false, false};
  // The array form has the four values of the original layout; the digest is an object key.
  if (v.is_array() && v.as_array().size() == 4) {
    // Pads a copy to five values, so the nested call skips this branch and takes the ordinary
    // array path.
    json::Value padded = v;
    padded.as_array().push_back(json::Value::string(""));
    return read_index_record(padded, r);
  }
  return read_record(v, kNames, kRequired, [&](std::size_t i, const json::Value& f) {
    switch (i) {
      case 0:
        return read_text(f, r.path);
      case 1:
        return read_u64(f, r.len);
      case 2:
        if (!f.is_array() || f.as_array().size() != 2) return false;
        // The nanoseconds are the part below one second, as unix_time produces them; a larger
        // value fails the record.
        return read_u64(f.as_array()[0], r.seconds) && read_u32(f.as_array()[1], r.nanoseconds) &&
               r.nanoseconds <= 999'999'999;
      case 3: {
        // Null records a file that gave no identities because it didn't parse. It stays distinct
        // from an empty list.
        if (f.is_null()) return true;
        if (!f.is_array()) return false;
        std::vector<LcpIdentity> ids;
        for (const json::Value& item : f.as_array()) {
          LcpIdentity id;
          if (!read_identity(item, id)) return false;
          ids.push_back(std::move(id));
        }
        r.identities = std::move(ids);
        return true;
      }
      default:
        return read_text(f, r.sha256);
    }
  });
}

// Writes the object form that read_identity accepts. Absent optional values are written as null,
// so the keys are the same for every identity.
void write_identity(json::Writer& w, const LcpIdentity& id) {
  w.begin_object();
  w.field_string("make", id.make);
  w.key("lens");
  w.begin_array();
  for (const std::string& l : id.lens) w.string(l);
  w.end_array();
  w.key("lens_id");
  if (id.lens_id) {
    w.u64(*id.lens_id);
  } else {
    w.null();
  }
  w.key("lens_info");
  if (id.lens_info) {
    w.begin_array();
    for (float f : *id.lens_info) w.f32(f);
    w.end_array();
  } else {
    w.null();
  }
  w.field_string("name", id.name);
  w.field_string("profile_name", id.profile_name);
  w.field_bool("raw", id.raw);
  w.field_bool("prefer_metadata_distortion", id.prefer_metadata_distortion);
  w.field_f32("sensor_factor", id.sensor_factor);
  w.field_bool("distortion", id.distortion);
  w.field_bool("vignette", id.vignette);
  w.field_bool("chromatic", id.chromatic);
  w.end_object();
}

// Seconds and nanoseconds since 1970 of a file time; none before 1970.
std::optional<std::pair<std::uint64_t, std::uint32_t>> unix_time(fs::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch());
  if (ns.count() < 0) return std::nullopt;
  const auto count = static_cast<std::uint64_t>(ns.count());
  // Splits the count at whole seconds: 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
  return std::pair{count / 1'000'000'000u, static_cast<std::uint32_t>(count % 1'000'000'000u)};
}

// What one task leaves for the merge. `identities` goes to the caller and `record` to the new
// index. `reused` marks an old record that still holds and `fresh` a newly made one; with neither
// set, the file leaves nothing in the index.
struct FileOutcome {
  std::optional<std::vector<LcpIdentity>> identities;
  std::optional<LcpIndexRecord> record;
  bool reused = false;
  bool fresh = false;
};

}  // namespace

// Checks the structure only. Whether the format and build fit the running program is decided in
// build_lens_profile_index.
std::optional<LcpIndex> parse_lcp_index(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  LcpIndex index;
  static constexpr std::array<std::string_view, 3> kNames = {"format", "build", "files"};
  static constexpr std::array<bool, 3> kRequired = {true, true, true};
  const bool ok = read_record(*doc, kNames, kRequired, [&](std::size_t i, const json::Value& f) {
    switch (i) {
      case 0:
        return read_u32(f, index.format);
      case 1:
        return read_text(f, index.build);
      default:
        if (!f.is_array()) return false;
        for (const json::Value& item : f.as_array()) {
          LcpIndexRecord r;
          if (!read_index_record(item, r)) return false;
          index.files.push_back(std::move(r));
        }
        return true;
    }
  });
  if (!ok) return std::nullopt;
  return index;
}

std::string write_lcp_index(const LcpIndex& index) {
  json::Writer w;
  w.begin_object();
  w.key("format");
  w.u64(index.format);
  w.field_string("build", index.build);
  w.key("files");
  w.begin_array();
  for (const LcpIndexRecord& r : index.files) {
    w.begin_object();
    w.field_string("path", r.path);
    w.field_u64("len", r.len);
    w.key("modified");
    w.begin_array();
    w.u64(r.seconds);
    w.u64(r.nanoseconds);
    w.end_array();
    w.key("identities");
    if (r.identities) {
      w.begin_array();
      for (const LcpIdentity& id : *r.identities) write_identity(w, id);
      w.end_array();
    } else {
      // Must stay distinct from an empty array, so that a file that didn't parse is still known as
      // such when the index is read back.
      w.null();
    }
    w.field_string("sha256", r.sha256);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

// The result has one element per entry of `files`, in the same order; an element is empty when the
// file was too large, unreadable or not a profile. Without a location, nothing is loaded or
// stored.
std::vector<std::optional<std::vector<LcpIdentity>>> build_lens_profile_index(
    const std::vector<fs::path>& folders, const std::vector<LcpFileStamp>& files,
    const std::optional<LensProfileIndexLocation>& location) {
  std::vector<LcpIndexRecord> old_records;
  if (location) {
    if (base::Result<std::string> text = read_whole_file(location->path)) {
      std::optional<LcpIndex> index = parse_lcp_index(*text);
      // An index of another format or build is ignored as a whole, so all files are parsed again.
      // This matters when a new build derives identities differently.
      if (index && index->format == 1 && index->build == location->build_id) {
        old_records = std::move(index->files);
      }
    }
  }
  std::map<fs::path, LcpIndexRecord> current;
  std::vector<LcpIndexRecord> others;
  std::map<fs::path, bool> folder_exists;
  for (LcpIndexRecord& r : old_records) {
    const fs::path path(r.path);
    const fs::path parent = path.parent_path();
    // Folders are compared as given, without normalizing, so `folders` must be spelled like the
    // parents of the recorded paths.
    if (std::find(folders.begin(), folders.end(), parent) != folders.end()) {
      current[path] = std::move(r);
      continue;
    }
    if (parent.empty()) continue;
    // Caches the answer per folder, so the file system is asked once however many records lie in
    // it. Records of a folder that is gone are not carried over.
    auto [it, inserted] = folder_exists.try_emplace(parent, false);
    if (inserted) {
      std::error_code ec;
      it->second = fs::is_directory(parent, ec);
    }
    if (it->second) others.push_back(std::move(r));
  }

  // Sized before the tasks start, so the vector doesn't reallocate and each task can write its own
  // element without a lock. `current` must not be changed while they run.
  std::vector<FileOutcome> outcomes(files.size());
  auto work = [&](std::size_t i) {
    const LcpFileStamp& f = files[i];
    FileOutcome& out = outcomes[i];
    const std::optional<std::pair<std::uint64_t, std::uint32_t>> time =
        f.modified ? unix_time(*f.modified) : std::nullopt;
    // A file above the reader's bound is never a usable profile: it is not read at all.
    if (f.size > kMaxLcpBytes) return;
    // The content is read and hashed even for a file that turns out unchanged; a matching record
    // saves the parsing, not the reading.
    const base::Result<std::string> text = read_lcp_file(f.path);
    if (!text) return;
    const std::string digest = base::to_hex(base::sha256(*text));
    if (time) {
      const auto it = current.find(f.path);
      // Size and time alone can't tell a file rewritten within one time step: the content
      // digest must match too before the record is trusted.
      if (it != current.end() && it->second.len == f.size && it->second.seconds == time->first &&
          it->second.nanoseconds == time->second && it->second.sha256 == digest) {
        // Copied rather than moved, because other tasks may be searching `current` at the same
        // time.
        out.identities = it->second.identities;
        out.record = it->second;
        out.reused = true;
        return;
      }
    }
    // Such a file gets no record, so it is examined again on the next run.
    if (!base::is_valid_utf8(*text)) return;
    // A failed parse leaves the identities empty, but the file is still recorded below, so it
    // isn't parsed again until it changes.
    if (auto entries = parse_lcp(*text)) out.identities = lcp_identities(*entries);
    const std::string path_text = f.path.string();
    // The record needs a time to compare later and a path that can be stored as JSON text. A file
    // lacking either still returns its identities but is not cached.
    if (time && base::is_valid_utf8(path_text)) {
      out.record =
          LcpIndexRecord{path_text, f.size, time->first, time->second, digest, out.identities};
      out.fresh = true;
    }
  };
  base::PoolOptions<base::Error> options;
  (void)base::parallel_for(
      files.size(),
      [&](std::size_t i) -> base::Status {
        // Failures stay in the file's own outcome, so one bad file doesn't stop the others and the
        // status is always success.
        work(i);
        return {};
      },
      options);

  std::vector<std::optional<std::vector<LcpIdentity>>> result;
  result.reserve(files.size());
  std::size_t reused = 0;
  bool fresh = false;
  for (const FileOutcome& o : outcomes) {
    result.push_back(o.identities);
    reused += o.reused ? 1 : 0;
    fresh = fresh || o.fresh;
  }
  // Nothing is written when no record is new and all old ones of the scanned folders were reused.
  // With five old records and one file deleted, reused is 4 against 5 and the index is rewritten.
  // Dropping records of other folders doesn't cause a write by itself.
  if (!location || (!fresh && reused == current.size())) return result;

  LcpIndex index;
  // Only the build is set; the format stays at the value LcpIndex starts with, which has to match
  // the 1 tested on loading or the index would be discarded each time.
  index.build = location->build_id;
  // Records of deleted files disappear here, since only files from this run have outcomes. Moving
  // is fine because the result already holds its own copies.
  for (FileOutcome& o : outcomes) {
    if (o.record) index.files.push_back(std::move(*o.record));
  }
  for (LcpIndexRecord& r : others) index.files.push_back(std::move(r));
  // Errors in creating the folder or writing the index are ignored: the result is complete without
  // the cache, and a later run can build it again.
  std::error_code ec;
  const fs::path folder = location->path.has_parent_path() ? location->path.parent_path() : ".";
  fs::create_directories(folder, ec);
  (void)base::write_file_atomic(location->path, write_lcp_index(index));
  return result;
}

}  // namespace trevanoke::lens

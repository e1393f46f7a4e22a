/*
 * Keeps a shared list of the profile files in a set of folders and answers later scans from a
 * cache while nothing there has changed. A scan compares the folders' modification times first,
 * then the stamps of the files listed, and asks the index builder for identities only when neither
 * settles it. A profile file works out its display texts once from its identities and reads its
 * full entries later, when a correction first needs them. The mutex guards the cache but isn't
 * held while the disk is read, so two scans may do the same work and the later to finish sets the
 * cache.
 */
#include "trevanoke/lens/lcp_store.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "trevanoke/base/text.h"
#include "trevanoke/lens/lcp_correction.h"
#include "trevanoke/lens/lcp_matching.h"
#include "trevanoke/lens/lens_text.h"
#include "trevanoke/model/lens_choice.h"

namespace trevanoke::lens {
namespace fs = std::filesystem;

namespace {

// Only what follows the last dot counts, in either case: "A.LCP" passes and "a.lcp.bak" doesn't. A
// bare ".lcp" is refused because its dot stands first.
bool has_lcp_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return base::ascii_lowercase(std::string_view(name).substr(dot + 1)) == "lcp";
}

std::string without_lcp_suffixes(std::string name) {
  while (name.ends_with(".lcp")) name.resize(name.size() - 4);
  return name;
}

std::string first_word(std::string_view text) {
  const std::vector<std::string_view> words = base::split_white_space(text);
  return words.empty() ? std::string() : std::string(words.front());
}

// A failure becomes an empty time, so a folder that doesn't exist compares equal from scan to scan
// until it appears.
std::optional<fs::file_time_type> modified_of(const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return t;
}

using FolderStamps = std::vector<std::pair<fs::path, std::optional<fs::file_time_type>>>;

FolderStamps stamps_of(const std::vector<fs::path>& folders) {
  FolderStamps out;
  for (const fs::path& f : folders) out.emplace_back(f, modified_of(f));
  return out;
}

// A folder that can't be opened gives no files, and an error midway ends the listing with those
// found so far.
std::vector<LcpFileStamp> list_folder(const fs::path& folder) {
  std::vector<LcpFileStamp> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    if (!has_lcp_extension(entry.path().filename().string())) continue;
    std::error_code stat_ec;
    const fs::file_status status = entry.status(stat_ec);  // follows a link to its target
    if (stat_ec || !fs::is_regular_file(status)) continue;
    const std::uintmax_t size = fs::file_size(entry.path(), stat_ec);
    if (stat_ec) continue;
    out.push_back({entry.path(), size, modified_of(entry.path())});
  }
  // Directory order is unspecified. Sorting makes two listings comparable element by element in
  // scan() and fixes which of two equal file names comes first.
  std::sort(out.begin(), out.end(),
            [](const LcpFileStamp& a, const LcpFileStamp& b) { return a.path < b.path; });
  return out;
}

}  // namespace

// The order of the steps matters: label_ falls back to pretty_name_, and brand_ is its first word,
// so pretty_name_ has to be settled before both. The body reads the member identities_, since the
// parameter has been moved from.
LensProfileFile::LensProfileFile(fs::path path, std::vector<LcpIdentity> identities)
    : path_(std::move(path)), identities_(std::move(identities)) {
  file_name_ = base::utf8_lossy(path_.filename().string());
  for (const LcpIdentity& id : identities_) {
    if (!id.name.empty()) {
      pretty_name_ = id.name;
      break;
    }
  }
  if (pretty_name_.empty()) {
    for (const LcpIdentity& id : identities_) {
      if (!id.lens.empty() && !id.lens.front().empty()) {
        pretty_name_ = id.lens.front();
        break;
      }
    }
  }
  for (const LcpIdentity& id : identities_) {
    if (!id.profile_name.empty()) {
      label_ = id.profile_name;
      break;
    }
  }
  if (label_.empty())
    label_ = pretty_name_.empty() ? without_lcp_suffixes(file_name_) : pretty_name_;
  brand_ = first_word(pretty_name_);
  // Reached when no identity gives a usable name. A pretty name "Sigma 35mm" has already given
  // "Sigma" above, whatever the make says.
  if (brand_.empty()) {
    for (const LcpIdentity& id : identities_) {
      if (!id.make.empty()) {
        brand_ = id.make;
        break;
      }
    }
  }
  for (const LcpIdentity& id : identities_) infos_.push_back({id.lens, id.raw});
}

// A failed read is final too: the once flag is spent when the function returns early, so this
// object goes on giving null. Threads that arrive during the first read wait for it.
std::shared_ptr<const std::vector<LcpEntry>> LensProfileFile::load_entries() const {
  std::call_once(entries_once_, [this] {
    const base::Result<std::string> text = read_lcp_file(path_);
    if (!text || !base::is_valid_utf8(*text)) return;
    auto entries = parse_lcp(*text);
    // The identities may come from an earlier scan or the index, while the file has since been
    // rewritten. Refusing a difference in content or order keeps a match made on the identities
    // from being applied to other entries.
    if (!entries || lcp_identities(*entries) != identities_) return;
    entries_ = std::make_shared<const std::vector<LcpEntry>>(std::move(*entries));
  });
  return entries_;
}

std::optional<model::LensCorrection> LensProfileFile::read_correction(
    const model::PhotoDetails& photo) const {
  return build_lcp_correction(*this, lcp_file_matches_photo(*this, photo), photo);
}

std::shared_ptr<LensProfileStore> LensProfileStore::for_folders(
    const std::vector<fs::path>& data_folders) {
  auto store = std::make_shared<LensProfileStore>();
  for (const fs::path& f : data_folders) store->folders_.push_back(f / kLensProfilesFolderName);
  return store;
}

std::shared_ptr<LensProfileStore> LensProfileStore::with_index(const LensProfileStore& store,
                                                               fs::path index_path,
                                                               std::string build_id) {
  // Only the folders and any fixed list carry over. The new store starts with an empty cache, so
  // it does its own first listing, now with the index.
  auto out = std::make_shared<LensProfileStore>();
  out->folders_ = store.folders_;
  out->fixed_list_ = store.fixed_list_;
  out->index_ = LensProfileIndexLocation{std::move(index_path), std::move(build_id)};
  return out;
}

std::shared_ptr<LensProfileStore> LensProfileStore::empty() {
  auto out = std::make_shared<LensProfileStore>();
  out->fixed_list_ = std::make_shared<const std::vector<std::shared_ptr<const LensProfileFile>>>();
  return out;
}

LensProfileList LensProfileStore::scan() const {
  if (fixed_list_) return *fixed_list_;
  if (folders_.empty()) {
    return std::make_shared<const std::vector<std::shared_ptr<const LensProfileFile>>>();
  }
  const auto now = std::chrono::steady_clock::now();
  // Read before the folders are stamped, so a folder changed during the scan has a time close to
  // or after `wall` and counts as unsettled below.
  const fs::file_time_type wall = fs::file_time_type::clock::now();
  FolderStamps stamps = stamps_of(folders_);
  {
    std::lock_guard lock(mutex_);
    // Rewriting a file in place needn't change its folder's time, so equal folder stamps are
    // enough for under a second after a listing; then the files are listed again. `now` can
    // precede listed_at when a scan that began later has stored its result first.
    if (cache_.folder_stamps && cache_.settled &&
        (now < cache_.listed_at || now - cache_.listed_at < std::chrono::seconds(1)) &&
        cache_.folder_stamps->size() == stamps.size()) {
      bool same = true;
      for (std::size_t i = 0; i < stamps.size(); ++i) {
        same = same && (*cache_.folder_stamps)[i].second == stamps[i].second;
      }
      if (same) return cache_.list;
    }
  }
  std::vector<LcpFileStamp> files;
  for (const fs::path& folder : folders_) {
    std::vector<LcpFileStamp> listed = list_folder(folder);
    files.insert(files.end(), listed.begin(), listed.end());
  }
  bool settled = true;
  for (const auto& [path, modified] : stamps) {
    // A file system's times may be coarse, so a second change soon after the first could leave the
    // same stamp. A folder changed 2 seconds ago is therefore unsettled and the next scan lists it
    // again; one changed 5 seconds ago is settled.
    if (modified && (*modified > wall || wall - *modified < std::chrono::seconds(3))) {
      settled = false;
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Handing back the same list keeps its file objects, and with them the entries they have
    // already loaded.
    if (cache_.folder_stamps && *cache_.folder_stamps == stamps && cache_.files == files &&
        cache_.list) {
      cache_.listed_at = now;
      cache_.settled = settled;
      return cache_.list;
    }
  }
  // The result runs parallel to `files`: identities[i] belongs to files[i], and a file without
  // identities is left out of the list.
  const std::vector<std::optional<std::vector<LcpIdentity>>> identities =
      build_lens_profile_index(folders_, files, index_);
  auto list = std::make_shared<std::vector<std::shared_ptr<const LensProfileFile>>>();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!identities[i]) continue;
    const std::string name = base::utf8_lossy(files[i].path.filename().string());
    // The first file of a name wins, ignoring ASCII case, so a profile in an earlier folder hides
    // one of the same name in a later folder.
    const bool taken = std::any_of(list->begin(), list->end(), [&](const auto& kept) {
      return base::equals_ignore_ascii_case(kept->file_name(), name);
    });
    if (taken) continue;
    list->push_back(std::make_shared<const LensProfileFile>(files[i].path, *identities[i]));
  }
  LensProfileList shared = std::move(list);
  // All cache fields are replaced under one lock, so another scan can't pair these stamps with an
  // older list.
  std::lock_guard lock(mutex_);
  cache_.folder_stamps = std::move(stamps);
  cache_.files = std::move(files);
  cache_.listed_at = now;
  cache_.list = shared;
  cache_.settled = settled;
  return shared;
}

model::LensProfileId lens_profile_export_copy(const LensProfileFile& file) {
  return model::LensProfileId{file.label(), file.file_name(), std::string(), false};
}

std::optional<model::LensProfileId> stored_lens_profile_to_write(
    const model::LensProfileChoice& choice,
    const std::vector<model::LensProfileCandidate>& candidates, const model::PhotoDetails& photo) {
  const model::LensProfileResolution resolved =
      model::resolve_lens_profile_choice(choice, candidates, photo);
  if (resolved.candidate == nullptr || resolved.candidate->profile == nullptr) return std::nullopt;
  const model::StoredLensProfile& stored = *resolved.candidate->profile;
  // A choice that matches the file but carries another, non-empty name falls through, so the
  // profile's current name gets recorded.
  if (const model::LensProfileId* own = choice.profile_id()) {
    if (model::lens_profile_file_matches(stored, own->filename, own->name) &&
        (own->name.empty() || own->name == stored.name())) {
      return std::nullopt;
    }
  }
  // For a LensProfileFile name() is the label, so both returns fill the fields alike; a stored
  // profile of another class is read through the interface.
  if (const auto* file = dynamic_cast<const LensProfileFile*>(&stored)) {
    return lens_profile_export_copy(*file);
  }
  return model::LensProfileId{stored.name(), stored.file_name(), std::string(), false};
}

}  // namespace trevanoke::lens

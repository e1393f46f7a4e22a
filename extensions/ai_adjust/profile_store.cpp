/*
 * Keeps the profiles of one data folder: user documents in "profiles", sample banks in "banks" and
 * the chosen profile's id in "state.json", next to read-only lookups of starter profiles in
 * several folders. File names come from the slug of an id, which ties a document, its network and
 * its bank together. A user document takes precedence over a starter with the same slug, in
 * loading, in listing and in deciding what is built in. Nothing is cached: each call reads the
 * folders again, so changes on disk show at the next call. When a bank file exists it is the
 * source of the samples; without one, the samples embedded in the document stand in for it.
 */
#include "extensions/ai_adjust/profile_store.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <unordered_map>

#include <fmt/format.h>

#include "extensions/ai_adjust/sample_bank.h"
#include "trevanoke/base/json.h"
#include "trevanoke/base/text.h"

namespace pelquora::ai_adjust {
namespace {

namespace fs = std::filesystem;
namespace json = trevanoke::base::json;
using trevanoke::base::trim;

// Used for reading only. write_active_profile puts the same document together by hand, so the key
// has to be spelled alike in both places.
struct StoreState {
  std::string active_profile;
  static constexpr json::RecordShape json_shape{"StoreState", json::UnknownKeys::kIgnore,
                                                json::Presence::kDefaulted, true};
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(json::field("active_profile", self.active_profile));
  }
};

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Entries of a folder in ascending path order; a folder that cannot be listed has none.
std::vector<fs::path> sorted_entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  // Directory order is unspecified. Sorting makes the outcome repeatable when two documents carry
  // the same id, since the callers let position decide which one stays.
  std::sort(out.begin(), out.end());
  return out;
}

// The extension is the text after the last "."; a name whose only "." leads it has none.
bool is_profile_file(const fs::path& p) {
  const std::string name = p.filename().string();
  if (name.empty() || name == "..") return false;
  // The match is case-sensitive. "a.pqprofile" has its dot at 1 and counts; ".pqprofile" has it at
  // 0 and does not. A temporary file such as "a.pqprofile.tmp-4711-1" ends in "tmp-4711-1", so an
  // unfinished write is not listed.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(name).substr(dot + 1) == "pqprofile";
}

// A document that is missing, unreadable or invalid gives the same empty result, so load_profile
// goes on to the starters in each of these cases.
std::optional<PelquoraProfile> read_user_file(const fs::path& p) {
  if (!is_file(p)) return std::nullopt;
  auto profile = parse_profile_json(p);
  if (!profile) return std::nullopt;
  return std::move(*profile);
}

bool has_model(const PelquoraProfile& p) {
  return p.stage1 || p.stage2 || p.stage3;
}

// Maps one code point to one code point with a fixed UTF-8 locale, so the order of names does not
// depend on the user's language settings. The locale is created once and kept for the life of the
// process. If the system does not offer it, only A to Z are lowered.
std::string unicode_lowercase(std::string_view text) {
  static const locale_t kLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const trevanoke::base::Utf8Step step = trevanoke::base::decode_utf8(text, pos);
    char32_t c = step.code_point;
    if (step.valid && kLocale != locale_t{}) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), kLocale));
    } else if (step.valid && c >= U'A' && c <= U'Z') {
      c = c - U'A' + U'a';
    }
    if (step.valid) {
      trevanoke::base::append_utf8(out, c);
    } else {
      // Invalid bytes are copied as they are, so names that differ only there still compare as
      // different.
      out.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

void sort_by_name(std::vector<ListedProfile>& list) {
  // Equal names keep the order they came in. The lists are filled from maps, so that is ascending
  // id order.
  std::stable_sort(list.begin(), list.end(), [](const ListedProfile& a, const ListedProfile& b) {
    return profile_name_less(a.profile.name, b.profile.name);
  });
}

uint64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

}  // namespace

// Only builds the search lists; no folder is created or checked. With one resource folder R,
// starters are searched in root/starter-profiles, then R/starter-profiles; models in
// root/profiles, R, and then those two starter folders. Order matters, since load_builtin_profiles
// keeps the first starter found for an id.
ProfileStore open_profile_store(const fs::path& data_folder,
                                const std::vector<fs::path>& resource_dirs) {
  ProfileStore store;
  store.root = data_folder / "ai-profiles";
  store.starter_dirs.push_back(store.root / "starter-profiles");
  for (const auto& dir : resource_dirs) store.starter_dirs.push_back(dir / "starter-profiles");
  store.model_dirs.push_back(store.root / "profiles");
  store.model_dirs.insert(store.model_dirs.end(), resource_dirs.begin(), resource_dirs.end());
  store.model_dirs.insert(store.model_dirs.end(), store.starter_dirs.begin(),
                          store.starter_dirs.end());
  return store;
}

bool profile_name_less(std::string_view a, std::string_view b) {
  // Comparing UTF-8 bytes orders by code point, so accented letters come after "z".
  return unicode_lowercase(a) < unicode_lowercase(b);
}

// The slug holds only a to z, digits and dashes, so an id with slashes or dots cannot lead out of
// the folder. Different ids with one slug share a file: "My Look" and "my-look" both give
// "my-look.pqprofile".
fs::path profile_path(const ProfileStore& store, std::string_view id) {
  return store.root / "profiles" / (slugify_profile_id(id) + ".pqprofile");
}

fs::path bank_path(const ProfileStore& store, std::string_view id) {
  return store.root / "banks" / (slugify_profile_id(id) + ".pqbank");
}

// A state file that is missing or cannot be parsed reads as an empty id, which callers treat as no
// choice made.
std::string read_active_profile(const ProfileStore& store) {
  std::ifstream in(store.root / "state.json", std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto value = json::parse(text);
  if (!value) return {};
  auto state = json::read_described<StoreState>(*value);
  if (!state) return {};
  return state->active_profile;
}

// The id is stored as given, without a check that such a profile exists. An empty id clears the
// choice.
TextStatus write_active_profile(const ProfileStore& store, std::string_view id) {
  if (auto ok = create_folder(store.root); !ok) return ok;
  std::string text = "{\n  \"active_profile\": ";
  json::append_quoted(text, id);
  text += "\n}";
  return write_file_atomically(store.root / "state.json", text);
}

// A stored id that no longer loads falls back to the first listed profile, and the state file is
// not rewritten. When the stored id does load it is returned as spelled, even if load_profile
// found it through its slug.
std::optional<std::string> resolve_active_profile_id(const ProfileStore& store) {
  const std::string stored(trim(read_active_profile(store)));
  if (!stored.empty() && load_profile(store, stored)) return stored;
  const std::vector<ListedProfile> listed = list_all_profiles(store);
  if (listed.empty()) return std::nullopt;
  return listed.front().profile.id;
}

std::optional<PelquoraProfile> load_active_profile(const ProfileStore& store) {
  const auto id = resolve_active_profile_id(store);
  if (!id) return std::nullopt;
  return load_profile(store, *id);
}

// The result points into the caller's list, so it is valid only while that list lives and is not
// changed. The stored id must equal a listed id exactly; otherwise the first entry is taken.
const ListedProfile* active_profile_id(const ProfileStore& store,
                                       const std::vector<ListedProfile>& listed) {
  if (listed.empty()) return nullptr;
  const std::string stored(trim(read_active_profile(store)));
  if (!stored.empty()) {
    for (const ListedProfile& entry : listed) {
      if (entry.profile.id == stored) return &entry;
    }
  }
  return &listed.front();
}

std::optional<PelquoraProfile> load_profile(const ProfileStore& store, std::string_view id) {
  if (auto user = read_user_file(profile_path(store, id))) return user;
  const auto starters = load_builtin_profiles(store.starter_dirs);
  // Starters are keyed by slug. The id is tried as given first, and then as its slug, so "My Look"
  // finds the starter "my-look".
  if (auto it = starters.find(std::string(id)); it != starters.end()) return it->second;
  if (auto it = starters.find(slugify_profile_id(id)); it != starters.end()) return it->second;
  return std::nullopt;
}

bool is_builtin_profile(const ProfileStore& store, std::string_view id) {
  // A readable user document hides the starter of the same slug, so that id then counts as the
  // user's own.
  if (read_user_file(profile_path(store, id))) return false;
  const auto starters = load_builtin_profiles(store.starter_dirs);
  return starters.contains(std::string(id)) || starters.contains(slugify_profile_id(id));
}

std::map<std::string, PelquoraProfile> load_builtin_profiles(
    const std::vector<fs::path>& starter_dirs) {
  std::map<std::string, PelquoraProfile> out;
  for (const fs::path& dir : starter_dirs) {
    for (const fs::path& p : sorted_entries(dir)) {
      if (!is_profile_file(p)) continue;
      auto profile = parse_profile_json(p);
      // A starter that does not parse or holds none of the three models is skipped without a
      // message.
      if (!profile || !has_model(*profile)) continue;
      profile->id = slugify_profile_id(profile->id);
      // try_emplace leaves an existing entry alone: for a repeated id, the earlier folder wins,
      // and within a folder the earlier path.
      out.try_emplace(profile->id, std::move(*profile));
    }
  }
  return out;
}

std::vector<ListedProfile> list_all_profiles(const ProfileStore& store) {
  std::map<std::string, PelquoraProfile> users;
  for (const fs::path& p : sorted_entries(store.root / "profiles")) {
    if (!is_profile_file(p)) continue;
    auto profile = parse_profile_json(p);
    if (!profile) continue;
    // Keyed by the id inside the document, not by file name. Here the later path replaces the
    // earlier one.
    users.insert_or_assign(profile->id, std::move(*profile));
  }
  std::vector<ListedProfile> user_list;
  // Only the values are moved out. The keys stay in the map, and the starter loop below needs them
  // to leave out hidden starters.
  for (auto& [id, profile] : users) user_list.push_back({std::move(profile), false});
  std::vector<ListedProfile> starter_list;
  for (auto& [slug, profile] : load_builtin_profiles(store.starter_dirs)) {
    if (users.contains(slug)) continue;
    starter_list.push_back({std::move(profile), true});
  }
  sort_by_name(user_list);
  sort_by_name(starter_list);
  // The two lists are sorted separately and joined, so user profiles come before starters whatever
  // their names. The fallback for the active profile relies on this order.
  user_list.insert(user_list.end(), std::make_move_iterator(starter_list.begin()),
                   std::make_move_iterator(starter_list.end()));
  return user_list;
}

std::vector<PelquoraProfile> list_profile_records(const ProfileStore& store) {
  std::vector<PelquoraProfile> out;
  for (auto& entry : list_all_profiles(store)) out.push_back(std::move(entry.profile));
  return out;
}

std::expected<fs::path, std::string> save_user_profile(const ProfileStore& store,
                                                       const PelquoraProfile& profile) {
  if (auto ok = create_folder(store.root / "profiles"); !ok) return std::unexpected(ok.error());
  const fs::path path = profile_path(store, profile.id);
  if (auto ok = save_profile_json(path, profile); !ok) return std::unexpected(ok.error());
  return path;
}

// Reads the count from the bank's header instead of loading the samples. A bank whose header
// cannot be read counts as 0 and does not fall back to the embedded samples.
uint64_t stored_sample_count(const ProfileStore& store, const PelquoraProfile& profile) {
  const fs::path bank = bank_path(store, profile.id);
  std::error_code ec;
  const fs::file_status status = fs::status(bank, ec);
  if (ec || status.type() == fs::file_type::not_found) return profile.samples.size();
  return read_bank_header_count(bank).value_or(0);
}

std::expected<std::string, std::string> unique_profile_id(const ProfileStore& store,
                                                          std::string_view base_text) {
  const auto starters = load_builtin_profiles(store.starter_dirs);
  const std::string base = slugify_profile_id(base_text);
  auto is_free = [&](const std::string& candidate) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also makes the name count as taken.
    return !fs::exists(fs::symlink_status(profile_path(store, candidate), ec)) &&
           !starters.contains(candidate);
  };
  if (is_free(base)) return base;
  for (int n = 2; n <= 9999; ++n) {
    const std::string suffix = fmt::format("-{}", n);
    // The base is shortened to make room for the suffix: 48 characters with "-2" keep 46, giving
    // 48 again. A longer id would lose its number when profile_path cuts it to 48, and would land
    // on a name already in use.
    std::string cut = base.substr(0, std::min(base.size(), 48 - suffix.size()));
    while (!cut.empty() && cut.back() == '-') cut.pop_back();
    const std::string candidate = cut + suffix;
    if (is_free(candidate)) return candidate;
  }
  return std::unexpected(std::string("too many profiles share this name"));
}

TextStatus check_profile_name(std::string_view name) {
  // The length is counted in bytes, so accented letters count more than once. The UTF-8 test comes
  // before the loop, which then decodes only valid text.
  if (name.size() > kProfileNameMaxBytes) {
    return std::unexpected(
        fmt::format("A profile name can be at most {} bytes long.", kProfileNameMaxBytes));
  }
  if (!trevanoke::base::is_valid_utf8(name))
    return std::unexpected(std::string("A profile name must be UTF-8 text."));
  std::size_t pos = 0;
  while (pos < name.size()) {
    const trevanoke::base::Utf8Step step = trevanoke::base::decode_utf8(name, pos);
    pos += step.length;
    const char32_t c = step.code_point;
    // Refuses the control range below 0x20, DEL, and 0x80 to 0x9F.
    if (c < 0x20 || (c >= 0x7F && c < 0xA0))
      return std::unexpected(std::string("A profile name cannot hold control characters."));
  }
  return {};
}

std::expected<PelquoraProfile, std::string> create_user_profile(const ProfileStore& store,
                                                                std::string_view name) {
  const std::string trimmed(trim(name));
  if (trimmed.empty()) return std::unexpected(std::string("Enter a name for the new profile."));
  if (auto ok = check_profile_name(trimmed); !ok) return std::unexpected(ok.error());
  // A name without ASCII letters or digits gives "custom-profile", and a second such name gets
  // "custom-profile-2". The name itself is kept as typed, apart from the trimming.
  std::string base = slugify_profile_id(trimmed);
  if (base == kReservedProfileId) base = "my-profile";
  auto id = unique_profile_id(store, base);
  if (!id) return std::unexpected(id.error());
  PelquoraProfile profile;
  profile.id = *id;
  profile.name = trimmed;
  profile.notes = kNewProfileNotes;
  profile.stage = ProfileStage::kStage1;
  profile.created_unix = profile.updated_unix = now_unix();
  // Saved before it is made active, so the state file does not name a profile that failed to save.
  if (auto saved = save_user_profile(store, profile); !saved) return std::unexpected(saved.error());
  if (auto ok = write_active_profile(store, profile.id); !ok) return std::unexpected(ok.error());
  return profile;
}

TextStatus delete_user_profile(const ProfileStore& store, std::string_view id) {
  if (is_builtin_profile(store, id)) {
    return std::unexpected(
        std::string("Starter photographer profiles are built-in and cannot be deleted."));
  }
  const std::string slug = slugify_profile_id(id);
  // Read before anything is removed. Both spellings are compared because the state file may hold
  // the id as given or its slug.
  const std::string active(trim(read_active_profile(store)));
  const bool was_active = active == slug || active == id;
  const fs::path document = profile_path(store, slug);
  std::error_code ec;
  // Looks at the link itself, so a dangling link is removed too; for a link, the file it points to
  // stays.
  if (fs::exists(fs::symlink_status(document, ec))) {
    fs::remove(document, ec);
    if (ec)
      return std::unexpected(
          fmt::format("could not remove {}: {}", display_path(document), ec.message()));
  }
  // The document went first, and a failure there has already returned. From here the profile is no
  // longer listed, so failing to remove its network or bank is not reported.
  for (const fs::path& companion :
       {store.root / "profiles" / (slug + ".onnx"), bank_path(store, slug)}) {
    if (is_file(companion)) {
      std::error_code ignored;
      fs::remove(companion, ignored);
    }
  }
  if (!was_active) return {};
  const auto remaining = list_profile_records(store);
  // The first remaining profile becomes active, or the choice is cleared when none is left.
  return write_active_profile(store, remaining.empty() ? std::string() : remaining.front().id);
}

// For a starter the starter folders move to the front, so a network of the same name in the user's
// folder does not replace its own. Folders already in the list are not repeated.
std::vector<fs::path> model_dirs_for_profile(const ProfileStore& store, std::string_view id) {
  if (!is_builtin_profile(store, id)) return store.model_dirs;
  std::vector<fs::path> out = store.starter_dirs;
  for (const fs::path& dir : store.model_dirs) {
    if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(dir);
  }
  return out;
}

std::expected<std::vector<TrainingSample>, std::string> load_profile_bank(
    const ProfileStore& store, const PelquoraProfile& profile) {
  const fs::path bank = bank_path(store, profile.id);
  std::error_code ec;
  const fs::file_status status = fs::status(bank, ec);
  if (ec || status.type() == fs::file_type::not_found) return profile.samples;
  // An existing bank that cannot be read is an error and not a reason to use the embedded samples,
  // which may be only the newest part. append_samples_to_bank would otherwise write that part over
  // the full bank.
  return read_sample_bank(bank);
}

std::expected<BankAppendOutcome, std::string> append_samples_to_bank(
    const ProfileStore& store, const PelquoraProfile& profile,
    std::vector<TrainingSample> samples) {
  BankAppendOutcome outcome;
  if (samples.empty()) {
    outcome.total_samples = stored_sample_count(store, profile);
    return outcome;
  }
  auto bank = load_profile_bank(store, profile);
  if (!bank) return std::unexpected(bank.error());
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(bank->size() + samples.size());
  // Maps each key to its position. If the bank repeats a key, the last position is the one
  // updated.
  for (std::size_t i = 0; i < bank->size(); ++i) index.insert_or_assign((*bank)[i].key, i);
  for (TrainingSample& sample : samples) {
    if (auto it = index.find(sample.key); it != index.end()) {
      (*bank)[it->second] = std::move(sample);
      ++outcome.updated;
    } else {
      // The key is stored before the sample is moved, and the size before push_back is the new
      // position. With a, b in the bank and b, c, c arriving, b is updated, c is added at 2 and
      // then updated: 1 added, 2 updated, 3 in total.
      index.emplace(sample.key, bank->size());
      bank->push_back(std::move(sample));
      ++outcome.added;
    }
  }
  if (auto ok = write_sample_bank(bank_path(store, profile.id), *bank, store.bank_max_bytes); !ok) {
    return std::unexpected(ok.error());
  }
  outcome.total_samples = bank->size();
  return outcome;
}

// An estimate on the high side, made without loading the bank: samples that would replace an
// existing key are counted as additional.
bool bank_has_room(const ProfileStore& store, const PelquoraProfile& profile,
                   std::span<const TrainingSample> samples) {
  const fs::path bank = bank_path(store, profile.id);
  std::error_code ec;
  const std::uintmax_t length = fs::file_size(bank, ec);
  // Without a bank file the bank is the profile's embedded samples.
  const uint64_t held = ec ? sample_bank_bytes(profile.samples) : length;
  const uint64_t count = ec ? profile.samples.size() : read_bank_header_count(bank).value_or(0);
  // The size of an empty bank is subtracted because held already includes it. If an empty bank
  // took 16 bytes and these samples 400 more, the calls would give 416 and 16, and added would be
  // 400.
  const uint64_t added = sample_bank_bytes(samples) - sample_bank_bytes({});
  return held + added <= store.bank_max_bytes && count + samples.size() <= kBankMaxSamples;
}

std::expected<fs::path, std::string> save_profile_and_bank(
    const ProfileStore& store, const PelquoraProfile& profile,
    const std::vector<TrainingSample>& samples) {
  const fs::path bank = bank_path(store, profile.id);
  if (samples.empty()) {
    auto saved = save_user_profile(store, profile);
    if (!saved) return saved;
    // An old bank would otherwise still be read in place of the saved profile's own samples.
    if (is_file(bank)) {
      std::error_code ignored;
      fs::remove(bank, ignored);
    }
    return saved;
  }
  // The caller's profile stays unchanged. The copy embeds only the last samples, and the bank
  // receives the whole list.
  PelquoraProfile copy = profile;
  // With a limit of 3 and 5 samples, first is 2 and the last three are embedded; at or below the
  // limit it is 0. The comparison comes first because the unsigned subtraction would wrap.
  const std::size_t first =
      samples.size() > kEmbeddedSampleLimit ? samples.size() - kEmbeddedSampleLimit : 0;
  copy.samples.assign(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end());
  // The count is raised to the number of samples but not lowered: a recorded 500 stays 500 when
  // 200 samples are passed.
  copy.sample_count = std::max<uint64_t>(copy.sample_count, samples.size());
  auto saved = save_user_profile(store, copy);
  if (!saved) return saved;
  if (auto ok = write_sample_bank(bank, samples, store.bank_max_bytes); !ok)
    return std::unexpected(ok.error());
  return saved;
}

}  // namespace pelquora::ai_adjust

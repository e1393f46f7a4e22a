// The store of editing profiles on disk: the user's own profiles with their sample banks and
// companion networks, the built-in starters (read only), and the active profile in
// "state.json". It keeps nothing in memory: every operation reads what it needs and writes its
// results straight back through atomic replacement.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/ai_adjust/profile_document.h"
#include "extensions/ai_adjust/sample_bank.h"

namespace pelquora::ai_adjust {

struct ProfileStore {
  // The data folder joined with "ai-profiles".
  std::filesystem::path root;
  // Where companion model files of user profiles are looked for, in order.
  std::vector<std::filesystem::path> model_dirs;
  // The folders of built-in starters, in order.
  std::vector<std::filesystem::path> starter_dirs;
  // The largest sample bank written.
  std::uint64_t bank_max_bytes = kBankMaxBytes;
};

// The store under a data folder, with the application's resource folders: starters in
// "ai-profiles/starter-profiles" then in each resource folder's "starter-profiles"; model
// files in "ai-profiles/profiles", the resource folders, then the starter folders.
ProfileStore open_profile_store(const std::filesystem::path& data_folder,
                                const std::vector<std::filesystem::path>& resource_dirs);

inline constexpr std::string_view kReservedProfileId = "pelquora-default";
inline constexpr std::string_view kNewProfileNotes =
    "Custom user profile. Select edited photos and run Train Active Profile from Selection.";

struct ListedProfile {
  PelquoraProfile profile;
  bool is_starter = false;
};

std::filesystem::path profile_path(const ProfileStore& store, std::string_view id);
std::filesystem::path bank_path(const ProfileStore& store, std::string_view id);

// The active id as stored (not trimmed); the empty text when there is none or the state file
// cannot be read.
std::string read_active_profile(const ProfileStore& store);
TextStatus write_active_profile(const ProfileStore& store, std::string_view id);
// The stored id when it names a profile, else the first listed profile's id.
std::optional<std::string> resolve_active_profile_id(const ProfileStore& store);
std::optional<PelquoraProfile> load_active_profile(const ProfileStore& store);
// The listed entry that is active: the stored id's, else the first.
const ListedProfile* active_profile_id(const ProfileStore& store,
                                       const std::vector<ListedProfile>& listed);

// The user document of that id, else the starter of that id or of its slug.
std::optional<PelquoraProfile> load_profile(const ProfileStore& store, std::string_view id);
bool is_builtin_profile(const ProfileStore& store, std::string_view id);
// Starters with at least one model, keyed by the slug of their id; the first of a slug wins.
std::map<std::string, PelquoraProfile> load_builtin_profiles(
    const std::vector<std::filesystem::path>& starter_dirs);
// User profiles, then starters, each sorted by name.
std::vector<ListedProfile> list_all_profiles(const ProfileStore& store);
std::vector<PelquoraProfile> list_profile_records(const ProfileStore& store);

std::expected<std::filesystem::path, std::string> save_user_profile(const ProfileStore& store,
                                                                    const PelquoraProfile& profile);
uint64_t stored_sample_count(const ProfileStore& store, const PelquoraProfile& profile);
std::expected<std::string, std::string> unique_profile_id(const ProfileStore& store,
                                                          std::string_view base);
// A name shown in lists and menus: at most kProfileNameMaxBytes of UTF-8 text without control
// characters (NUL, line breaks, tabs and the other C0 and C1 codes).
inline constexpr std::size_t kProfileNameMaxBytes = 256;
TextStatus check_profile_name(std::string_view name);

std::expected<PelquoraProfile, std::string> create_user_profile(const ProfileStore& store,
                                                                std::string_view name);
TextStatus delete_user_profile(const ProfileStore& store, std::string_view id);
std::vector<std::filesystem::path> model_dirs_for_profile(const ProfileStore& store,
                                                          std::string_view id);

// The result of merging new samples into a bank.
struct BankAppendOutcome {
  uint64_t added = 0;
  uint64_t updated = 0;
  uint64_t total_samples = 0;
};

// The bank's samples, or the profile's embedded ones when it has no bank file. A bank that
// exists but cannot be read is an error, never an empty bank.
std::expected<std::vector<TrainingSample>, std::string> load_profile_bank(
    const ProfileStore& store, const PelquoraProfile& profile);

// Merges new samples by key (a bank sample of the same key is replaced in place, others are
// appended) and rewrites the bank. A failure keeps the old bank and is returned to the caller:
// the new samples are then not stored.
std::expected<BankAppendOutcome, std::string> append_samples_to_bank(
    const ProfileStore& store, const PelquoraProfile& profile, std::vector<TrainingSample> samples);

// Whether the profile's bank, with these samples appended, stays within the store's cap (and
// kBankMaxSamples), judged by the bank file's length and header without reading its samples; a
// sample that would replace one of its key is counted as added.
bool bank_has_room(const ProfileStore& store, const PelquoraProfile& profile,
                   std::span<const TrainingSample> samples);

// Saves the profile with at most its last 500 samples embedded (its sample count raised to the
// list's length) and the whole list as its bank; with no samples, saves it and removes the bank.
std::expected<std::filesystem::path, std::string> save_profile_and_bank(
    const ProfileStore& store, const PelquoraProfile& profile,
    const std::vector<TrainingSample>& samples);

inline constexpr std::size_t kEmbeddedSampleLimit = 500;

// Names compared after full lower-casing, byte by byte.
bool profile_name_less(std::string_view a, std::string_view b);

}  // namespace pelquora::ai_adjust

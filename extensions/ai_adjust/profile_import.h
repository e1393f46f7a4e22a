// Bringing a profile trained elsewhere into the store: the document under a fresh id, its
// companion network (path-checked, link-checked and digest-checked, then copied atomically)
// and its sample bank.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "extensions/ai_adjust/profile_store.h"

namespace pelquora::ai_adjust {

// What the digests of an import show, for the reply that reports it.
inline constexpr std::string_view kImportDigestNote =
    "The SHA-256 check shows that the companion model matches the digest recorded in the "
    "profile; it does not show who made the profile or the model.";

struct ImportedProfile {
  PelquoraProfile profile;
  std::string digest_note;
};

// A companion path that stays inside the profile's folder as written: not empty, not absolute,
// without a root, drive prefix or ".." component.
bool is_safe_companion_path(std::string_view relative);

std::expected<ImportedProfile, std::string> import_profile_file(const ProfileStore& store,
                                                                const std::filesystem::path& path);

}  // namespace pelquora::ai_adjust

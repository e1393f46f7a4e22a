// Bringing a profile trained elsewhere into the store: the document under a fresh id, its
// companion network (path-checked, link-checked and digest-checked, then copied atomically)
// and its sample bank.
#pragma once

#include <cstdint>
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

// The largest companion model imported. A Stage 3 network predicts a photo's sliders from a
// small image; networks of that kind take tens of MB in 32-bit floats, and a ViT-B/16-sized
// network, about as large as such a model gets, about 350 MB. The model is loaded whole into
// memory, so a larger file is refused before it is read.
inline constexpr std::uint64_t kMaxCompanionModelBytes = std::uint64_t{512} << 20;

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

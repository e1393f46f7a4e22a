// The gallery token in the system credential store (the Secret Service through libsecret), one
// entry per service origin. There is no other store: without a Secret Service nothing is kept.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pelquora::galleries {

inline constexpr std::string_view kCredentialService = "pelquora-editor";

// "galleries-token:" and the origin trimmed, without trailing "/", ASCII letters lower-cased.
std::string token_account_name(std::string_view origin);

// The token (an empty secret or no entry is none), or the store's message.
std::expected<std::optional<std::string>, std::string> load_gallery_token(std::string_view origin);
// Creates or replaces the entry.
std::expected<void, std::string> save_gallery_token(std::string_view origin,
                                                    std::string_view token);
// Removes the entry; one that does not exist counts as removed.
std::expected<void, std::string> delete_gallery_token(std::string_view origin);

}  // namespace pelquora::galleries

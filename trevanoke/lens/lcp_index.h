// The lens-profile index: "lens-profiles-index.json" in the cache folder remembers each LCP
// file's size, last-write time, content digest and identities, so a scan parses only the files
// that are new or changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/lens/lcp_reader.h"

namespace trevanoke::lens {

inline constexpr std::string_view kLensProfileIndexName = "lens-profiles-index.json";

struct LensProfileIndexLocation {
  std::filesystem::path path;
  std::string build_id;
};

// One LCP file as a scan lists it.
struct LcpFileStamp {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::optional<std::filesystem::file_time_type> modified;
  friend bool operator==(const LcpFileStamp&, const LcpFileStamp&) = default;
};

struct LcpIndexRecord {
  std::string path;
  std::uint64_t len = 0;
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  // SHA-256 of the file's bytes (lower-case hex) when it was parsed.
  std::string sha256;
  std::optional<std::vector<LcpIdentity>> identities;
  friend bool operator==(const LcpIndexRecord&, const LcpIndexRecord&) = default;
};

struct LcpIndex {
  std::uint32_t format = 1;
  std::string build;
  std::vector<LcpIndexRecord> files;
};

std::optional<LcpIndex> parse_lcp_index(std::string_view text);
std::string write_lcp_index(const LcpIndex& index);

// The identities of each listed file, in list order (none for a file that can't be read or
// isn't a valid profile). Files whose size, time and digest equal their index record are not
// parsed; the index is rewritten when a file was added, changed or removed.
std::vector<std::optional<std::vector<LcpIdentity>>> build_lens_profile_index(
    const std::vector<std::filesystem::path>& folders, const std::vector<LcpFileStamp>& files,
    const std::optional<LensProfileIndexLocation>& location);

}  // namespace trevanoke::lens

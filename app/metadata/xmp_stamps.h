// The stamps of a photo's XMP files (see XmpFileStamp): taken where the application reads or
// writes them, and checked before it writes over them or puts back what it kept of them.
#pragma once

#include <filesystem>

#include "app/metadata/metadata_engine.h"
#include "app/payloads.h"

namespace pelquora::app::metadata {

// The sidecar as it is now. A file that is there but cannot be read (too large, not a regular
// file) has its length and time and no digest.
XmpFileStamp sidecar_stamp(const std::filesystem::path& sidecar);

// The photo's sidecar and, for a DNG, the DNG with the digest of its stored packet.
XmpStamps read_xmp_stamps(const MetadataEngine& engine, const std::filesystem::path& path,
                          bool is_raw, const std::filesystem::path& sidecar);

// Whether the sidecar is still as `known` says: its presence, length and time first, and the
// digest of its bytes only when those agree (a file of another length is never read).
bool sidecar_unchanged(const XmpFileStamp& known, const std::filesystem::path& sidecar);

}  // namespace pelquora::app::metadata

// The stamps of a photo's XMP files (see XmpFileStamp): taken where the application reads or
// writes them, and checked before it writes over them or puts back what it kept of them.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "app/metadata/metadata_engine.h"
#include "app/payloads.h"

namespace pelquora::app::metadata {

// The presence, length and time of a file as it is now, without a digest; a file whose facts
// cannot be read is there, with a length no file has.
XmpFileStamp file_stamp(const std::filesystem::path& file);
// The presence, length and time of the file whose facts `st` are.
XmpFileStamp file_stamp(const struct stat& st);

// The stamp of a file read whole as `bytes`: their length and digest, with the time `before`
// (the file's stamp taken just before the read) gave it.
XmpFileStamp bytes_stamp(const XmpFileStamp& before, std::string_view bytes);
// The stamp of a DNG (`file`, its file_stamp) with the digest of the packet read from it.
XmpFileStamp packet_stamp(XmpFileStamp file, std::string_view packet);

// The sidecar as it is now. A file that is there but cannot be read (too large, not a regular
// file) has its length and time and no digest.
XmpFileStamp sidecar_stamp(const std::filesystem::path& sidecar);

// A DNG as it is now, with the digest of its stored packet.
XmpFileStamp dng_stamp(const MetadataEngine& engine, const std::filesystem::path& dng, bool is_raw);

// The photo's sidecar and, for a DNG, the DNG with the digest of its stored packet.
XmpStamps read_xmp_stamps(const MetadataEngine& engine, const std::filesystem::path& path,
                          bool is_raw, const std::filesystem::path& sidecar);

// Whether a file is still as `known` says: there or not, of the same length, and with the same
// bytes (the same time, for a file too large to read). A file whose time alone changed has not.
bool stamp_agrees(const XmpFileStamp& known, const XmpFileStamp& now);
bool stamps_agree(const XmpStamps& known, const XmpStamps& now);

// Whether the sidecar is still as `known` says (stamp_agrees); its bytes are read only when its
// presence and length agree, and never above the read cap.
bool sidecar_unchanged(const XmpFileStamp& known, const std::filesystem::path& sidecar);
// For tests: a function sidecar_unchanged calls with the sidecar's path before it looks at the
// file, where a write is about to replace it or an undo to remove it (none by default).
void set_sidecar_check_hook(std::function<void(const std::filesystem::path&)> hook);

// Whether `copy`, a byte copy of the DNG `known` stamps, holds the packet it was stamped with
// (or none, where it had none): its length and its stored packet's digest; its time is the
// copy's own.
bool dng_copy_agrees(const XmpFileStamp& known, const MetadataEngine& engine,
                     const std::filesystem::path& copy, bool is_raw);

}  // namespace pelquora::app::metadata

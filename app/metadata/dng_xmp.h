// XMP inside a Classic TIFF DNG: the packet of tag 700 in the first IFD, and its embedding
// through a verified staged copy, in place when the new packet fits the old packet's bytes and
// appended with a new first IFD otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/metadata/metadata_engine.h"
#include "app/payloads.h"

namespace pelquora::app::metadata {

// One entry of the first IFD: tag, type and count in host order, the 4 value bytes as stored.
struct TiffEntry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  std::array<uint8_t, 4> value{};
};

struct TiffIfd0 {
  bool little_endian = true;
  uint32_t offset = 0;
  std::vector<TiffEntry> entries;
  std::array<uint8_t, 4> next{};
  uint64_t file_size = 0;
  // The entry's value bytes read as a 32-bit number in the file's byte order.
  uint32_t value_u32(const TiffEntry& e) const;
};

// The first IFD of a Classic TIFF file, or none.
std::optional<TiffIfd0> read_classic_ifd0(const std::filesystem::path& path);

// The packet of tag 700 in the first IFD of a Classic TIFF file; none when the file is no
// Classic TIFF or has no tag 700, or an empty one (no bytes, or only NULs and white space); the
// reason when the tag is there but is no packet that can be read: a type other than BYTE, ASCII
// or UNDEFINED, more than kMaxXmpPacketBytes, bytes outside the file, no x:xmpmeta element,
// or stored bytes (trailing NULs aside) that `check_xmp_packet` refuses, as it would a sidecar.
std::expected<std::optional<std::string>, std::string> read_tiff_embedded_xmp(
    const std::filesystem::path& path);

// The packet padded with white space before its `<?xpacket end="w"?>` trailer to exactly
// `target` bytes, or none (a shorter target, or no trailer).
std::optional<std::string> pad_xmp_packet(std::string_view packet, std::size_t target);

// Puts the packet into the DNG at `path`. The expected size is the photo's size measured before
// the write: the raw header's visible size when `size_from_header`, else the opened photo's.
// The DNG is replaced in one rename only after the staged copy reads back with the same size and
// a well-formed packet; every failure leaves it as it was. The staged copies that cut-off saves
// left in the folder go first, unless `remove_abandoned` is off (a batch removed them once).
// Gives the DNG's stamp as written: its length and time, and the packet read back from it.
// What a DNG save checks of the copy it makes, and tells of it: `as_read` (when given) is the
// DNG's stamp as the caller read it, whose packet the copy must still hold (dng_copy_agrees);
// `changed` is set when the save wrote nothing because another program changed the DNG
// meanwhile, so the caller can read it again and start over.
struct DngCopyCheck {
  const XmpFileStamp* as_read = nullptr;
  bool changed = false;
};

std::expected<XmpFileStamp, std::string> embed_xmp_in_dng(
    const MetadataEngine& engine, const std::filesystem::path& path, uint32_t expected_width,
    uint32_t expected_height, bool size_from_header, std::string_view packet,
    bool remove_abandoned = true, DngCopyCheck* check = nullptr);

// The steps of a DNG save at which a test plays another program writing the same DNG: the DNG
// opened, and the staged copy ready to replace it.
enum class DngSaveStep { kOpened, kStaged };
// For tests: a function embed_xmp_in_dng calls at each step with the DNG's path (none by default).
void set_dng_save_hook(std::function<void(DngSaveStep, const std::filesystem::path&)> hook);

// Removes the staged copies that a save cut off by a crash or a kill left in the folder: those
// no writer holds locked whose process no longer runs here. A copy a save still holds, in this
// process or another, is never touched.
void remove_abandoned_staged_copies(const std::filesystem::path& folder);

}  // namespace pelquora::app::metadata

// Where a photo's XMP is and what it holds: the sidecar's name, the packet in a TIFF-based
// file's first IFD (tag 700), the packets a photo has ranked by date, the MetadataDate of a
// packet, and the photo's displayed size and orientation.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/metadata/lightroom_crop.h"
#include "app/metadata/metadata_engine.h"
#include "app/payloads.h"

namespace pelquora::app::metadata {

// IMG_1.CR2 -> IMG_1.xmp for raw photos, photo.jpg -> photo.jpg.xmp for others; an existing file
// of the folder whose name differs only in ASCII case is used instead.
std::filesystem::path find_photo_sidecar(const std::filesystem::path& path, bool is_raw);

// Whether anything lies where the application reads a sidecar of a file at `path`, as a raw
// photo's ("IMG_1.xmp") or as another photo's ("IMG_1.tif.xmp"), in any ASCII letter case: a new
// file given that name would take on what such a sidecar holds.
bool photo_sidecar_present(const std::filesystem::path& path);

struct SidecarQuery {
  std::filesystem::path path;
  bool is_raw = false;
};
// The sidecars of many photos, in their order, each as `find_photo_sidecar` gives it, with each
// folder listed at most once.
std::vector<std::filesystem::path> find_photo_sidecars(std::span<const SidecarQuery> photos);

// While one lives, `find_photo_sidecar` on this thread gives the named photo's sidecar as its
// batch found it, without a folder listing, and `reading_dng_mode` the write's DNG mode: the
// engine's own reads of the photo's XMP during a write see the files the write reads.
class FoundSidecarScope {
 public:
  FoundSidecarScope(const std::filesystem::path& photo, bool is_raw,
                    const std::filesystem::path& sidecar, DngMode dng_mode);
  ~FoundSidecarScope();
  FoundSidecarScope(const FoundSidecarScope&) = delete;
  FoundSidecarScope& operator=(const FoundSidecarScope&) = delete;

 private:
  const FoundSidecarScope* outer_;
  std::filesystem::path photo_;
  bool is_raw_;
  std::filesystem::path sidecar_;
  DngMode dng_mode_;
  friend std::filesystem::path find_photo_sidecar(const std::filesystem::path&, bool);
  friend DngMode reading_dng_mode(const std::filesystem::path&, const std::filesystem::path&, bool);
};

// Where DNG photos' metadata goes, one setting of the application kept in the data folder
// ("dng-metadata-mode": "embed" or "sidecar"); embed when none is kept or it cannot be read.
DngMode read_dng_mode_setting(const std::filesystem::path& data_dir);
std::expected<void, std::string> write_dng_mode_setting(const std::filesystem::path& data_dir,
                                                        DngMode mode);

// The DNG mode a read of the photo's XMP follows: within a write of the photo on this thread
// (FoundSidecarScope), the write's; else the setting kept in `data_dir`. Every read of a
// photo's XMP that no command names a mode for takes it from here.
DngMode reading_dng_mode(const std::filesystem::path& data_dir, const std::filesystem::path& photo,
                         bool is_raw);

// How many times this process has listed a folder for its XMP names or for the dead temporary
// files of sidecar writers: lets a test bound the listings of a batch of writes.
uint64_t metadata_folder_listings();
void note_metadata_folder_listing();

// Whether the file name's extension (after its last dot, not a leading one) is "dng", any case.
bool has_dng_extension(const std::filesystem::path& path);

struct LoadedXmp {
  std::optional<std::string> primary;
  std::optional<std::string> secondary;
  bool sidecar_read = false;
  // The photo file holds a packet of its own that was read.
  bool embedded_read = false;
  // Why the photo's sidecar is there but cannot be read (too large, not well-formed XMP, a read
  // error), and the same for a DNG's embedded packet; empty when read. Such a packet is never
  // replaced: a write over it would lose what it holds.
  std::string sidecar_unreadable;
  std::string embedded_unreadable;
  // The first of the two, for showing on the photo.
  const std::string& unreadable() const {
    return sidecar_unreadable.empty() ? embedded_unreadable : sidecar_unreadable;
  }
  // Whether `primary` is the sidecar's packet (always for a non-DNG); else it is the photo
  // file's own, and `secondary` the sidecar's.
  bool sidecar_first = true;
  const std::optional<std::string>& sidecar() const { return sidecar_first ? primary : secondary; }
  const std::optional<std::string>& embedded() const { return sidecar_first ? secondary : primary; }
};

// A photo's XMP files read once: the sidecar's bytes and the photo file's packet are each read
// one time, and the packets, whether they can be read and the files' stamps all come from those
// bytes. A write starts from one, and the state of a photo is read from one.
struct PhotoXmpRead {
  // For a non-DNG the sidecar first, the embedded packet second; for a DNG the newer of the two
  // first. Unreadable sources count as absent and are named in `unreadable`.
  LoadedXmp loaded;
  // The sidecar and, for a DNG, the DNG as read: each length and digest is that of the bytes
  // read (a DNG's digest is its packet's), each time the file's just before the read.
  XmpStamps stamps;
};
// `dng_mode` says where a DNG keeps its marks: in its own file (kEmbed), a DNG reads no sidecar
// of another photo (sidecar_of_another_photo), as if it had none; in sidecars, it reads the
// sidecar its name finds, which it may share with a raw photo of its name.
PhotoXmpRead read_photo_xmp(const MetadataEngine& engine, const std::filesystem::path& path,
                            bool is_raw, const std::filesystem::path& sidecar_path,
                            DngMode dng_mode);

// Whether the sidecar text a DNG's raw sidecar name (IMG_1.xmp) finds is another photo's: its
// crs:RawFileName names another file (IMG_1.CR2), or, naming none, a raw photo of the DNG's name
// in another format lies beside it, which that name is the sidecar of.
bool sidecar_of_another_photo(const std::filesystem::path& dng, std::string_view sidecar);

// The packets of read_photo_xmp alone.
LoadedXmp load_photo_xmp(const MetadataEngine& engine, const std::filesystem::path& path,
                         bool is_raw, DngMode dng_mode);

// The XMP text in a block of bytes: the x:xmpmeta element whatever its bytes (the XMP reader
// refuses one that is not UTF-8), or the whole block when it is UTF-8 XMP text; none otherwise.
std::optional<std::string> extract_xmp_text(std::span<const uint8_t> bytes);

// The packet embedded in a photo file: the TIFF route, then the engine's finder when the file
// has no tag 700 packet; the reason when its tag 700 is there but cannot be read (see
// read_tiff_embedded_xmp), or the bytes the finder found the packet in fail `check_xmp_packet`.
std::expected<std::optional<std::string>, std::string> read_dng_embedded_xmp(
    const MetadataEngine& engine, const std::filesystem::path& path, bool is_raw);

// The trimmed xmp:MetadataDate of a packet, or none.
std::optional<std::string> xmp_metadata_date(std::string_view packet);

// The photo's displayed size and quarter turns; 3000 x 2000 and no turn when unreadable.
ShownFrame read_photo_size(const MetadataEngine& engine, const std::filesystem::path& path,
                           bool is_raw);

}  // namespace pelquora::app::metadata

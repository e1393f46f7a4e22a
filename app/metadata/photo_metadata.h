// A photo's flag, rating, label and slider edits in its XMP: the sidecar's location, the reading
// of its stored state when a folder opens, the descriptive write under a per-sidecar lock with
// per-photo write ordering, and the flag and rating commands.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/payloads.h"
#include "app/photo_workers.h"
#include "app/services.h"

namespace pelquora::app {
class Dispatcher;
}

namespace pelquora::app::metadata {

// The sidecar of a photo: raw photos IMG_1.CR2 -> IMG_1.xmp, others photo.jpg -> photo.jpg.xmp;
// an existing file of the folder whose name differs only in ASCII case is used instead.
std::filesystem::path find_photo_sidecar(const std::filesystem::path& path, bool is_raw);

struct LoadedXmp {
  std::optional<std::string> primary;
  std::optional<std::string> secondary;
  bool sidecar_read = false;
};
// The packets a photo has (its sidecar); unreadable sources count as absent.
LoadedXmp load_photo_xmp(const std::filesystem::path& path, bool is_raw);

// Camera Raw settings into sliders; true when a raw white balance temperature was taken.
bool map_crs_to_sliders(const std::map<std::string, std::string, std::less<>>& settings,
                        bool is_raw, EditSliders& sliders);
// Whether the sliders count as an edit.
bool edits_have_settings(const EditSliders& sliders, bool is_raw);

// What the photo's XMP says about it; never fails.
XmpPhotoState read_xmp_photo_state(const std::filesystem::path& path, bool is_raw,
                                   float as_shot_temperature, float as_shot_tint);

// The engine with the photo's XMP state read from its sidecar; everything else is the inner
// engine's.
std::shared_ptr<const PhotoEngine> with_xmp_state(std::shared_ptr<const PhotoEngine> inner);

inline constexpr std::string_view kCreatorTool = "Pelquora AI Editor 0.3.0";

struct PhotoWriteOutcome {
  std::filesystem::path path;
  bool embedded = false;
};

// Brings the photo's flag, rating and label into its sidecar (nothing is written when the
// sidecar already says so). Errors say what failed, e.g. a folder that cannot be written.
std::expected<PhotoWriteOutcome, std::string> write_photo_metadata(
    const std::filesystem::path& path, bool is_raw, int32_t flag, int32_t rating,
    const std::string& label);

// Orders the writes of each sidecar: every change of a photo takes a sequence number, and a
// write whose number is older than the last one written to the same sidecar is dropped, so an
// earlier command whose write takes the file lock last never leaves older XMP on disk.
class MetadataWriteOrder {
 public:
  uint64_t next_sequence() { return next_.fetch_add(1) + 1; }
  // Under the sidecar's file lock: whether a write of this sequence may go ahead.
  bool is_current(const std::string& key, uint64_t sequence);
  void written(const std::string& key, uint64_t sequence);

 private:
  std::atomic<uint64_t> next_{0};
  std::mutex mutex_;
  std::map<std::string, uint64_t> last_;
};

// The photos to write, each with its sequence.
struct PendingWrite {
  PhotoEntry photo;
  uint64_t sequence = 0;
};

// Writes every photo on the save workers, each under its sidecar's file lock, and gives the map
// of what was written; the first failure's text when any photo failed.
struct SaveResult {
  WrittenMap written;
  std::optional<std::string> first_failure;
};
std::expected<SaveResult, std::string> save_photo_metadata(AppState& state,
                                                           MetadataWriteOrder& order,
                                                           const std::vector<PendingWrite>& writes);

void register_metadata_commands(Dispatcher& d);

}  // namespace pelquora::app::metadata

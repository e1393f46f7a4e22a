// Photos as the facade hands them out: an opened photo (its fingerprint, its description and,
// for a rendered file, its pixels) and a decode of it, with the file-changed check that both
// steps run, the last full-quality decode kept by a non-owning reference, and the decode cache.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/core/engine_context.h"
#include "trevanoke/core/facade_error.h"
#include "trevanoke/decode/decode_cache.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/decode/photo_open.h"
#include "trevanoke/engine/geometry/auto_ca.h"
#include "trevanoke/model/photo_details.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::core {

struct DecodedPhoto {
  std::shared_ptr<const std::string> path;
  std::optional<decode::FileFingerprint> fingerprint;
  std::shared_ptr<const decode::DevelopedPhoto> photo;
  // Set when the file gave no usable white-balance gains and the photo was developed with unit
  // gains: the renderer then balances it by the grey world.
  bool neutral_gains_missing = false;
  std::shared_ptr<std::once_flag> extra = std::make_shared<std::once_flag>();
  // The photo's measured lateral colour, computed by the first render that asks for it and
  // shared by every render of this decode and by every other decode of the opened file at the
  // same size (OpenedPhoto's cells).
  std::shared_ptr<const engine::MeasuredCa> measured_ca = std::make_shared<engine::MeasuredCa>();
  // The imported lens profiles matched to the photo when it was opened (OpenedPhoto's).
  std::shared_ptr<const std::vector<model::LensProfileCandidate>> lens_profile_candidates;
  // The lens set-up of the context that decoded the photo (its Lensfun services), for the steps
  // that sample through the lens model outside a render workspace; none: the default set-up.
  std::shared_ptr<const engine::LensSetupServices> lens_setup;
  // The part of the image (in its pixels at full size) developed alone, where a decode of an
  // area narrowed to one (decode::developed_area).
  std::optional<raw::Rect> part;
  // The full-size pixels the part's pixels span across and down: the part's own size at full
  // size, a little more where its reduced development's last bins reach past it.
  std::array<uint32_t, 2> part_span{};
  // A region developed alone at full size (decode_region): the whole image developed reduced,
  // which its renders place the region in and measure over (render_photo_of).
  std::shared_ptr<const DecodedPhoto> whole;
};

// What the recipe operations consult of the photo's information.
struct PhotoSummary {
  bool rendered = false;
  bool fixed_white_balance = false;
  std::string make;
  std::string model;
  std::string lens;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t orientation = 0;  // the raw flip code
  // Whether the photo opens at its file's as-shot white balance, at the engine's Auto white
  // balance (the file records none) or at daylight (none recorded, and none measurable).
  decode::WhiteBalanceOrigin white_balance_origin = decode::WhiteBalanceOrigin::kAsShot;
};

class OpenedPhoto {
 public:
  std::filesystem::path path;
  std::shared_ptr<const EngineContext> context;
  decode::PhotoDescription info;
  PhotoSummary summary;
  std::optional<decode::FileFingerprint> fingerprint;
  // A rendered photo's pixels, decoded at opening.
  std::shared_ptr<const decode::DevelopedPhoto> decoded;
  // The imported lens profiles of the context's store matched to the photo once, when it was
  // opened; each candidate's correction is read on first use and shared by every render. Null
  // without a store.
  std::shared_ptr<const std::vector<model::LensProfileCandidate>> lens_profile_candidates;
  // What the match gave the opener: the profiles' names and the lens name, handed to every
  // later read of the file instead of matching again.
  std::optional<decode::LensProfileLookup> lens_profile_lookup;
  // The file's measured lateral colour, measured once per file: one cell for its full-size
  // decodes, one for its reduced ones (a measurement depends on the pixels it is made on, so an
  // export never takes a preview's).
  std::shared_ptr<const engine::MeasuredCa> measured_ca_full =
      std::make_shared<engine::MeasuredCa>();
  std::shared_ptr<const engine::MeasuredCa> measured_ca_reduced =
      std::make_shared<engine::MeasuredCa>();

  bool is_rendered() const { return summary.rendered; }

 private:
  friend Result<std::shared_ptr<const DecodedPhoto>> decode_photo(const OpenedPhoto&, bool, bool,
                                                                  const base::CancelFlag*, uint32_t,
                                                                  const std::optional<raw::Rect>&);
  friend Result<std::shared_ptr<const OpenedPhoto>> open_photo_with(
      std::shared_ptr<const EngineContext> context, const std::filesystem::path& path,
      decltype(decode::PhotoOpenServices::decode_rendered_photo) rendered);
  mutable std::mutex last_decode_mutex_;
  mutable std::weak_ptr<const DecodedPhoto> last_decode_;
  // A raw file's bytes as the opening read and parsed them (the fingerprint is theirs), for the
  // first decode: it takes them instead of reading and parsing the file again, and every later
  // decode reads the file.
  mutable std::mutex first_read_mutex_;
  mutable std::optional<decode::OpenedPhoto> first_read_;
};

Result<std::shared_ptr<const OpenedPhoto>> open_photo(std::shared_ptr<const EngineContext> context,
                                                      const std::filesystem::path& path);
// open_photo for pictures shown at a size (previews, thumbnails), never for an export: a
// rendered file whose image is larger than `long_side` (0: any size) is decoded reduced to it
// (decode::open_rendered_photo_with_unrender), so that its photo holds the pixels the picture
// needs rather than the whole image; a raw opens as open_photo opens it.
Result<std::shared_ptr<const OpenedPhoto>> open_photo_for_long_side(
    std::shared_ptr<const EngineContext> context, const std::filesystem::path& path,
    uint32_t long_side);
// The photo opened for its facts and develop settings (recipes, the XMP settings written from
// them): a raw as open_photo opens it; a rendered file's description and summary as open_photo
// gives them, read from its header and EXIF without decoding its pixels, whatever its kind
// (decode::describe_rendered_photo: an HDR or gain-mapped image's peak is the one its file
// states), so the photo has no `decoded` and no fingerprint and is not for rendering.
Result<std::shared_ptr<const OpenedPhoto>> open_photo_for_settings(
    std::shared_ptr<const EngineContext> context, const std::filesystem::path& path);
// The photo's description without its pixels, for listing: a raw is described from its head
// alone (decode::open_raw_photo_for_listing), never read further or decoded, so a raw that
// records no as-shot white balance keeps its camera's daylight balance (white_balance_unmeasured;
// measure_listed_white_balance gives it the one open_photo measures); no fingerprint is taken,
// so the photo is for reading facts, not for decoding. A rendered file is described as
// open_photo_for_settings describes it.
Result<std::shared_ptr<const OpenedPhoto>> open_photo_metadata(
    std::shared_ptr<const EngineContext> context, const std::filesystem::path& path);
// Whether the photo is a raw that records no as-shot white balance and is still at its camera's
// daylight balance: one open_photo_metadata described, whose opening measures the engine's Auto
// white balance.
bool white_balance_unmeasured(const OpenedPhoto& photo);
// The listed photo with the white balance open_photo gives it: a raw that records no as-shot
// white balance gets the engine's Auto white balance, measured as its opening measures it, from
// its sensor data read where its header points and no further than its sensor can need
// (decode::open_raw_photo_ranges, whatever the file's length), developed at the quick size. The
// development takes some bytes for each sensor pixel, which the caller makes room for. Any other
// photo, and one whose sensor data cannot be read so or measured, comes back as it was listed.
std::shared_ptr<const OpenedPhoto> measure_listed_white_balance(
    std::shared_ptr<const OpenedPhoto> listed);
// The file is unchanged while its length and content digest are those taken at opening (the
// digest of the bytes its decode reads: a raw read by its ranges is read again only there): the
// same file with the length and the modified and change times it had is not read again.
Status check_photo_unchanged(const OpenedPhoto& photo);
// The same for bytes a decode has just read, by the fingerprint that read took (the file itself
// when there is none).
Status check_read_unchanged(const OpenedPhoto& photo,
                            const std::optional<decode::FileFingerprint>& read);

// full_quality: develop at full size, use the decode cache and the last decode; transient: keep
// the result out of every cache. A raw decoded below full quality is developed reduced
// (decode::develop_raw_photo_reduced) at the largest bin factor whose image still covers
// `long_edge` (0: half size), and at most at half size. With an `area` of the image (left, top,
// width, height in its pixels, as frame_area gives it), a raw is developed narrowed to the part
// of its sensor that holds it (decode::developed_area, decode::narrow_to_area), at the scale the
// whole image is developed at for `long_edge`, and kept out of the last decode and the decode
// cache; the decode's description tells that part as its image.
Result<std::shared_ptr<const DecodedPhoto>> decode_photo(
    const OpenedPhoto& photo, bool full_quality, bool transient,
    const base::CancelFlag* cancel = nullptr, uint32_t long_edge = 0,
    const std::optional<raw::Rect>& area = std::nullopt);

// A region of a raw (crop_region) developed alone, at full size or (`long_edge` the long side
// of the whole image at the scale asked, as decode_photo takes it) reduced, with the whole image
// developed reduced to a long side of `whole_long_side` for its measurements
// (DecodedPhoto::whole); both transient. A photo whose decode does not narrow to the region
// (decode::developed_area) is decoded whole so, with no whole.
Result<std::shared_ptr<const DecodedPhoto>> decode_region(const OpenedPhoto& photo,
                                                          const raw::Rect& region,
                                                          uint32_t long_edge,
                                                          uint32_t whole_long_side,
                                                          const base::CancelFlag* cancel = nullptr);
// The long side of the whole image a region's decode develops reduced for its measurements.
inline constexpr uint32_t kRegionWholeLongSide = 1024;

// The services a raw photo is opened with: the embedded camera profile's reader and the DNG
// file metadata (profile, baseline exposure, crops, opcode lens correction).
decode::PhotoOpenServices photo_open_services();
// The services every later read of an opened photo's file takes (its decodes, an export's
// full-size re-decode): photo_open_services() with the imported lens profiles matched when the
// photo was opened, so the re-read description keeps the lens name a profile gave it.
decode::PhotoOpenServices photo_decode_services(const OpenedPhoto& photo);

// The imported lens profiles of the store that fit a photo of this description, with what the
// opener takes of them (the profiles' names, and a lens name for a photo that records only a
// lens number); the store's scan is cheap while its folders are unchanged.
struct LensProfileMatch {
  std::shared_ptr<const std::vector<model::LensProfileCandidate>> candidates;
  decode::LensProfileLookup lookup;
};
LensProfileMatch match_lens_profiles_for(const lens::LensProfileStore& store,
                                         const decode::PhotoDescription& description);

decode::PhotoDescription clone_photo_info(const decode::PhotoDescription& info);

}  // namespace trevanoke::core

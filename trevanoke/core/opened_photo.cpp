#include "trevanoke/core/opened_photo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "trevanoke/core/auto_measurement.h"
#include "trevanoke/core/render_photo.h"
#include "trevanoke/decode/cached_develop.h"
#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/photo_open.h"
#include "trevanoke/decode/rendered_open.h"
#include "trevanoke/engine/pixel/highlight_recovery.h"
#include "trevanoke/engine/tone/rendered_tone_inverse.h"
#include "trevanoke/lens/lens_data.h"
#include "trevanoke/model/dcp.h"
#include "trevanoke/raw/dng_file_metadata.h"

namespace trevanoke::core {

namespace {

constexpr std::string_view kDecodingCancelled = "Decoding cancelled";

Error cancelled() {
  return facade_error_from_chain(
      Chain{link(LinkType::kCancelled, std::string(kDecodingCancelled))});
}

// A file that is not there is told apart by the system's own error number, not by a text.
std::optional<Error> missing_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return std::nullopt;
  const int err = errno;
  return facade_error_from_chain(
      Chain{link(err == ENOENT || err == ENOTDIR ? LinkType::kIoNotFound : LinkType::kIoOther,
                 std::strerror(err))});
}

PhotoSummary summary_of(const decode::PhotoDescription& d) {
  PhotoSummary s;
  s.rendered = d.rendered;
  s.make = d.make;
  s.model = d.model;
  s.lens = d.lens_name;
  s.width = d.image_size.width;
  s.height = d.image_size.height;
  s.orientation = d.orientation;
  // A monochrome sensor has no white balance to set.
  s.fixed_white_balance = !d.rendered && d.monochrome;
  s.white_balance_origin = d.white_balance_origin;
  return s;
}

bool usable_gains(const decode::Rgb& g) {
  for (float v : g)
    if (!(v > 0.0f) || !std::isfinite(v)) return false;
  return true;
}

// The photo's own DCP, read as a whole profile or, failing that, for its colour matrix.
decode::EmbeddedProfileReading read_embedded_dcp(const std::vector<uint8_t>& dcp,
                                                 const decode::PhotoDescription&) {
  using Kind = decode::EmbeddedProfileReading::Kind;
  decode::EmbeddedProfileReading out;
  // A raw file's own profile is made for the camera that wrote it.
  if (model::camera_profile_from_dcp(dcp).has_value()) {
    out.kind = Kind::kComplete;
    out.fits_camera = true;
    return out;
  }
  if (auto matrices = model::read_dcp_colour_matrices(dcp);
      matrices.has_value() && matrices->has_value()) {
    const model::CalibratedMatrices& m = **matrices;
    out.kind = Kind::kIdentityOnly;
    out.identity_kind = 1;
    out.first_matrix = model::colour_matrix_for_d65(m);
    // Two calibrations under different lights: the matrix of a white lies between them.
    if (m.kelvin1 != m.kelvin2 && m.color1 != m.color2) out.calibrations = m;
  }
  return out;
}

// The optics of a DNG's own metadata as the photo opener takes them. The descriptor stays the
// opener's: the reader works on a duplicate of its own.
std::optional<decode::FileOptics> dng_optics(int fd) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::nullopt;
  std::optional<raw::DngFileMetadata> meta = raw::read_dng_file_metadata(own);
  if (!meta) return std::nullopt;
  decode::FileOptics out;
  out.embedded_profile = std::move(meta->profile_dcp);
  out.profile_declared = meta->profile_unreadable;
  out.lens_correction = std::move(meta->lens_correction);
  out.notes = std::move(meta->notes);
  if (const auto& c = meta->calibration)
    out.calibration = model::CameraCalibration{c->gains, c->signature};
  // Every DNG has a baseline exposure: its tag's, else 0.
  out.has_baseline_exposure = true;
  out.baseline_exposure = meta->baseline_exposure.value_or(0.0f);
  if (const auto& c = meta->default_crop) out.crop = raw::Rect{c->x, c->y, c->width, c->height};
  if (const auto& u = meta->user_crop)
    out.user_crop = std::array{u->left, u->top, u->right, u->bottom};
  return out;
}

}  // namespace

decode::PhotoOpenServices photo_open_services() {
  decode::PhotoOpenServices services;
  services.read_embedded_profile = read_embedded_dcp;
  services.optics_from_metadata = dng_optics;
  return services;
}

decode::PhotoOpenServices photo_decode_services(const OpenedPhoto& photo) {
  decode::PhotoOpenServices services = photo_open_services();
  if (photo.lens_profile_lookup) {
    services.lens_profiles =
        [lookup = *photo.lens_profile_lookup](const decode::PhotoDescription&) { return lookup; };
  }
  return services;
}

LensProfileMatch match_lens_profiles_for(const lens::LensProfileStore& store,
                                         const decode::PhotoDescription& description) {
  model::PhotoDetails facts =
      render_facts_of(description, {description.image_size.width, description.image_size.height});
  lens::attach_lens_profiles(store, facts);
  LensProfileMatch out;
  auto all = std::make_shared<std::vector<std::string>>();
  auto fitting = std::make_shared<std::vector<std::string>>();
  for (const model::LensProfileCandidate& c : facts.lens_profile_candidates) {
    if (!c.profile) continue;
    all->push_back(c.profile->file_name());
    if (c.matches) fitting->push_back(c.profile->file_name());
  }
  out.lookup.matches = {std::move(all), std::move(fitting)};
  if (facts.lens_name != description.lens_name) out.lookup.lens_name = facts.lens_name;
  out.candidates = std::make_shared<const std::vector<model::LensProfileCandidate>>(
      std::move(facts.lens_profile_candidates));
  return out;
}

decode::PhotoDescription clone_photo_info(const decode::PhotoDescription& info) {
  return decode::photo_description_copy(info);
}

// open_photo, with a rendered file's record made by `rendered` (its pixels scene-referred, or
// none at all); a record without pixels leaves the photo without `decoded` and unfingerprinted.
Result<std::shared_ptr<const OpenedPhoto>> open_photo_with(
    std::shared_ptr<const EngineContext> context, const std::filesystem::path& path,
    decltype(decode::PhotoOpenServices::decode_rendered_photo) rendered) {
  auto photo = std::make_shared<OpenedPhoto>();
  photo->path = path;
  photo->context = std::move(context);
  if (auto missing = missing_file(path)) return std::unexpected(std::move(*missing));

  decode::PhotoOpenServices services = photo_open_services();
  services.decode_rendered_photo = std::move(rendered);
  // The imported lens profiles are matched once, here; every later read of the file is handed
  // this match.
  const lens::LensProfileStore* store =
      photo->context ? photo->context->lens_profiles.get() : nullptr;
  std::optional<LensProfileMatch> matched;
  if (store != nullptr) {
    services.lens_profiles = [&](const decode::PhotoDescription& d) {
      matched = match_lens_profiles_for(*store, d);
      return matched->lookup;
    };
  }
  auto opened = decode::open_photo_file(path, services, nullptr);
  if (!opened) return std::unexpected(facade_error_from_chain(chain_of(opened.error())));
  if (opened->is_raw()) {
    auto& raw = std::get<decode::OpenedPhoto>(opened->photo);
    take_auto_white_balance(raw);
    photo->info = clone_photo_info(raw.description);
    // The read that parsed the file took its fingerprint: no second pass over it.
    photo->fingerprint = raw.sensor.file.fingerprint;
    photo->first_read_ = std::move(raw);
  } else {
    auto developed = std::make_shared<decode::DevelopedPhoto>(
        std::move(std::get<decode::DevelopedPhoto>(opened->photo)));
    photo->info = clone_photo_info(developed->description);
    photo->info.rendered = true;
    if (developed->image.pixels.width() != 0) photo->decoded = std::move(developed);
    // The opener reads no lens data of a rendered file; its profiles are matched here.
    if (store != nullptr) matched = match_lens_profiles_for(*store, photo->info);
  }
  if (matched) {
    photo->lens_profile_candidates = std::move(matched->candidates);
    photo->lens_profile_lookup = std::move(matched->lookup);
  }
  // A rendered file is read by its image library, so its fingerprint takes a read of its own.
  const bool described_only = photo->info.rendered && !photo->decoded;
  if (!photo->fingerprint && !described_only) {
    if (auto fp = decode::file_fingerprint(path)) photo->fingerprint = std::move(*fp);
  }
  photo->summary = summary_of(photo->info);
  // Camera profiles and fitted looks are read by their own subsystems, which this build does not
  // have: the photo keeps none.
  TREVANOKE_TRY(check_photo_unchanged(*photo));
  return std::shared_ptr<const OpenedPhoto>(std::move(photo));
}

Result<std::shared_ptr<const OpenedPhoto>> open_photo(std::shared_ptr<const EngineContext> context,
                                                      const std::filesystem::path& path) {
  return open_photo_for_long_side(std::move(context), path, 0);
}

Result<std::shared_ptr<const OpenedPhoto>> open_photo_for_long_side(
    std::shared_ptr<const EngineContext> context, const std::filesystem::path& path,
    uint32_t long_side) {
  return open_photo_with(
      std::move(context), path,
      [long_side](const std::filesystem::path& p, const base::CancelFlag* cancel) {
        return engine::open_rendered_scene_photo(p, cancel, long_side);
      });
}

Result<std::shared_ptr<const OpenedPhoto>> open_photo_for_settings(
    std::shared_ptr<const EngineContext> context, const std::filesystem::path& path) {
  return open_photo_with(std::move(context), path,
                         [](const std::filesystem::path& p, const base::CancelFlag*) {
                           return decode::describe_rendered_photo(p);
                         });
}

Result<std::shared_ptr<const OpenedPhoto>> open_photo_metadata(
    std::shared_ptr<const EngineContext> context, const std::filesystem::path& path) {
  if (decode::opens_as_rendered(path)) return open_photo_for_settings(std::move(context), path);
  if (auto missing = missing_file(path)) return std::unexpected(std::move(*missing));
  // Described from its head, its pixels neither read nor decoded: a file that records no as-shot
  // white balance keeps its camera's daylight balance here (its opening measures the engine's
  // Auto white balance).
  auto raw = decode::open_raw_photo_for_listing(path, photo_open_services());
  if (!raw) return std::unexpected(facade_error_from_chain(chain_of(raw.error())));
  auto photo = std::make_shared<OpenedPhoto>();
  photo->path = path;
  photo->context = std::move(context);
  photo->info = clone_photo_info(raw->description);
  photo->summary = summary_of(photo->info);
  return std::shared_ptr<const OpenedPhoto>(std::move(photo));
}

bool white_balance_unmeasured(const OpenedPhoto& photo) {
  return !photo.info.rendered &&
         photo.info.white_balance_origin == decode::WhiteBalanceOrigin::kDaylight;
}

std::shared_ptr<const OpenedPhoto> measure_listed_white_balance(
    std::shared_ptr<const OpenedPhoto> listed) {
  if (!white_balance_unmeasured(*listed)) return listed;
  // The sensor data alone, with the lens data the opening attaches, measured as the opening
  // measures it.
  auto ranged = decode::open_raw_photo_ranges(listed->path);
  if (!ranged) return listed;
  decode::OpenedPhoto raw =
      decode::attach_lens_corrections(listed->path, std::move(*ranged), photo_open_services())
          .photo;
  take_auto_white_balance(raw);
  if (raw.description.white_balance_origin != decode::WhiteBalanceOrigin::kAuto) return listed;
  auto photo = std::make_shared<OpenedPhoto>();
  photo->path = listed->path;
  photo->context = listed->context;
  photo->info = clone_photo_info(listed->info);
  photo->info.gains = raw.description.gains;
  photo->info.white_balance_origin = decode::WhiteBalanceOrigin::kAuto;
  photo->summary = summary_of(photo->info);
  return photo;
}

namespace {

Status changed_since_opened(const OpenedPhoto& photo) {
  return std::unexpected(facade_error_from_chain(
      Chain{link(LinkType::kModelChanged, photo.path.string() + " changed since it was opened")}));
}

}  // namespace

Status check_photo_unchanged(const OpenedPhoto& photo) {
  if (!photo.fingerprint) return {};
  auto failed = [&](const base::Error& e) -> Status {
    if (auto missing = missing_file(photo.path)) return std::unexpected(std::move(*missing));
    return std::unexpected(facade_error_from_chain(chain_of(e)));
  };
  // The same file with the length and modified and change times it had is taken as unchanged
  // without reading it; otherwise the bytes the fingerprint digested decide, read again where
  // they lie (a new time alone is no change).
  const decode::FileFingerprint& taken = *photo.fingerprint;
  auto stated = decode::file_length_and_time(photo.path);
  if (!stated) return failed(stated.error());
  if (stated->size == taken.size && stated->modified == taken.modified &&
      stated->changed == taken.changed && stated->device == taken.device &&
      stated->inode == taken.inode) {
    return {};
  }
  auto now = decode::file_fingerprint_like(photo.path, taken);
  if (!now) return failed(now.error());
  if (decode::same_content(*now, taken)) return {};
  return changed_since_opened(photo);
}

Status check_read_unchanged(const OpenedPhoto& photo,
                            const std::optional<decode::FileFingerprint>& read) {
  if (!photo.fingerprint) return {};
  if (!read) return check_photo_unchanged(photo);
  if (decode::same_content(*read, *photo.fingerprint)) return {};
  return changed_since_opened(photo);
}

Result<std::shared_ptr<const DecodedPhoto>> decode_photo(const OpenedPhoto& photo,
                                                         bool full_quality, bool transient,
                                                         const base::CancelFlag* cancel,
                                                         uint32_t long_edge,
                                                         const std::optional<raw::Rect>& area) {
  auto is_cancelled = [&] { return cancel != nullptr && cancel->is_cancelled(); };
  if (is_cancelled()) return std::unexpected(cancelled());
  // Taken by whichever decode comes first, used or not, so that the bytes never outlive it.
  std::optional<decode::OpenedPhoto> first_read;
  {
    std::lock_guard lock(photo.first_read_mutex_);
    first_read.swap(photo.first_read_);
  }
  TREVANOKE_TRY(check_photo_unchanged(photo));

  std::optional<raw::Rect> narrowed;
  std::array<uint32_t, 2> narrowed_span{};
  auto make_result = [&](std::shared_ptr<const decode::DevelopedPhoto> developed, bool no_gains,
                         bool full_size) {
    auto d = std::make_shared<DecodedPhoto>();
    d->path = std::make_shared<const std::string>(photo.path.string());
    d->fingerprint = photo.fingerprint;
    d->photo = std::move(developed);
    d->neutral_gains_missing = no_gains;
    d->lens_profile_candidates = photo.lens_profile_candidates;
    if (photo.context) d->lens_setup = photo.context->lens_setup;
    d->measured_ca = full_size ? photo.measured_ca_full : photo.measured_ca_reduced;
    d->part = narrowed;
    if (narrowed) {
      d->part_span = narrowed_span[0] != 0
                         ? narrowed_span
                         : std::array<uint32_t, 2>{narrowed->width, narrowed->height};
    }
    return std::shared_ptr<const DecodedPhoto>(std::move(d));
  };
  if (photo.decoded) return make_result(photo.decoded, false, true);

  // A decode of a part of the image is nobody else's: it keeps out of the last decode and the
  // decode cache.
  const bool whole = !area.has_value();
  if (full_quality && whole) {
    std::lock_guard lock(photo.last_decode_mutex_);
    if (auto last = photo.last_decode_.lock()) return last;
  }

  const EngineContext& ctx = *photo.context;
  std::optional<decode::CacheKey> key;
  // A photo whose white balance was measured at opening is developed with gains that the file does
  // not hold, and that an entry written by an earlier build did not have: it keeps out of the
  // cache.
  const bool measured_white =
      photo.info.white_balance_origin != decode::WhiteBalanceOrigin::kAsShot;
  if (whole && ctx.store.decoded && ctx.store.decoded->enabled() && photo.fingerprint &&
      !measured_white) {
    // Keyed by the digest the photo's read took: its bytes are those developed (checked below).
    if (auto text =
            decode::decode_cache_key_for_file(photo.path, *ctx.store.decoded, photo.fingerprint)) {
      key = decode::CacheKey{std::move(*text), ctx.store.decoded};
    }
  }

  // Some files' as-shot gains do not reach the opened photo: developed with them the image
  // would come out black, so it is developed neutral and balanced when rendered.
  const bool no_gains = !usable_gains(photo.info.gains);

  std::optional<decode::DevelopedPhoto> developed;
  if (full_quality && key) {
    developed = decode::read_decode_cache(*key->cache, key->key, photo.info);
  }
  if (!developed) {
    auto raw = first_read
                   ? decode::DecodeResult<decode::OpenedPhoto>(std::move(*first_read))
                   : decode::open_raw_photo_with_lens(photo.path, photo_decode_services(photo));
    if (!raw) return std::unexpected(facade_error_from_chain(chain_of(raw.error())));
    if (no_gains) raw->description.gains = {1.0f, 1.0f, 1.0f};
    // A white balance measured at opening stands in for the as-shot record the file lacks.
    if (!no_gains && photo.info.white_balance_origin == decode::WhiteBalanceOrigin::kAuto) {
      raw->description.gains = photo.info.gains;
      raw->description.white_balance_origin = decode::WhiteBalanceOrigin::kAuto;
    }
    // The bytes just decoded are the photo's, by the fingerprint their read took.
    TREVANOKE_TRY(check_read_unchanged(photo, raw->sensor.file.fingerprint));
    // A part of the image developed alone, at the scale the whole image would be developed at
    // for the long edge.
    uint32_t edge = long_edge;
    if (area) {
      const raw::RawInfo& info = raw->sensor.file.info;
      if (const auto part = decode::developed_area(info, *area)) {
        const double longest = std::max(info.visible_width, info.visible_height);
        if (edge != 0) {
          edge = static_cast<uint32_t>(
              std::ceil(edge * static_cast<double>(std::max(part->width, part->height)) / longest));
        }
        decode::narrow_to_area(*raw, *part);
        narrowed = part;
      }
    }
    // Only a full-quality decode reads or writes the decode cache; a transient one, or one
    // through a read-only cache, never writes. The quick decode's highlights are recovered too:
    // its preview stands in for the full one, and blown highlights would otherwise keep the tint
    // of the white-balance gains there until the full decode arrives.
    // Below full quality, at most half size, and smaller where the picture is.
    const uint32_t chosen = decode::reduction_for_long_edge(raw->sensor.file.info, edge);
    const uint32_t factor = std::max<uint32_t>(2, chosen);
    // A picture of at most half the photo's size is made at its size, from an enlarged reduced
    // decode where the factor was raised to bound it; a larger one's quick decode stands in as it
    // is until the full one is made. A part developed alone reduced is made at the size asked
    // whatever it is (an export's region too large to develop at full size).
    const bool to_size = chosen >= 2 || (narrowed && !full_quality && edge != 0);
    auto made = full_quality
                    ? decode::develop_raw_cached(key, std::move(*raw),
                                                 whole && !transient && !ctx.decode_cache_read_only,
                                                 cancel, engine::highlight_recovery_hook())
                    : decode::develop_raw_photo_reduced(std::move(*raw), factor, cancel);
    // The full-size pixels a part's reduced development spans: its bins, the last of which
    // may reach past the part.
    if (made && narrowed && !full_quality) {
      const decode::PixelStore& binned = made->image.pixels;
      narrowed_span = {static_cast<uint32_t>(binned.width()) * factor,
                       static_cast<uint32_t>(binned.height()) * factor};
    }
    if (made && !full_quality && to_size) {
      made = decode::enlarge_to_long_edge(std::move(*made), edge);
    }
    if (made && !full_quality) made = engine::highlight_recovery_hook()(std::move(*made), cancel);
    if (!made) return std::unexpected(facade_error_from_chain(chain_of(made.error())));
    developed = std::move(*made);
  }
  if (is_cancelled()) return std::unexpected(cancelled());

  auto result = make_result(std::make_shared<const decode::DevelopedPhoto>(std::move(*developed)),
                            no_gains, full_quality);
  if (full_quality && !transient && whole) {
    std::lock_guard lock(photo.last_decode_mutex_);
    photo.last_decode_ = result;
  }
  return result;
}

Result<std::shared_ptr<const DecodedPhoto>> decode_region(const OpenedPhoto& photo,
                                                          const raw::Rect& region,
                                                          uint32_t long_edge,
                                                          uint32_t whole_long_side,
                                                          const base::CancelFlag* cancel) {
  // The region first: a photo whose decode does not narrow to it is developed whole, and needs
  // no whole image beside it.
  TREVANOKE_ASSIGN_OR_RETURN(std::shared_ptr<const DecodedPhoto> part,
                             decode_photo(photo, long_edge == 0, true, cancel, long_edge, region));
  if (!part->part) return part;
  TREVANOKE_ASSIGN_OR_RETURN(std::shared_ptr<const DecodedPhoto> whole,
                             decode_photo(photo, false, true, cancel, whole_long_side));
  auto out = std::make_shared<DecodedPhoto>(*part);
  out->whole = std::move(whole);
  return std::shared_ptr<const DecodedPhoto>(std::move(out));
}

}  // namespace trevanoke::core

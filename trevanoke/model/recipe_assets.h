// The data a recipe names by id: raster assets (mask rasters, generated patches) with their
// content ids, format checks and the process-wide asset store, and the catalog contexts that
// resolve stored camera-profile, Lensfun-calibration and look ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "trevanoke/base/error.h"

namespace trevanoke::model {

struct CameraProfile;
struct LensfunCalibration;
struct LookSettings;

// ---------------------------------------------------------------------------------------------
// Raster assets

// One stored raster: samples pixel by pixel, each pixel's channels together. A loaded asset is
// shared and never changes.
struct RasterAsset {
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 0;
  std::uint8_t sample_bytes = 0;
  friend bool operator==(const RasterAsset&, const RasterAsset&) = default;
};
using SharedAsset = std::shared_ptr<const RasterAsset>;

enum class AssetKind : std::uint8_t {
  kMaskRaster,      // 1 channel of 8-bit coverage, at most 4096 pixels a side
  kGeneratedPatch,  // 3 channels of little-endian half floats (camera RGB), at most 2048 a side
};

// What the failed asset was for, as messages name it.
enum class AssetRole : std::uint8_t { kMaskData, kGeneratedSpot };
enum class AssetState : std::uint8_t { kMissing, kDamaged };

// The failure of a raster load.
struct AssetError {
  AssetRole role = AssetRole::kMaskData;
  AssetState state = AssetState::kMissing;
  std::string id;
  std::string reason;  // damaged only

  static AssetError missing(std::string id);
  static AssetError damaged(std::string id, std::string reason);
  // As a base error (missing: kIo, damaged: kCorrupt) with describe_asset_error's text.
  operator base::Error() const;  // NOLINT: lets TREVANOKE_TRY pass it up
  friend bool operator==(const AssetError&, const AssetError&) = default;
};

template <class T>
using AssetResult = std::expected<T, AssetError>;

// "sha256:" and 64 lower-case hexadecimal digits, or (the older form) 32 such digits.
bool is_valid_asset_id(std::string_view id);

// "sha256:" + SHA-256 of "TVBM1", width (4 bytes LE), height (4 bytes LE), channels, sample
// bytes and the data.
std::string raster_content_id(const RasterAsset& asset);
// The older id: two FNV-1a 64-bit hashes of the same message without the tag, from the bases
// 0xcbf29ce484222325 and 0x84222325cbf29ce4, as 16 lower-case digits each.
std::string raster_content_id_fnv(const RasterAsset& asset);

// Whether the id equals the asset's content id in the id's own form (the current form when it
// begins with "sha256:", else the older one).
bool asset_id_matches_content(const RasterAsset& asset, std::string_view id);

// The format check of a kind: channels and sample size, side lengths, data length (at most
// 24 MiB) and, for patches, finite half-float samples.
base::Status validate_raster_asset(const RasterAsset& asset, AssetKind kind);

// The asset's format as the kind it names itself: a generated patch for 3 channels of 2-byte
// samples, else a mask raster.
AssetKind asset_kind_of(const RasterAsset& asset);

// Damaged (id, "it is {w}x{h} but {describer} describes {width}x{height}") when the asset's
// size differs; the describers in use are "the mask" and "the spot".
AssetResult<void> check_asset_size(std::string_view id, const RasterAsset& asset,
                                   std::uint32_t width, std::uint32_t height,
                                   std::string_view describer);

// The half-float samples of a generated patch as floats, three per pixel, converted exactly;
// or the patch format check's failure.
base::Result<std::vector<float>> generated_patch_pixels(const RasterAsset& asset);

// "A mask's data (sha256:0123abcd) is missing" and the like (the id cut to 15 characters).
std::string describe_asset_error(const AssetError& error);

// Where assets come from. Sources are asked from any thread.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // The asset, nullopt when this source does not hold the id, or an error.
  virtual AssetResult<std::optional<SharedAsset>> load(std::string_view id) const = 0;
};

// Loaded assets by id, with ordered sources and a least-recently-used cache of at most 256 MiB
// of samples. One lock, never held while a source is asked or an asset is checked or hashed.
class AssetStore {
 public:
  static constexpr std::uint64_t kCacheBudget = 268'435'456;

  // A store whose cache keeps at most `budget` bytes of samples (tests use small budgets).
  explicit AssetStore(std::uint64_t budget = kCacheBudget) : budget_(budget) {}
  AssetStore(const AssetStore&) = delete;
  AssetStore& operator=(const AssetStore&) = delete;

  void add_source(std::shared_ptr<const AssetSource> source);
  // The cached asset, or the first source's asset checked for format and id; else the first
  // source error, or missing.
  AssetResult<SharedAsset> load(std::string_view id);

  bool is_cached(std::string_view id) const;
  std::uint64_t cached_bytes() const;

 private:
  struct Entry {
    SharedAsset asset;
    std::uint64_t stamp = 0;
  };
  void trim_locked();

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const AssetSource>> sources_;
  std::map<std::string, Entry, std::less<>> cache_;
  std::uint64_t clock_ = 0;
  std::uint64_t budget_;
};

// The process-wide store, created on first use and never dropped. No part of the system
// registers a source yet, so every load reports the asset missing until one is added.
AssetStore& asset_store();

// load from the process-wide store.
AssetResult<SharedAsset> load_asset(std::string_view id);
// load_asset, then the format check of the kind the caller expects (a failure: damaged with
// the format text).
AssetResult<SharedAsset> load_generated_asset(std::string_view id, AssetKind kind);
// The same on a given store.
AssetResult<SharedAsset> load_generated_asset(AssetStore& store, std::string_view id,
                                              AssetKind kind);

// ---------------------------------------------------------------------------------------------
// Catalog assets

enum class CatalogAssetKind : std::uint8_t { kCameraProfile, kLensfunCalibration, kLookSettings };

// "Camera profile", "Lensfun calibration", "Look settings".
std::string_view catalog_kind_message_name(CatalogAssetKind kind);
// "camera_profile", "lensfun_calibration", "look_source".
std::string_view catalog_kind_stored_name(CatalogAssetKind kind);

struct CatalogAssetError {
  struct Missing {
    CatalogAssetKind kind;
    std::string id;
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  struct Damaged {
    CatalogAssetKind kind;
    std::string id;
    std::string reason;
    friend bool operator==(const Damaged&, const Damaged&) = default;
  };
  struct Unreadable {
    std::string what;
    std::string reason;
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
  };
  struct OutsideCatalog {
    friend bool operator==(const OutsideCatalog&, const OutsideCatalog&) = default;
  };
  std::variant<Missing, Damaged, Unreadable, OutsideCatalog> value;

  operator base::Error() const;  // NOLINT: kInvalid with the error's text
  friend bool operator==(const CatalogAssetError&, const CatalogAssetError&) = default;
};

// "{Kind} {id} is missing from the catalog", "{Kind} {id} in the catalog is damaged:
// {reason}", "The catalog's copy of {what} cannot be read: {reason}", "a catalog recipe read
// outside its catalog".
std::string describe_catalog_asset_error(const CatalogAssetError& error);

// A value a stored id resolves to.
using CatalogValue =
    std::variant<std::shared_ptr<const CameraProfile>, std::shared_ptr<const LensfunCalibration>,
                 std::shared_ptr<const LookSettings>>;
using CatalogEntry = std::variant<CatalogValue, CatalogAssetError>;

// The stored ids of one catalog, as read when the catalog was opened.
struct CatalogContext {
  std::map<std::string, CatalogEntry, std::less<>> entries;
};

// Puts a context in force on this thread for the guard's lifetime (the last one pushed is in
// force). Catalog readers use it; nothing else in the model pushes one.
class ScopedCatalogContext {
 public:
  explicit ScopedCatalogContext(std::shared_ptr<const CatalogContext> context);
  ~ScopedCatalogContext();
  ScopedCatalogContext(const ScopedCatalogContext&) = delete;
  ScopedCatalogContext& operator=(const ScopedCatalogContext&) = delete;
};

// Resolves a stored id in the thread's current catalog context.
std::expected<CatalogValue, CatalogAssetError> resolve_stored_asset(CatalogAssetKind kind,
                                                                    std::string_view id);
// Resolves a stored id in the given catalog context, on whatever thread the caller runs: work
// handed to a pool passes its context along instead of relying on the thread's stack.
std::expected<CatalogValue, CatalogAssetError> resolve_stored_asset(const CatalogContext& context,
                                                                    CatalogAssetKind kind,
                                                                    std::string_view id);
std::expected<std::shared_ptr<const CameraProfile>, CatalogAssetError>
resolve_stored_camera_profile(std::string_view id);
std::expected<std::shared_ptr<const LensfunCalibration>, CatalogAssetError>
resolve_stored_calibration(std::string_view id);

}  // namespace trevanoke::model

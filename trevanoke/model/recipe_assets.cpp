/*
 * Loads raster assets by content ID and resolves stored catalog assets. A raster request tries the
 * cache, then the sources in the order they were added; a find is checked for format and hash
 * before it enters the cache, which one mutex guards and a byte budget limits. Catalog lookups use
 * the context on top of a per-thread stack that a scoped guard pushes and pops, so the guard must
 * be alive on the thread that resolves. Both sides report failures as typed values, which turn
 * into message text when described or converted to base::Error.
 */
#include "trevanoke/model/recipe_assets.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "trevanoke/base/digest.h"
#include "trevanoke/base/text.h"

namespace trevanoke::model {
namespace {

// Exactly the largest patch: 2048 x 2048 pixels x 3 channels x 2 bytes. The largest mask, 4096 x
// 4096 x 1, takes 16'777'216 bytes.
constexpr std::uint64_t kMaxAssetBytes = 25'165'824;  // 24 MiB

// An empty string passes, so callers check the length as well. Upper-case digits are refused,
// because IDs are compared as text.
bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Lowest byte first on every machine, so IDs do not depend on the host's byte order: 0x201 gives
// 01 02 00 00.
void append_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// width, height (4 bytes little-endian each), channels, sample bytes.
std::array<std::uint8_t, 10> content_header(const RasterAsset& a) {
  std::vector<std::uint8_t> h;
  append_le32(h, a.width);
  append_le32(h, a.height);
  h.push_back(a.channels);
  h.push_back(a.sample_bytes);
  std::array<std::uint8_t, 10> out{};
  // Copies out.size() bytes, so the pushes above must add up to exactly 10: 4 + 4 + 1 + 1.
  std::memcpy(out.data(), h.data(), out.size());
  return out;
}

// Takes the running hash as its start, so hashing the header and then the data gives the same
// result as hashing them joined. The multiplication wraps modulo 2^64, and n = 0 returns h
// unchanged.
std::uint64_t fnv1a(std::uint64_t h, const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    h ^= bytes[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

struct KindFormat {
  std::string_view name;
  std::uint8_t channels;
  std::uint8_t sample_bytes;
  std::uint32_t largest_side;
  const char* format_text;
};

const KindFormat& format_of(AssetKind kind) {
  static const KindFormat kMask{"A mask raster", 1, 1, 4096, "A mask raster is 8-bit coverage"};
  static const KindFormat kPatch{
      "A generated patch", 3, 2, 2048,
      "A generated patch is three channels of half-precision camera RGB"};
  return kind == AssetKind::kMaskRaster ? kMask : kPatch;
}

// `sample` counts 16-bit samples, not bytes: sample 3 is bytes 6 and 7, low byte first. The caller
// must have checked the data size.
std::uint16_t half_at(const RasterAsset& a, std::size_t sample) {
  return static_cast<std::uint16_t>(a.data[2 * sample] | (a.data[2 * sample + 1] << 8));
}

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1F;
  std::uint32_t mantissa = h & 0x3FF;
  std::uint32_t bits = 0;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // Subnormal: normalise the mantissa.
      int e = -1;
      // Shifts until the leading one reaches bit 10, counting the steps in e. For h = 1 that takes
      // ten shifts, e ends at 9 and the exponent field is 103, which is 2^-24.
      do {
        ++e;
        mantissa <<= 1;
      } while ((mantissa & 0x400) == 0);
      bits = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mantissa & 0x3FF) << 13);
    }
  } else if (exponent == 31) {
    // Infinity, or NaN when the mantissa is not zero. generated_patch_pixels does not get here, as
    // validation refuses such samples first.
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else {
    // Moves the exponent bias from 15 to 127 and widens the mantissa from 10 to 23 bits. For
    // 0x3C00 the exponent goes from 15 to 127, which is 1.0.
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  return std::bit_cast<float>(bits);
}

// Per-thread stack of catalog contexts.
std::vector<std::shared_ptr<const CatalogContext>>& catalog_stack() {
  // Each thread starts with an empty stack, so a context pushed on one thread is not seen by
  // another.
  thread_local std::vector<std::shared_ptr<const CatalogContext>> stack;
  return stack;
}

CatalogAssetKind kind_of_value(const CatalogValue& v) {
  // Relies on the variant's alternatives standing in the order of CatalogAssetKind's values;
  // reordering either one alone would give values the wrong kind.
  return static_cast<CatalogAssetKind>(v.index());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Raster assets

AssetError AssetError::missing(std::string id) {
  return AssetError{AssetRole::kMaskData, AssetState::kMissing, std::move(id), {}};
}

AssetError AssetError::damaged(std::string id, std::string reason) {
  return AssetError{AssetRole::kMaskData, AssetState::kDamaged, std::move(id), std::move(reason)};
}

AssetError::operator base::Error() const {
  return base::Error(
      state == AssetState::kMissing ? base::ErrorKind::kIo : base::ErrorKind::kCorrupt,
      describe_asset_error(*this));
}

// Checks the form only, not the content: the prefix with 64 hex digits (7 + 64 = 71), or the 32
// digits that raster_content_id_fnv writes.
bool is_valid_asset_id(std::string_view id) {
  constexpr std::string_view kPrefix = "sha256:";
  if (id.starts_with(kPrefix)) return id.size() == 71 && is_lower_hex(id.substr(7));
  return id.size() == 32 && is_lower_hex(id);
}

// The header is hashed before the samples, so the same bytes as 2x8 and as 4x4 get different IDs.
// Changing the order or the leading text would change every ID and make saved ones fail to match.
std::string raster_content_id(const RasterAsset& asset) {
  const auto header = content_header(asset);
  base::Digester digester(base::DigestAlgorithm::kSha256);
  digester.update(std::string_view("TVBM1"));
  digester.update(std::span<const std::uint8_t>(header));
  digester.update(std::span<const std::uint8_t>(asset.data));
  const std::vector<std::uint8_t> digest = digester.finish();
  return "sha256:" + base::to_hex(digest);
}

std::string raster_content_id_fnv(const RasterAsset& asset) {
  const auto header = content_header(asset);
  std::string out;
  // Two passes give 128 bits; the second start value is the first with its halves swapped. Padding
  // each to 16 digits keeps the ID at 32 characters when a hash has leading zeros.
  for (std::uint64_t basis : {0xcbf29ce484222325ull, 0x84222325cbf29ce4ull}) {
    std::uint64_t h = fnv1a(basis, header.data(), header.size());
    h = fnv1a(h, asset.data.data(), asset.data.size());
    out += fmt::format("{:016x}", h);
  }
  return out;
}

bool asset_id_matches_content(const RasterAsset& asset, std::string_view id) {
  if (id.size() >= 7 && id.starts_with("sha256:")) return raster_content_id(asset) == id;
  return raster_content_id_fnv(asset) == id;
}

// Everything that is not three channels of two bytes counts as a mask, so an odd format such as 4
// x 1 is then refused by the mask's format check.
AssetKind asset_kind_of(const RasterAsset& asset) {
  return asset.channels == 3 && asset.sample_bytes == 2 ? AssetKind::kGeneratedPatch
                                                        : AssetKind::kMaskRaster;
}

// The order matters: the side limits keep the size product small, and the size check makes sure
// that every sample read in the last loop exists.
base::Status validate_raster_asset(const RasterAsset& asset, AssetKind kind) {
  const KindFormat& f = format_of(kind);
  if (asset.channels != f.channels || asset.sample_bytes != f.sample_bytes) {
    return base::fail(base::ErrorKind::kCorrupt, f.format_text);
  }
  if (asset.width < 1 || asset.width > f.largest_side || asset.height < 1 ||
      asset.height > f.largest_side) {
    return base::fail(
        base::ErrorKind::kCorrupt,
        fmt::format("{} is at most {} pixels along either side", f.name, f.largest_side));
  }
  // Both sides are at most 4096, so the product cannot overflow.
  const std::uint64_t expected =
      std::uint64_t{asset.width} * asset.height * (std::uint64_t{f.channels} * f.sample_bytes);
  if (asset.data.size() != expected || expected > kMaxAssetBytes) {
    return base::fail(base::ErrorKind::kCorrupt, fmt::format("{} has the wrong size", f.name));
  }
  if (kind == AssetKind::kGeneratedPatch) {
    const std::size_t samples = asset.data.size() / 2;
    for (std::size_t i = 0; i < samples; ++i) {
      // All five exponent bits set means infinity or NaN. The largest finite half, 0x7BFF, gives
      // 0x7800 here and passes.
      if ((half_at(asset, i) & 0x7C00) == 0x7C00) {
        return base::fail(base::ErrorKind::kCorrupt,
                          "A generated patch holds a sample that isn't a finite number");
      }
    }
  }
  return {};
}

AssetResult<void> check_asset_size(std::string_view id, const RasterAsset& asset,
                                   std::uint32_t width, std::uint32_t height,
                                   std::string_view describer) {
  if (asset.width == width && asset.height == height) return {};
  return std::unexpected(AssetError::damaged(
      std::string(id), fmt::format("it is {}x{} but {} describes {}x{}", asset.width, asset.height,
                                   describer, width, height)));
}

base::Result<std::vector<float>> generated_patch_pixels(const RasterAsset& asset) {
  // Must come first: it ensures that the data holds whole samples and that every float returned is
  // finite.
  TREVANOKE_TRY(validate_raster_asset(asset, AssetKind::kGeneratedPatch));
  const std::size_t samples = asset.data.size() / 2;
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = half_to_float(half_at(asset, i));
  return out;
}

std::string describe_asset_error(const AssetError& e) {
  // The first 15 characters: ids are ASCII, but a damaged one is never cut inside a UTF-8
  // sequence.
  std::size_t cut = 0;
  for (int chars = 0; chars < 15 && cut < e.id.size(); ++chars) {
    cut += base::decode_utf8(e.id, cut).length;
  }
  const std::string_view id = std::string_view(e.id).substr(0, cut);
  const bool mask = e.role == AssetRole::kMaskData;
  if (e.state == AssetState::kMissing) {
    return mask ? fmt::format("A mask's data ({}) is missing", id)
                : fmt::format("A generated spot's pixels ({}) are missing", id);
  }
  return mask ? fmt::format("A mask's data ({}) is damaged: {}", id, e.reason)
              : fmt::format("A generated spot's pixels ({}) are damaged: {}", id, e.reason);
}

// Sources added earlier are asked first. Adding one leaves the cached entries in place.
void AssetStore::add_source(std::shared_ptr<const AssetSource> source) {
  std::lock_guard lock(mutex_);
  sources_.push_back(std::move(source));
}

// The lock is not held while the sources work, so a slow one does not block cache hits. Two
// threads may therefore load the same ID at once.
AssetResult<SharedAsset> AssetStore::load(std::string_view id) {
  std::vector<std::shared_ptr<const AssetSource>> sources;
  {
    std::lock_guard lock(mutex_);
    ++clock_;
    if (auto it = cache_.find(id); it != cache_.end()) {
      it->second.stamp = clock_;
      return it->second.asset;
    }
    sources = sources_;
  }

  SharedAsset found;
  std::optional<AssetError> first_error;
  for (const auto& source : sources) {
    auto answer = source->load(id);
    if (!answer) {
      // A failing source does not end the search, as a later one may still have the asset. The
      // first error is reported only if none does.
      if (!first_error) first_error = std::move(answer).error();
      continue;
    }
    // An empty optional and a null pointer both mean that this source has nothing, and the search
    // goes on.
    if (answer->has_value() && **answer) {
      found = std::move(**answer);
      break;
    }
  }
  if (!found) {
    if (first_error) return std::unexpected(std::move(*first_error));
    return std::unexpected(AssetError::missing(std::string(id)));
  }

  if (auto ok = validate_raster_asset(*found, asset_kind_of(*found)); !ok) {
    return std::unexpected(AssetError::damaged(std::string(id), std::move(ok.error().message)));
  }
  // The hash is checked once, before the asset is cached; later hits rely on that and skip it.
  if (!asset_id_matches_content(*found, id)) {
    return std::unexpected(
        AssetError::damaged(std::string(id), "its content does not match its ID"));
  }

  std::lock_guard lock(mutex_);
  ++clock_;
  // Keeps the entry that is already there if another thread was quicker, so callers share one
  // copy.
  cache_.try_emplace(std::string(id), Entry{found, clock_});
  trim_locked();
  // The entry may itself have been trimmed (an asset larger than the budget cannot be, as
  // assets are at most 24 MiB); return what was cached, or ours when it is gone.
  auto again = cache_.find(id);
  return again != cache_.end() ? again->second.asset : found;
}

// The caller must hold mutex_. Drops the entries with the smallest stamp, the least recently
// loaded, until the total fits the budget.
void AssetStore::trim_locked() {
  std::uint64_t total = 0;
  for (const auto& [key, entry] : cache_) total += entry.asset->data.size();
  while (total > budget_ && !cache_.empty()) {
    auto oldest = cache_.begin();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second.stamp < oldest->second.stamp) oldest = it;
    }
    // The size is read before the erase, which invalidates the iterator.
    total -= oldest->second.asset->data.size();
    cache_.erase(oldest);
  }
}

// Does not renew the stamp, so asking has no effect on which entry is dropped next.
bool AssetStore::is_cached(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return cache_.find(id) != cache_.end();
}

std::uint64_t AssetStore::cached_bytes() const {
  std::lock_guard lock(mutex_);
  std::uint64_t total = 0;
  for (const auto& [key, entry] : cache_) total += entry.asset->data.size();
  return total;
}

AssetStore& asset_store() {
  static AssetStore* store = new AssetStore();  // never dropped
  return *store;
}

AssetResult<SharedAsset> load_asset(std::string_view id) {
  return asset_store().load(id);
}

AssetResult<SharedAsset> load_generated_asset(AssetStore& store, std::string_view id,
                                              AssetKind kind) {
  TREVANOKE_ASSIGN_OR_RETURN(SharedAsset asset, store.load(id));
  // The store checked the asset only against the kind its own format suggests. A valid mask asked
  // for as a patch passes there and is refused here.
  if (auto ok = validate_raster_asset(*asset, kind); !ok) {
    return std::unexpected(AssetError::damaged(std::string(id), std::move(ok.error().message)));
  }
  return asset;
}

AssetResult<SharedAsset> load_generated_asset(std::string_view id, AssetKind kind) {
  return load_generated_asset(asset_store(), id, kind);
}

// ---------------------------------------------------------------------------------------------
// Catalog assets

std::string_view catalog_kind_message_name(CatalogAssetKind kind) {
  switch (kind) {
    case CatalogAssetKind::kCameraProfile:
      return "Camera profile";
    case CatalogAssetKind::kLensfunCalibration:
      return "Lensfun calibration";
    case CatalogAssetKind::kLookSettings:
      return "Look settings";
  }
  return "";
}

std::string_view catalog_kind_stored_name(CatalogAssetKind kind) {
  switch (kind) {
    case CatalogAssetKind::kCameraProfile:
      return "camera_profile";
    case CatalogAssetKind::kLensfunCalibration:
      return "lensfun_calibration";
    case CatalogAssetKind::kLookSettings:
      return "look_source";
  }
  return "";
}

std::string describe_catalog_asset_error(const CatalogAssetError& error) {
  // One overload for each alternative of the error; an alternative without one would not compile.
  struct Describe {
    std::string operator()(const CatalogAssetError::Missing& m) const {
      return fmt::format("{} {} is missing from the catalog", catalog_kind_message_name(m.kind),
                         m.id);
    }
    std::string operator()(const CatalogAssetError::Damaged& d) const {
      return fmt::format("{} {} in the catalog is damaged: {}", catalog_kind_message_name(d.kind),
                         d.id, d.reason);
    }
    std::string operator()(const CatalogAssetError::Unreadable& u) const {
      return fmt::format("The catalog's copy of {} cannot be read: {}", u.what, u.reason);
    }
    std::string operator()(const CatalogAssetError::OutsideCatalog&) const {
      return "a catalog recipe read outside its catalog";
    }
  };
  return std::visit(Describe{}, error.value);
}

CatalogAssetError::operator base::Error() const {
  return base::Error(base::ErrorKind::kInvalid, describe_catalog_asset_error(*this));
}

ScopedCatalogContext::ScopedCatalogContext(std::shared_ptr<const CatalogContext> context) {
  // Contexts nest, and the innermost one is used. A null context hides the outer ones, and lookups
  // under it report OutsideCatalog.
  catalog_stack().push_back(std::move(context));
}

ScopedCatalogContext::~ScopedCatalogContext() {
  // Removes whatever is on top, so guards must end on the thread that made them and in reverse
  // order, as local variables do.
  catalog_stack().pop_back();
}

std::expected<CatalogValue, CatalogAssetError> resolve_stored_asset(CatalogAssetKind kind,
                                                                    std::string_view id) {
  const auto& stack = catalog_stack();
  if (stack.empty() || !stack.back()) {
    return std::unexpected(CatalogAssetError{CatalogAssetError::OutsideCatalog{}});
  }
  return resolve_stored_asset(*stack.back(), kind, id);
}

std::expected<CatalogValue, CatalogAssetError> resolve_stored_asset(const CatalogContext& context,
                                                                    CatalogAssetKind kind,
                                                                    std::string_view id) {
  const auto& entries = context.entries;
  auto it = entries.find(id);
  if (it == entries.end()) {
    return std::unexpected(CatalogAssetError{CatalogAssetError::Missing{kind, std::string(id)}});
  }
  // An entry can hold an error in place of a value; it is passed on as it is.
  if (const auto* error = std::get_if<CatalogAssetError>(&it->second)) {
    return std::unexpected(*error);
  }
  const auto& value = std::get<CatalogValue>(it->second);
  // Asking for a camera profile under the ID of a calibration gives Damaged with "it is a
  // lensfun_calibration".
  if (kind_of_value(value) != kind) {
    return std::unexpected(CatalogAssetError{CatalogAssetError::Damaged{
        kind, std::string(id),
        fmt::format("it is a {}", catalog_kind_stored_name(kind_of_value(value)))}});
  }
  return value;
}

namespace {
// T must be the type that belongs to `kind`. The kind is already checked by then, so a mismatched
// pair would make std::get throw.
template <class T>
std::expected<std::shared_ptr<const T>, CatalogAssetError> resolve_typed(CatalogAssetKind kind,
                                                                         std::string_view id) {
  auto r = resolve_stored_asset(kind, id);
  if (!r) return std::unexpected(std::move(r).error());
  auto value = std::get<std::shared_ptr<const T>>(std::move(*r));
  if (!value) {
    return std::unexpected(
        CatalogAssetError{CatalogAssetError::Damaged{kind, std::string(id), "it holds nothing"}});
  }
  return value;
}
}  // namespace

std::expected<std::shared_ptr<const CameraProfile>, CatalogAssetError>
resolve_stored_camera_profile(std::string_view id) {
  return resolve_typed<CameraProfile>(CatalogAssetKind::kCameraProfile, id);
}

std::expected<std::shared_ptr<const LensfunCalibration>, CatalogAssetError>
resolve_stored_calibration(std::string_view id) {
  return resolve_typed<LensfunCalibration>(CatalogAssetKind::kLensfunCalibration, id);
}

}  // namespace trevanoke::model

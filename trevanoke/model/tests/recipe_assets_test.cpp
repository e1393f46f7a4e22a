/*
 * Checks the raster assets a recipe refers to by content-derived id, and the catalog entries it
 * refers to by a stored id. Small rasters built in memory go through the id, format and error-text
 * functions first, then through AssetStore, which asks its sources in order, checks the content
 * and format of what they return, and caches it under a byte budget. The catalog tests depend on
 * state instead of arguments: a ScopedCatalogContext must be alive on the calling thread for an id
 * to resolve, so the order of lookups around that scope matters.
 */
#include "trevanoke/model/recipe_assets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <string>
#include <thread>

#include "trevanoke/model/camera_profile.h"
#include "trevanoke/model/lensfun_records.h"

namespace trevanoke::model {
namespace {

// Builds a raster in the mask format, one 8-bit channel with the same value in each pixel. A zero
// side gives empty data, which the size limit tests rely on.
RasterAsset mask(std::uint32_t w, std::uint32_t h, std::uint8_t fill = 0) {
  RasterAsset a;
  a.width = w;
  a.height = h;
  a.channels = 1;
  a.sample_bytes = 1;
  // Widening w first makes the multiplication run in size_t, so large sides can't wrap in 32 bits.
  a.data.assign(std::size_t{w} * h, fill);
  return a;
}

RasterAsset small_mask() {
  RasterAsset a = mask(3, 2);
  // Six distinct values for 3 x 2 pixels replace the zero fill. The fixed ids expected below
  // depend on these exact bytes and on the size, so changing either means computing the ids again.
  a.data = {0, 128, 255, 7, 9, 1};
  return a;
}

// Builds a raster in the patch format: three half-float channels of two bytes, so six bytes a
// pixel. The default sample 0x3C00 is 1.0 as a half float.
RasterAsset patch(std::uint32_t w, std::uint32_t h, std::uint16_t sample = 0x3C00) {
  RasterAsset a;
  a.width = w;
  a.height = h;
  a.channels = 3;
  a.sample_bytes = 2;
  a.data.resize(std::size_t{w} * h * 6);
  for (std::size_t i = 0; i < a.data.size(); i += 2) {
    // Samples are stored low byte first whatever the host's byte order: 0x3C00 becomes the bytes
    // 00 3C.
    a.data[i] = static_cast<std::uint8_t>(sample & 0xFF);
    a.data[i + 1] = static_cast<std::uint8_t>(sample >> 8);
  }
  return a;
}

// Maps success to "ok", so a check that expected an error fails with a readable text instead of
// calling error() on a status that has none.
std::string message_of(const base::Status& s) {
  return s ? std::string("ok") : s.error().message;
}

TEST(AssetIds, Forms) {
  const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(is_valid_asset_id("sha256:" + hex64));
  std::string upper = "sha256:" + hex64;
  // The prefix takes seven characters, so index 20 is the hex digit at position 13, a 'd'. Only
  // its case makes the id invalid.
  upper[20] = 'A';
  EXPECT_FALSE(is_valid_asset_id(upper));
  // Without a prefix exactly 32 digits are needed, and with the prefix exactly 64. The cases below
  // miss each length by one or pair the prefix with the short form.
  EXPECT_TRUE(is_valid_asset_id(hex64.substr(0, 32)));
  EXPECT_FALSE(is_valid_asset_id(hex64.substr(0, 31)));
  EXPECT_FALSE(is_valid_asset_id(hex64.substr(0, 33)));
  EXPECT_FALSE(is_valid_asset_id("sha256:" + hex64.substr(0, 32)));
  EXPECT_FALSE(is_valid_asset_id("sha256:" + hex64 + "0"));
  EXPECT_FALSE(is_valid_asset_id(""));
}

TEST(AssetIds, ContentIdsMatchAnIndependentComputation) {
  // Values computed with Python's hashlib and a plain FNV-1a loop over the same message.
  const RasterAsset a = small_mask();
  EXPECT_EQ(raster_content_id(a),
            "sha256:9733350ddb9b19d3eef03c32713eb9b6c33dfc3bb4b4f44bbc07115c83301f5f");
  EXPECT_EQ(raster_content_id_fnv(a), "4011cc6477e331e6f8392f115c7c4e6f");
}

TEST(AssetIds, MatchingUsesTheIdsOwnForm) {
  const RasterAsset a = small_mask();
  const std::string sha = raster_content_id(a);
  const std::string fnv = raster_content_id_fnv(a);
  EXPECT_TRUE(asset_id_matches_content(a, sha));
  EXPECT_TRUE(asset_id_matches_content(a, fnv));
  // A prefix without digits must count as a mismatch, not as an id with nothing to compare.
  EXPECT_FALSE(asset_id_matches_content(a, "sha256:"));
  RasterAsset changed = a;
  changed.data[0] = 1;
  EXPECT_FALSE(asset_id_matches_content(changed, sha));
  EXPECT_FALSE(asset_id_matches_content(changed, fnv));
  // The header takes part: the same bytes as 2 x 3 give other ids.
  RasterAsset reshaped = a;
  // Swapping 3 x 2 to 2 x 3 leaves the byte count at six, so no length check could tell the two
  // apart.
  std::swap(reshaped.width, reshaped.height);
  EXPECT_FALSE(asset_id_matches_content(reshaped, sha));
  EXPECT_FALSE(asset_id_matches_content(reshaped, fnv));
}

TEST(AssetFormat, MaskRaster) {
  EXPECT_TRUE(validate_raster_asset(mask(4096, 4096), AssetKind::kMaskRaster));
  // The limit holds for each side, not for the area: this raster has only 4097 pixels.
  EXPECT_EQ(message_of(validate_raster_asset(mask(4097, 1), AssetKind::kMaskRaster)),
            "A mask raster is at most 4096 pixels along either side");
  EXPECT_EQ(message_of(validate_raster_asset(mask(0, 1), AssetKind::kMaskRaster)),
            "A mask raster is at most 4096 pixels along either side");
  // The data still holds 16 bytes, which would be too few for two channels. The expected text
  // shows that the sample format is reported before the size.
  RasterAsset two = mask(4, 4);
  two.channels = 2;
  EXPECT_EQ(message_of(validate_raster_asset(two, AssetKind::kMaskRaster)),
            "A mask raster is 8-bit coverage");
  RasterAsset short_data = mask(4, 4);
  short_data.data.pop_back();
  EXPECT_EQ(message_of(validate_raster_asset(short_data, AssetKind::kMaskRaster)),
            "A mask raster has the wrong size");
  // The caller's kind selects the rules, so a raster that is valid as a mask still fails as a
  // patch.
  EXPECT_EQ(message_of(validate_raster_asset(mask(4, 4), AssetKind::kGeneratedPatch)),
            "A generated patch is three channels of half-precision camera RGB");
}

TEST(AssetFormat, GeneratedPatch) {
  // The largest patch allowed: 2048 * 2048 pixels * 6 bytes = 25,165,824 bytes.
  RasterAsset big = patch(2048, 2048);
  EXPECT_EQ(big.data.size(), 25'165'824u);
  EXPECT_TRUE(validate_raster_asset(big, AssetKind::kGeneratedPatch));
  big.data.push_back(0);
  EXPECT_EQ(message_of(validate_raster_asset(big, AssetKind::kGeneratedPatch)),
            "A generated patch has the wrong size");
  // The push above left one byte too many; this leaves one too few. The size has to match exactly
  // in both directions.
  big.data.resize(25'165'823);
  EXPECT_EQ(message_of(validate_raster_asset(big, AssetKind::kGeneratedPatch)),
            "A generated patch has the wrong size");
  EXPECT_EQ(message_of(validate_raster_asset(patch(2049, 1), AssetKind::kGeneratedPatch)),
            "A generated patch is at most 2048 pixels along either side");
  // Positive infinity, a NaN and negative infinity: the half floats whose exponent bits are all
  // ones.
  for (std::uint16_t bad : {std::uint16_t{0x7C00}, std::uint16_t{0x7E00}, std::uint16_t{0xFC00}}) {
    EXPECT_EQ(message_of(validate_raster_asset(patch(2, 2, bad), AssetKind::kGeneratedPatch)),
              "A generated patch holds a sample that isn't a finite number");
  }
  // 0xFBFF is one bit pattern below negative infinity, the finite value -65504, so it has to pass.
  EXPECT_TRUE(validate_raster_asset(patch(2, 2, 0xFBFF), AssetKind::kGeneratedPatch));
}

TEST(AssetFormat, PatchPixelsConvertHalfFloatsExactly) {
  RasterAsset p = patch(1, 1);
  // The lowest finite value, the smallest subnormal (2 to the power -24) and negative zero: the
  // places where a half-to-float conversion most easily goes wrong.
  const std::uint16_t samples[] = {0xFBFF, 0x0001, 0x8000};
  for (std::size_t i = 0; i < 3; ++i) {
    p.data[2 * i] = static_cast<std::uint8_t>(samples[i] & 0xFF);
    p.data[2 * i + 1] = static_cast<std::uint8_t>(samples[i] >> 8);
  }
  auto pixels = generated_patch_pixels(p);
  ASSERT_TRUE(pixels);
  ASSERT_EQ(pixels->size(), 3u);
  EXPECT_EQ((*pixels)[0], -65504.0f);
  EXPECT_EQ((*pixels)[1], 5.9604644775390625e-8f);  // smallest subnormal
  EXPECT_EQ((*pixels)[2], 0.0f);
  // Negative zero compares equal to 0.0f, so the line above would pass with the sign lost. Only
  // signbit shows that it was kept.
  EXPECT_TRUE(std::signbit((*pixels)[2]));
  auto one = generated_patch_pixels(patch(2, 1));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<float>(6, 1.0f));
  EXPECT_FALSE(generated_patch_pixels(mask(2, 2)));
}

TEST(AssetErrors, Texts) {
  // The texts keep the first 15 characters of an id, here the seven of the prefix and eight
  // digits.
  const std::string id = "sha256:0123abcd" + std::string(56, 'e');
  AssetError missing = AssetError::missing(id);
  EXPECT_EQ(describe_asset_error(missing), "A mask's data (sha256:0123abcd) is missing");
  // A new error speaks of a mask until its role is set. The role changes the noun and also the
  // verb, from "is" to "are".
  missing.role = AssetRole::kGeneratedSpot;
  EXPECT_EQ(describe_asset_error(missing),
            "A generated spot's pixels (sha256:0123abcd) are missing");
  AssetError damaged = AssetError::damaged("abc", "its content does not match its ID");
  EXPECT_EQ(describe_asset_error(damaged),
            "A mask's data (abc) is damaged: its content does not match its ID");
  damaged.role = AssetRole::kGeneratedSpot;
  EXPECT_EQ(describe_asset_error(damaged),
            "A generated spot's pixels (abc) are damaged: its content does not match its ID");

  // An id is cut by characters, never inside a UTF-8 sequence.
  const std::string accented = std::string(14, 'a') + "\xc3\xa9" + "zz";
  // Fourteen letters and the accented one make 15 characters but 16 bytes. A cut at 15 bytes would
  // leave half of the two-byte sequence in the message.
  EXPECT_EQ(describe_asset_error(AssetError::missing(accented)),
            "A mask's data (" + std::string(14, 'a') + "\xc3\xa9) is missing");

  auto size = check_asset_size("abc", mask(100, 80), 100, 81, "the mask");
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().reason, "it is 100x80 but the mask describes 100x81");
  EXPECT_EQ(size.error().state, AssetState::kDamaged);
  EXPECT_TRUE(check_asset_size("abc", mask(100, 80), 100, 80, "the spot"));
}

// A source serving a fixed map of assets, or failing with a fixed error.
class MapSource : public AssetSource {
 public:
  // The transparent comparator lets load() look up a string_view without building a string.
  std::map<std::string, SharedAsset, std::less<>> assets;
  std::optional<AssetError> error;
  // Mutable because load() is const, and atomic because the concurrency test calls load() from
  // several threads.
  mutable std::atomic<int> calls{0};

  // Keeps two outcomes apart: an unknown id is a success holding an empty optional, while a set
  // error fails each call, even for an id in the map. The call is counted in both cases.
  AssetResult<std::optional<SharedAsset>> load(std::string_view id) const override {
    ++calls;
    if (error) return std::unexpected(*error);
    auto it = assets.find(id);
    if (it == assets.end()) return std::optional<SharedAsset>();
    return std::optional<SharedAsset>(it->second);
  }
};

SharedAsset shared(RasterAsset a) {
  return std::make_shared<const RasterAsset>(std::move(a));
}

TEST(AssetStoreLoad, NoSourceMeansMissing) {
  AssetStore store;
  const std::string id = "sha256:0123abcd" + std::string(56, '0');
  auto r = store.load(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(describe_asset_error(r.error()), "A mask's data (sha256:0123abcd) is missing");
  // The process-wide store has no source either.
  EXPECT_FALSE(load_asset(id));
}

TEST(AssetStoreLoad, SourcesInOrderFirstErrorKept) {
  const SharedAsset a = shared(small_mask());
  const std::string id = raster_content_id(*a);
  auto failing1 = std::make_shared<MapSource>();
  failing1->error = AssetError::damaged(id, "first");
  auto failing2 = std::make_shared<MapSource>();
  failing2->error = AssetError::damaged(id, "second");
  auto good = std::make_shared<MapSource>();
  good->assets[id] = a;

  // An error from one source doesn't end the search: the next source can still supply the asset.
  AssetStore with_good;
  with_good.add_source(failing1);
  with_good.add_source(good);
  auto r = with_good.load(id);
  ASSERT_TRUE(r);
  // Compares pointers, so the store must hand out the source's own object, not a copy with equal
  // pixels.
  EXPECT_EQ(*r, a);

  AssetStore both_fail;
  both_fail.add_source(failing1);
  both_fail.add_source(failing2);
  auto e = both_fail.load(id);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().reason, "first");
}

TEST(AssetStoreLoad, CachesAndRefusesMismatchedContent) {
  const SharedAsset a = shared(small_mask());
  const std::string id = raster_content_id_fnv(*a);
  auto source = std::make_shared<MapSource>();
  source->assets[id] = a;
  // A well-formed id that the source does serve, but with other content, so only the comparison of
  // content and id can refuse it.
  const std::string wrong = "sha256:" + std::string(64, 'f');
  source->assets[wrong] = a;
  AssetStore store;
  store.add_source(source);

  ASSERT_TRUE(store.load(id));
  ASSERT_TRUE(store.load(id));
  EXPECT_EQ(source->calls, 1);  // the second load came from the cache
  EXPECT_TRUE(store.is_cached(id));

  for (int i = 0; i < 2; ++i) {
    auto r = store.load(wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().state, AssetState::kDamaged);
    EXPECT_EQ(r.error().reason, "its content does not match its ID");
  }
  // One call for the good id and one for each of the two refused loads.
  EXPECT_EQ(source->calls, 3);  // never cached, asked again
  EXPECT_FALSE(store.is_cached(wrong));
}

TEST(AssetStoreLoad, FormatIsCheckedByTheAssetsOwnKind) {
  RasterAsset bad = patch(2, 2, 0x7C00);
  // The id is computed from the bad patch itself, so the content check passes and the format check
  // is the one that fails.
  const std::string id = raster_content_id(bad);
  auto source = std::make_shared<MapSource>();
  source->assets[id] = shared(bad);
  AssetStore store;
  store.add_source(source);
  auto r = store.load(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "A generated patch holds a sample that isn't a finite number");

  // A mask raster where a patch is expected.
  const SharedAsset m = shared(small_mask());
  const std::string mask_id = raster_content_id(*m);
  // The store shares ownership of the source, so an entry added after add_source() is still found.
  source->assets[mask_id] = m;
  // The mask is valid by its own kind, so it passes the store's checks and fails only against the
  // kind asked for here. The role stays at its default, hence "A mask's data" in the text.
  auto wrong_kind = load_generated_asset(store, mask_id, AssetKind::kGeneratedPatch);
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(describe_asset_error(wrong_kind.error()),
            "A mask's data (" + mask_id.substr(0, 15) +
                ") is damaged: A generated patch is three channels of half-precision camera RGB");
  EXPECT_TRUE(load_generated_asset(store, mask_id, AssetKind::kMaskRaster));
}

TEST(AssetStoreLoad, EvictsLeastRecentlyUsedBeyondTheBudget) {
  // Six 300-byte masks under a 1000-byte budget: three stay, the oldest go first; a total of
  // exactly the budget is kept.
  auto source = std::make_shared<MapSource>();
  std::vector<std::string> ids;
  for (std::uint8_t i = 0; i < 6; ++i) {
    // A different fill value for each mask gives each its own content and so its own id.
    RasterAsset m = mask(20, 15, i);
    ids.push_back(raster_content_id_fnv(m));
    source->assets[ids.back()] = shared(std::move(m));
  }
  AssetStore exact(900);
  exact.add_source(source);
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(exact.load(ids[i]));
  EXPECT_EQ(exact.cached_bytes(), 900u);

  AssetStore store(1000);
  store.add_source(source);
  // From oldest to newest the cache holds 1, 0, then 1, 2, 0 after the first round. Loading 3
  // would make 1200 bytes, so 1 goes; 4 then pushes out 2, and 5 pushes out 3. That leaves 4, 5,
  // 0, or 900 bytes.
  auto held = store.load(ids[1]);
  ASSERT_TRUE(held);
  ASSERT_TRUE(store.load(ids[0]));
  for (std::size_t i = 2; i < ids.size(); ++i) {
    ASSERT_TRUE(store.load(ids[i]));
    ASSERT_TRUE(store.load(ids[0]));  // keeps the first one recently used
  }
  EXPECT_EQ(store.cached_bytes(), 900u);
  EXPECT_TRUE(store.is_cached(ids[0]));
  EXPECT_FALSE(store.is_cached(ids[1]));
  EXPECT_FALSE(store.is_cached(ids[3]));
  EXPECT_TRUE(store.is_cached(ids[4]));
  EXPECT_TRUE(store.is_cached(ids[5]));
  // An evicted asset a renderer holds stays valid.
  EXPECT_EQ((*held)->data.size(), 300u);
  // 256 MiB.
  EXPECT_EQ(AssetStore::kCacheBudget, 268'435'456u);
}

TEST(AssetStoreLoad, ConcurrentLoadsShareOneCachedAsset) {
  const SharedAsset a = shared(small_mask());
  const std::string id = raster_content_id(*a);
  auto source = std::make_shared<MapSource>();
  source->assets[id] = a;
  AssetStore store;
  store.add_source(source);
  // Sized before the threads start, so each one writes its own element without a lock and no
  // growth moves the elements. They are read only after the joins.
  std::vector<SharedAsset> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 8; ++t) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] { got[t] = *store.load(id); });
  }
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST(CatalogAssets, ResolutionAndTexts) {
  // No context is active yet, so the lookup fails before the id matters.
  EXPECT_EQ(describe_catalog_asset_error(
                resolve_stored_asset(CatalogAssetKind::kCameraProfile, "p1").error()),
            "a catalog recipe read outside its catalog");

  auto context = std::make_shared<CatalogContext>();
  // Sets up one entry for each outcome: p1 holds look settings and so has the wrong type for a
  // camera profile, p2 has the right type, and c1 stores a read error in place of a value.
  context->entries["p1"] = CatalogValue(std::make_shared<const LookSettings>());
  context->entries["p2"] = CatalogValue(std::make_shared<const CameraProfile>());
  context->entries["c1"] =
      CatalogAssetError{CatalogAssetError::Unreadable{"the lens calibration", "truncated"}};
  {
    ScopedCatalogContext scope(context);
    auto wrong = resolve_stored_asset(CatalogAssetKind::kCameraProfile, "p1");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(describe_catalog_asset_error(wrong.error()),
              "Camera profile p1 in the catalog is damaged: it is a look_source");
    EXPECT_TRUE(resolve_stored_camera_profile("p2"));
    auto missing = resolve_stored_calibration("zz");
    ASSERT_FALSE(missing);
    EXPECT_EQ(describe_catalog_asset_error(missing.error()),
              "Lensfun calibration zz is missing from the catalog");
    auto unreadable = resolve_stored_calibration("c1");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(describe_catalog_asset_error(unreadable.error()),
              "The catalog's copy of the lens calibration cannot be read: truncated");
    // Another thread sees no context.
    std::thread([] { EXPECT_FALSE(resolve_stored_camera_profile("p2")); }).join();
  }
  // The scope has ended, so the id that resolved inside the block fails again, although the
  // context object is still alive.
  EXPECT_FALSE(resolve_stored_camera_profile("p2"));
}

}  // namespace
}  // namespace trevanoke::model

#include "trevanoke/model/recipe_assets_json.h"

namespace trevanoke::model {
namespace {

// A parse failure is recorded without stopping the test, and a default value is returned so that
// the caller never dereferences a failed result.
json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v);
  return v ? std::move(*v) : json::Value();
}

TEST(StoredAssetsJson, NullIdObjectAndOtherTypes) {
  // Reads the calibration when the JSON holds the object itself and not an id. Without "crop" the
  // field keeps its default; a crop that can't be read returns its error from the lambda.
  InlineReader<LensfunCalibration> read_calibration =
      [](const json::Value& v) -> json::JsonResult<LensfunCalibration> {
    LensfunCalibration c;
    if (const json::Value* crop = v.find("crop")) {
      TREVANOKE_ASSIGN_OR_RETURN(c.crop, json::read_f32(*crop));
    }
    return c;
  };
  auto none = deserialize_stored_calibration(parse_json("null"), read_calibration);
  ASSERT_TRUE(none);
  // JSON null is a valid way to say there is no calibration: the result succeeds and the pointer
  // in it is null. Callers have to test both levels, as the inline case below does.
  EXPECT_EQ(*none, nullptr);
  auto inline_value =
      deserialize_stored_calibration(parse_json(R"({"crop":1.5})"), read_calibration);
  ASSERT_TRUE(inline_value && *inline_value);
  EXPECT_EQ((*inline_value)->crop, 1.5f);
  // A JSON string is taken as a stored id. It needs a catalog context, and none is active until
  // later in this test.
  auto outside = deserialize_stored_calibration(parse_json(R"("c1")"), read_calibration);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, "a catalog recipe read outside its catalog");
  // The null reader isn't needed here, since a boolean is neither an inline object nor an id and
  // is rejected by its type.
  auto wrong = deserialize_stored_profile(parse_json("true"), nullptr);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(
      wrong.error().message,
      "invalid type: boolean `true`, expected a camera profile, a stored profile's id or null");

  auto context = std::make_shared<CatalogContext>();
  auto stored = std::make_shared<const LensfunCalibration>();
  context->entries["c1"] = CatalogValue(stored);
  // Stays active to the end of the test, so the lookups that must fail without a context have to
  // come before it.
  ScopedCatalogContext scope(context);
  auto resolved = deserialize_stored_calibration(parse_json(R"("c1")"), read_calibration);
  ASSERT_TRUE(resolved);
  // Pointer equality: an id yields the catalog's own object, shared and not copied.
  EXPECT_EQ(*resolved, stored);
  // The same id read as a profile finds an entry of another type. The catalog's error text has to
  // arrive unchanged as the JSON error's message.
  auto as_profile = deserialize_stored_profile(parse_json(R"("c1")"), nullptr);
  ASSERT_FALSE(as_profile);
  EXPECT_EQ(as_profile.error().message,
            "Camera profile c1 in the catalog is damaged: it is a lensfun_calibration");
}

}  // namespace
}  // namespace trevanoke::model

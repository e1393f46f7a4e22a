/*
 * Checks how a collection's photo rows, cull verdicts, cull summary and per-folder run history are
 * stored in the library database and read back. Each test gets a fresh temporary library holding
 * one collection, writes through the library's own functions, then reads back through the matching
 * readers. Faults that those functions would not produce, such as negative sizes, broken JSON or a
 * failing insert, are arranged with direct SQL on the same file between the write and the read.
 * Saving cull results ties the parts together: one call touches the photo rows, the summary and
 * the collection's counts and status.
 */
#include <gtest/gtest.h>

#include "app/library/collection_status.h"
#include "app/library/collections.h"
#include "app/library/photo_cache.h"
#include "app/tests/library/library_fixture.h"

namespace pelquora::app::library {
namespace {

using testing::CollectionFixture;
namespace fs = std::filesystem;

// The scores used here, 0.5 and 0.25, are exact in binary, so a verdict that has been stored as
// JSON can be compared with == and no tolerance.
CullResult verdict(CullStatus status, std::optional<float> vlm = std::nullopt) {
  CullResult c;
  c.status = status;
  c.sharpness_score = 0.5f;
  c.reason = "r";
  c.vlm_quality_score = vlm;
  return c;
}

class PhotoCacheTest : public CollectionFixture {
 protected:
  // Puts a real file in the collection's folder, because saving a cull takes size and time from
  // disk; the default content gives 5 bytes. Nothing is added to the library, and `folder` is only
  // set once SetUp has run.
  PhotoEntry photo(const std::string& name, const std::string& bytes = "12345") {
    fs::path p = fs::path(folder) / name;
    write_file(p, bytes);
    PhotoEntry e;
    e.id = name;
    e.filename = name;
    e.path = p.string();
    e.width = 600;
    e.height = 400;
    return e;
  }
};

TEST_F(PhotoCacheTest, RefreshReplacesRowsAndReadsThemBack) {
  CachedPhoto a{.filename = "a.cr2",
                .file_size = 10,
                .mtime_unix = 5,
                .is_raw = true,
                .width = 6000,
                .height = 4000,
                .capture = {.captured_unix = 1700000000,
                            .camera = "Canon",
                            .lens = "50mm",
                            .iso = 400.0f,
                            .aperture = 2.8f,
                            .shutter = "1/200"},
                .as_shot_temp = 5100.0f,
                .as_shot_tint = 3.0f,
                .cull = verdict(CullStatus::kBlurry, 0.25f)};
  // Only name and size are set, so this row covers the absent optional values: its verdict must
  // come back empty, not as a default one.
  CachedPhoto b{.filename = "B.jpg", .file_size = 3};
  ASSERT_TRUE(refresh_cached_photos(*lib, id, {a, b}));
  auto map = read_cached_photos(*lib, id);
  ASSERT_EQ(map.size(), 2u);
  const CachedPhoto& ra = map.at("a.cr2");
  EXPECT_EQ(ra.file_size, 10u);
  EXPECT_TRUE(ra.is_raw);
  EXPECT_EQ(ra.capture.captured_unix, std::optional<int64_t>(1700000000));
  EXPECT_EQ(ra.capture.iso, std::optional<float>(400.0f));
  EXPECT_EQ(ra.capture.shutter, std::optional<std::string>("1/200"));
  EXPECT_EQ(ra.as_shot_temp, 5100.0f);
  EXPECT_EQ(ra.cull, a.cull);
  EXPECT_FALSE(map.at("B.jpg").cull);
  EXPECT_FALSE(map.contains("b.jpg"));  // exact names only

  // An empty list is a valid refresh: it removes both rows, since a refresh replaces the whole set
  // and does not merge.
  ASSERT_TRUE(refresh_cached_photos(*lib, id, {}));
  EXPECT_TRUE(read_cached_photos(*lib, id).empty());
  EXPECT_TRUE(read_cached_photos(*lib, "unknown").empty());
}

TEST_F(PhotoCacheTest, DuplicateNamesFailAndKeepThePreviousRows) {
  ASSERT_TRUE(refresh_cached_photos(*lib, id, {CachedPhoto{.filename = "keep.jpg"}}));
  // The clash appears only at the second insert, after the refresh has begun its work; finding
  // "keep.jpg" alone afterwards shows that the whole refresh was undone.
  auto r = refresh_cached_photos(
      *lib, id, {CachedPhoto{.filename = "x.jpg"}, CachedPhoto{.filename = "x.jpg"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not insert cached photo row: UNIQUE constraint failed"))
      << r.error();
  auto map = read_cached_photos(*lib, id);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.contains("keep.jpg"));
}

TEST_F(PhotoCacheTest, UnreadableValuesAreDroppedOrClamped) {
  ASSERT_TRUE(
      refresh_cached_photos(*lib, id,
                            {CachedPhoto{.filename = "a.jpg"}, CachedPhoto{.filename = "b.jpg"},
                             CachedPhoto{.filename = "c.jpg"}, CachedPhoto{.filename = "d.jpg"}}));
  // Each row gets a different fault. In a.jpg negative numbers must read as 0, whole numbers must
  // still read as floats, and the verdict lacks its other fields; b.jpg has a complete verdict
  // with an unknown status; c.jpg's is not JSON; d.jpg holds a blob where text belongs.
  raw_sql(
      "UPDATE collection_photos SET file_size = -4, width = -1, iso = 200, as_shot_temp = 6000,"
      " cull_json = '{\"status\":\"keep\"}' WHERE filename = 'a.jpg';"
      "UPDATE collection_photos SET cull_json = '{\"status\":\"great\",\"sharpnessScore\":1,"
      "\"faceCount\":0,\"faces\":[],\"romanticCoupleExempt\":false,\"burstBest\":false,"
      "\"reason\":\"\"}' WHERE filename = 'b.jpg';"
      "UPDATE collection_photos SET cull_json = 'nope' WHERE filename = 'c.jpg';"
      "UPDATE collection_photos SET camera = x'00ff' WHERE filename = 'd.jpg';");
  auto map = read_cached_photos(*lib, id);
  // A bad verdict costs only the verdict, but a column of the wrong type costs the row: 4 stored,
  // 1 dropped, 3 read.
  ASSERT_EQ(map.size(), 3u);  // the blob row is unreadable
  EXPECT_EQ(map.at("a.jpg").file_size, 0u);
  EXPECT_EQ(map.at("a.jpg").width, 0u);
  EXPECT_EQ(map.at("a.jpg").capture.iso, std::optional<float>(200.0f));
  EXPECT_EQ(map.at("a.jpg").as_shot_temp, 6000.0f);
  EXPECT_FALSE(map.at("a.jpg").cull);
  EXPECT_FALSE(map.at("b.jpg").cull);
  EXPECT_FALSE(map.at("c.jpg").cull);
}

TEST_F(PhotoCacheTest, SaveCullResultsUpsertsAndKeepsStoredVerdicts) {
  PhotoEntry a = photo("a.jpg");
  PhotoEntry b = photo("b.jpg", "1234567");
  // Only a.jpg has a row beforehand, so the save below must update one row and insert the other.
  CachedPhoto old_a = photo_cache_row(a, a.path);
  old_a.capture.camera = "Stored camera";
  old_a.cull = verdict(CullStatus::kReview);
  ASSERT_TRUE(refresh_cached_photos(*lib, id, {old_a}));

  b.cull = verdict(CullStatus::kKeep);
  b.flag = 1;
  CullSummary summary{.analyzed = 1, .keep = 1, .engine_used = "Fast Built-in AI"};
  auto r = save_cull_results(*lib, id, {a, b}, summary);
  ASSERT_TRUE(r) << r.error();
  auto map = read_cached_photos(*lib, id);
  EXPECT_EQ(map.at("a.jpg").cull, old_a.cull);  // no new verdict: the stored one stays
  EXPECT_EQ(map.at("a.jpg").capture.camera, "Stored camera");  // other columns stay
  EXPECT_EQ(map.at("b.jpg").cull, b.cull);
  EXPECT_EQ(map.at("b.jpg").file_size, 7u);
  EXPECT_EQ(read_last_cull_summary(*lib, id), std::optional<CullSummary>(summary));
  auto entry = *read_collection_row(*lib, id);
  // Both photos passed in are counted, while only b.jpg, with flag 1, counts as picked.
  EXPECT_EQ(entry->photo_count, 2u);
  EXPECT_EQ(entry->picked_count, 1u);
  EXPECT_EQ(entry->status, "culled");

  // A photo gone from disk is stored with size and time 0.
  fs::remove(a.path);
  PhotoEntry c = a;
  c.cull = verdict(CullStatus::kDuplicate);
  ASSERT_TRUE(save_cull_results(*lib, id, {c}, summary));
  EXPECT_EQ(read_cached_photos(*lib, id).at("a.jpg").file_size, 0u);
  EXPECT_EQ(read_cached_photos(*lib, id).at("a.jpg").mtime_unix, 0);
}

TEST_F(PhotoCacheTest, SaveCullResultsNeverReportsAFailedSaveAsSuccess) {
  PhotoEntry a = photo("a.jpg");
  a.cull = verdict(CullStatus::kKeep);
  CullSummary summary{.analyzed = 1, .keep = 1, .engine_used = "e"};

  auto gone = save_cull_results(*lib, "0123456789abcdef", {a}, summary);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Collection not found.");

  // The trigger rejects b.jpg alone. As a.jpg comes first in the list, an empty table afterwards
  // means its row was taken back too.
  raw_sql(
      "CREATE TRIGGER no_b BEFORE INSERT ON collection_photos WHEN NEW.filename = 'b.jpg'"
      " BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  PhotoEntry b = photo("b.jpg");
  b.cull = verdict(CullStatus::kBlurry);
  auto failed = save_cull_results(*lib, id, {a, b}, summary);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not save cull result for b.jpg: disk says no");
  EXPECT_TRUE(read_cached_photos(*lib, id).empty());  // rolled back: nothing half-stored
  EXPECT_FALSE(read_last_cull_summary(*lib, id));
}

TEST_F(PhotoCacheTest, SummaryReadingRules) {
  EXPECT_FALSE(read_last_cull_summary(*lib, id));
  // The JSON leaves out the two vision-model fields, which may be missing: the count then reads as
  // 0 and the average as none. Leaving out the other fields, as the second update does, makes the
  // whole summary unreadable.
  raw_sql(
      "UPDATE collections SET last_cull_summary_json = '{\"analyzed\":3,\"keep\":1,"
      "\"romanticKept\":0,\"blurry\":1,\"closedEyes\":0,\"lowQuality\":0,\"duplicates\":1,"
      "\"review\":0,\"faceDetectorActive\":true,\"localVlmActive\":false,"
      "\"engineUsed\":\"Fast Built-in AI\"}'");
  auto s = read_last_cull_summary(*lib, id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->analyzed, 3u);
  EXPECT_EQ(s->vlm_reviewed, 0u);
  EXPECT_FALSE(s->vlm_avg_score);
  raw_sql("UPDATE collections SET last_cull_summary_json = '{\"analyzed\":3}'");
  EXPECT_FALSE(read_last_cull_summary(*lib, id));
}

TEST_F(PhotoCacheTest, RunHistoryKeepsCullAndEditRecordsApart) {
  // A blank folder path is refused, whether it is empty or only spaces.
  EXPECT_FALSE(record_cull_run(*lib, "   ", "e", 1, 1));
  EXPECT_FALSE(read_folder_run_history(*lib, ""));
  auto e = record_edit_run(*lib, folder, "Warm", 12);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->last_cull_at);
  // The trailing slash must lead to the same record as the edit run above; otherwise "Warm" and 12
  // would not be in the reply.
  auto c = record_cull_run(*lib, folder + "/", "Full Local Vision AI (Qwen3-VL)", 20, 8);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->last_edit_profile, std::optional<std::string>("Warm"));
  EXPECT_EQ(c->last_edit_count, std::optional<uint64_t>(12));
  EXPECT_EQ(c->last_cull_analyzed, std::optional<uint64_t>(20));
  EXPECT_EQ(c->last_cull_keepers, std::optional<uint64_t>(8));
  EXPECT_TRUE(c->last_cull_at);
  raw_sql("UPDATE folder_run_history SET last_edit_count = -5");
  EXPECT_EQ(read_folder_run_history(*lib, folder)->last_edit_count, std::optional<uint64_t>(0));
}

}  // namespace
}  // namespace pelquora::app::library

/*
 * Checks how a collection's row follows its photos: the counts and status, the choice and saving
 * of the cover, and the sync after photos change. Photo entries are built in memory, and a
 * scripted renderer supplies the cover bytes, so the marks on the entries decide the results
 * rather than image content. The sync tests put the photos and the collection id into the session
 * first, because the sync takes its photo list and its link from there.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "app/library/collection_status.h"
#include "app/library/collections.h"
#include "app/library/photo_cache.h"
#include "app/tests/library/library_fixture.h"

namespace pelquora::app::library {
namespace {

using testing::CollectionFixture;
namespace fs = std::filesystem;

// Builds an entry from its marks alone. In `flag`, 1 is a pick, -1 a reject and 0 no decision; the
// path leads to no file unless a test replaces it.
PhotoEntry p(const std::string& name, int flag, int rating, bool edited = false) {
  PhotoEntry e;
  e.id = name;
  e.filename = name;
  e.path = "/nonexistent/" + name;
  e.flag = flag;
  e.rating = rating;
  e.edited = edited;
  return e;
}

class CollectionStatusTest : public CollectionFixture {
 protected:
  // Reads the row afresh on each call. The outer dereference takes the read's result, the inner
  // one the optional row, so this may be used only while the collection exists.
  CollectionEntry row() { return **read_collection_row(*lib, id); }
};

TEST_F(CollectionStatusTest, CountsAndStatus) {
  // One pick, one photo with stars alone, one reject with stars and one untouched photo: the
  // reject still counts among the 4 photos, and the pick is the 1 in picked_count.
  std::vector<PhotoEntry> photos = {p("a", 1, 0), p("b", 0, 3), p("c", -1, 5), p("d", 0, 0)};
  update_collection_counts(*lib, id, photos);
  EXPECT_EQ(row().photo_count, 4u);
  EXPECT_EQ(row().picked_count, 1u);  // stars alone are no pick
  EXPECT_EQ(row().edited_count, 0u);
  EXPECT_EQ(row().status, "culled");
  // Photo "a" is still picked, so this shows that one edit outranks the culling marks in the
  // status.
  photos[3].edited = true;
  update_collection_counts(*lib, id, photos);
  EXPECT_EQ(row().status, "edited");
  update_collection_counts(*lib, id, {p("x", 0, 0)});
  EXPECT_EQ(row().status, "new");
  auto culled = p("y", 0, 0);
  // An empty result is enough: having been through culling makes the collection "culled", even
  // with no flag and no stars.
  culled.cull = CullResult{};
  update_collection_counts(*lib, id, {culled});
  EXPECT_EQ(row().status, "culled");

  mark_collection_delivered(*lib, id, "https://g/1", "Gallery");
  // An edited photo would otherwise give "edited". Delivered outlasts the update, while the counts
  // still move with the photos.
  update_collection_counts(*lib, id, {p("z", 0, 0, true)});
  EXPECT_EQ(row().status, "delivered");
  EXPECT_EQ(row().gallery_url, std::optional<std::string>("https://g/1"));
  EXPECT_EQ(row().edited_count, 1u);
}

TEST_F(CollectionStatusTest, AFailedStatusReadNeverOverwritesDelivered) {
  mark_collection_delivered(*lib, id, "u", "t");
  // The status column can no longer be read as text: the counts update must leave it alone.
  raw_sql("UPDATE collections SET status = x'00'");
  update_collection_counts(*lib, id, {p("a", 1, 0)});
  // The condition on the type matters: had the update replaced the blob with a status of its own,
  // this would match no row and the next check would see that other status.
  raw_sql("UPDATE collections SET status = 'delivered' WHERE typeof(status) = 'blob'");
  EXPECT_EQ(row().status, "delivered");
  EXPECT_EQ(row().photo_count, 0u);  // nothing was written
  // The derivation itself keeps "delivered", even for an empty list of photos.
  EXPECT_EQ(derive_collection_status("delivered", {}), "delivered");
}

TEST_F(CollectionStatusTest, CoverChoice) {
  EXPECT_FALSE(choose_cover_photo({}));
  // The pick at index 2 wins over the unmarked photo before it.
  EXPECT_EQ(choose_cover_photo({p("a", -1, 5), p("b", 0, 0), p("c", 1, 2)}),
            std::optional<std::size_t>(2));
  // Without a pick, the first photo that is not rejected is taken. The 2 stars of "c" do not move
  // it ahead of "b" at index 1.
  EXPECT_EQ(choose_cover_photo({p("a", -1, 5), p("b", 0, 0), p("c", 0, 2)}),
            std::optional<std::size_t>(1));
  EXPECT_EQ(choose_cover_photo({p("a", -1, 5), p("b", 0, 0)}), std::optional<std::size_t>(1));
  // Rejected photos are no fallback: when nothing else is left there is no cover.
  EXPECT_FALSE(choose_cover_photo({p("a", -1, 0), p("b", -1, 1)}));
}

TEST_F(CollectionStatusTest, SaveCoverRaisesTheStoredRevision) {
  const std::vector<uint8_t> jpeg = {0xff, 0xd8, 0xff, 0xd9};
  auto first = save_collection_cover(*lib, id, "a.jpg", jpeg);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 1u);
  // The new revision builds on the stored one, 1 and then 2, and the second cover replaces the
  // first.
  EXPECT_EQ(*save_collection_cover(*lib, id, "b.jpg", jpeg), 2u);
  EXPECT_EQ(read_cover_filename(*lib, id), std::optional<std::string>("b.jpg"));
  EXPECT_EQ(read_collection_cover(*lib, id), std::optional<std::vector<uint8_t>>(jpeg));
  EXPECT_TRUE(row().has_cover);
  EXPECT_EQ(row().cover_rev, 2u);
  // No temporary file is left beside the cover.
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(state->data_dir / "collection-covers"))
    files += e.is_regular_file();
  EXPECT_EQ(files, 1u);

  // A malformed id is refused with a message of its own, distinct from the one for a well-formed
  // id that has no row.
  auto invalid = save_collection_cover(*lib, std::string(65, 'a'), "a", jpeg);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Invalid collection ID.");
  EXPECT_FALSE(read_collection_cover(*lib, "a.b"));
  auto gone = save_collection_cover(*lib, "0123456789abcdef", "a", jpeg);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Collection no longer exists.");
}

TEST_F(CollectionStatusTest, CoverOfADeletedCollectionIsRemovedAndNoRevisionIsInvented) {
  const std::vector<uint8_t> jpeg = {1, 2, 3};
  // The row disappears between the existence check and the update.
  raw_sql(
      "CREATE TRIGGER vanish BEFORE UPDATE OF cover_rev ON collections"
      " BEGIN DELETE FROM collections WHERE id = OLD.id; SELECT RAISE(IGNORE); END;");
  // The trigger deletes the row and RAISE(IGNORE) drops the update without an error. The statement
  // therefore succeeds but changes no row, and that is the sign the save has to notice.
  auto r = save_collection_cover(*lib, id, "a.jpg", jpeg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Collection was deleted while saving cover.");
  // The image goes too; otherwise a file would stay behind for a collection that no longer exists.
  EXPECT_FALSE(fs::exists(*collection_cover_path(*lib, id)));
}

TEST_F(CollectionStatusTest, RefreshCoverRendersOnlyWhenNeeded) {
  std::atomic<int> renders{0};
  scripts->render_thumbnail_image = [&](AppState&, const PhotoEntry& ph,
                                        uint32_t edge) -> std::expected<JpegBytes, std::string> {
    ++renders;
    EXPECT_EQ(edge, 480u);
    // The photo's file name serves as the image bytes; the cover is stored without being decoded.
    return JpegBytes(ph.filename.begin(), ph.filename.end());
  };
  std::vector<PhotoEntry> photos = {p("a.jpg", 0, 0), p("b.jpg", 1, 0)};
  // The last argument forces a new render. With false, the cover is rendered when there is none or
  // when the choice falls on another photo; here the pick b.jpg is chosen.
  refresh_collection_cover(*state, id, photos, false);
  EXPECT_EQ(renders, 1);
  EXPECT_EQ(read_cover_filename(*lib, id), std::optional<std::string>("b.jpg"));
  refresh_collection_cover(*state, id, photos, false);
  EXPECT_EQ(renders, 1);  // current
  refresh_collection_cover(*state, id, photos, true);
  EXPECT_EQ(renders, 2);
  EXPECT_EQ(row().cover_rev, 2u);
  // Without its pick b.jpg loses to a.jpg, the first photo not rejected, so the stored cover name
  // no longer fits the choice.
  photos[1].flag = 0;
  refresh_collection_cover(*state, id, photos, false);
  EXPECT_EQ(renders, 3);  // another photo is chosen now
  EXPECT_EQ(read_cover_filename(*lib, id), std::optional<std::string>("a.jpg"));
}

// Rejecting the photo that stands as the cover gives the collection another cover; other marks
// leave the cover alone.
TEST_F(CollectionStatusTest, RejectingTheCoversPhotoChoosesAnotherCover) {
  std::atomic<int> renders{0};
  scripts->render_thumbnail_image = [&](AppState&, const PhotoEntry& ph,
                                        uint32_t) -> std::expected<JpegBytes, ImageError> {
    ++renders;
    return JpegBytes(ph.filename.begin(), ph.filename.end());
  };
  std::vector<PhotoEntry> photos = {p("a.jpg", 0, 0), p("b.jpg", 1, 0), p("c.jpg", 0, 0)};
  // The session holds its own copy of the photos, so this runs again after each change to the
  // local list.
  auto set_session = [&] {
    std::lock_guard lock(state->library.session_mutex);
    state->library.session.photos = photos;
    state->library.session.collection_id = id;
  };
  set_session();
  const uint64_t g = state->library.folder_generation.load();
  // This first sync asks for the cover to be refreshed; the later ones pass false and leave that
  // decision to the marks.
  sync_collection_after_change(*state, g, true, std::nullopt);
  ASSERT_EQ(read_cover_filename(*lib, id), std::optional<std::string>("b.jpg"));
  photos[2].rating = 3;
  set_session();
  sync_collection_after_change(*state, g, false, std::nullopt);
  EXPECT_EQ(renders, 1);
  // b.jpg is the current cover. Rejecting it makes the sync choose again, and a.jpg is the first
  // photo left.
  photos[1].flag = -1;
  set_session();
  sync_collection_after_change(*state, g, false, std::nullopt);
  EXPECT_EQ(renders, 2);
  EXPECT_EQ(read_cover_filename(*lib, id), std::optional<std::string>("a.jpg"));
}

TEST_F(CollectionStatusTest, SyncFollowsTheLinkAndTheGeneration) {
  PhotoEntry a = p("a.jpg", 1, 0);
  a.path = (fs::path(folder) / "a.jpg").string();
  write_file(a.path, "abcdef");
  // The row claims 1 byte while the file has 6, so a rewrite of the row by the sync can be seen.
  ASSERT_TRUE(refresh_cached_photos(*lib, id, {CachedPhoto{.filename = "a.jpg", .file_size = 1}}));
  {
    std::lock_guard lock(state->library.session_mutex);
    state->library.session.photos = {a};
  }
  const uint64_t g = state->library.folder_generation.load();
  sync_collection_after_change(*state, g, false, std::vector<PhotoEntry>{a});
  EXPECT_EQ(row().photo_count, 0u);  // not linked: nothing happens
  EXPECT_EQ(read_cached_photos(*lib, id).at("a.jpg").file_size, 1u);
  {
    std::lock_guard lock(state->library.session_mutex);
    state->library.session.collection_id = id;
  }
  sync_collection_after_change(*state, g + 1, false, std::vector<PhotoEntry>{a});
  EXPECT_EQ(row().photo_count, 0u);  // an older generation: nothing happens
  // missing.jpg has no file, which does not stop the sync. The count of 1 comes from the session's
  // photos, not from the two changed entries passed in.
  sync_collection_after_change(*state, g, false,
                               std::vector<PhotoEntry>{a, p("missing.jpg", 0, 0)});
  EXPECT_EQ(row().photo_count, 1u);
  EXPECT_EQ(row().picked_count, 1u);
  EXPECT_EQ(read_cached_photos(*lib, id).at("a.jpg").file_size, 6u);
  // The row is of the file as it is now, change time included: the next opening reuses it.
  EXPECT_TRUE(row_matches_file(read_cached_photos(*lib, id).at("a.jpg"), file_stamp(a.path)));
}

}  // namespace
}  // namespace pelquora::app::library

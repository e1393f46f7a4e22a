/*
 * Checks the rows that link a collection to a shoot folder: creating, finding, updating,
 * relocating, deleting and ordering them. A folder path is brought to one spelling before it is
 * stored or compared, so one folder has one collection. Most checks read the row back after a
 * call, because a refused or failed change has to leave it as it was. Run history belongs to the
 * folder rather than the collection, and therefore moves on relocation but outlives a deletion.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/library/collections.h"
#include "app/library/photo_cache.h"
#include "app/tests/library/library_fixture.h"

namespace pelquora::app::library {
namespace {

using testing::LibraryFixture;
namespace fs = std::filesystem;

class CollectionsTest : public LibraryFixture {
 protected:
  // Creates a collection that the test needs as a starting point. A failure is reported here and
  // gives an empty entry, so the test goes on with an empty id.
  CollectionEntry create(const std::string& name, const std::string& folder,
                         std::optional<std::string> tab = std::nullopt) {
    CreateCollectionInput in;
    in.name = name;
    in.folder_path = folder;
    in.last_tab = std::move(tab);
    auto r = create_collection_row(*lib, in);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : CollectionEntry{};
  }
};

TEST_F(CollectionsTest, CreateStoresTrimmedFieldsAndDerivesTheName) {
  const std::string folder = make_folder("Shoots/Smith Wedding");
  CreateCollectionInput in;
  // A blank name falls back to the last part of the folder path, here "Smith Wedding".
  in.name = "   ";
  in.folder_path = " " + folder + "/ ";
  in.shoot_date = " 2024-05-01 ";
  in.notes = " n ";
  // Tags are split at commas, trimmed and compared without regard to case: "a, b" gives a and b,
  // and "A" is dropped as a repeat of a.
  in.tags = {"a, b", "A"};
  in.profile_id = "  ";
  // Tab names are matched exactly. "Edit" with a capital is not one of them, so a new collection
  // starts on "cull".
  in.last_tab = "Edit";
  auto e = create_collection_row(*lib, in);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->name, "Smith Wedding");
  EXPECT_EQ(e->folder_path, folder);
  EXPECT_EQ(e->shoot_date, "2024-05-01");
  EXPECT_EQ(e->notes, "n");
  EXPECT_EQ(e->tags, (std::vector<std::string>{"a", "b"}));
  // An id of spaces counts as no profile.
  EXPECT_FALSE(e->profile_id);
  EXPECT_EQ(e->last_tab, "cull");
  EXPECT_EQ(e->status, "new");
  EXPECT_TRUE(e->folder_online);
  EXPECT_FALSE(e->has_cover);
  EXPECT_EQ(e->id.size(), 16u);
  EXPECT_EQ(e->created_at, e->last_opened_at);

  auto missing = create_collection_row(
      *lib, CreateCollectionInput{.name = "x", .folder_path = folder + "/nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Folder does not exist: " + folder + "/nope");
}

TEST_F(CollectionsTest, RelinkingKeepsTheCollectionAndTheUsersName) {
  const std::string folder = make_folder("wedding");
  CreateCollectionInput first;
  first.name = "Anna & Ben";
  first.folder_path = folder;
  first.notes = "keep me";
  first.tags = {"t"};
  first.profile_id = "p1";
  first.last_tab = "deliver";
  auto a = create_collection_row(*lib, first);
  ASSERT_TRUE(a);
  // Archived first, so that linking the folder again can be seen to bring the collection back.
  ASSERT_TRUE(update_collection_fields(*lib, UpdateCollectionInput{.id = a->id, .archived = true}));

  // Re-linking the same folder with a blank name (as opening it from the folder picker does).
  auto b = create_collection_row(
      *lib, CreateCollectionInput{.name = " ", .folder_path = folder + "/", .last_tab = "Edit"});
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->id, a->id);
  EXPECT_EQ(b->name, "Anna & Ben");
  // The second call gave no notes, tags or profile. Fields left out keep their stored values
  // instead of being emptied.
  EXPECT_EQ(b->notes, "keep me");
  EXPECT_EQ(b->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(b->profile_id, std::optional<std::string>("p1"));
  // The unknown tab "Edit" falls back to "cull" on a new row, but on an existing one it leaves the
  // stored tab alone.
  EXPECT_EQ(b->last_tab, "deliver");
  EXPECT_FALSE(b->archived);
  EXPECT_EQ(b->created_at, a->created_at);

  auto c = create_collection_row(
      *lib, CreateCollectionInput{.name = "Renamed", .folder_path = folder, .last_tab = "edit"});
  ASSERT_TRUE(c);
  // A name that is not blank and a known tab do replace the stored ones, still on the same row.
  EXPECT_EQ(c->name, "Renamed");
  EXPECT_EQ(c->last_tab, "edit");
  EXPECT_EQ(list_collection_rows(*lib)->size(), 1u);
}

TEST_F(CollectionsTest, ConcurrentCreationsLinkOneFolderOnce) {
  const std::string folder = make_folder("race");
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes its own element, so the vector needs no
  // lock.
  std::vector<std::string> ids(8);
  for (std::size_t i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r =
          create_collection_row(*lib, CreateCollectionInput{.name = "R", .folder_path = folder});
      if (r) ids[i] = r->id;
    });
  }
  for (auto& t : threads) t.join();
  // A call that failed leaves its string empty and differs from the others. Were all eight to
  // fail, the strings would match, but the row count below would not be 1.
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(list_collection_rows(*lib)->size(), 1u);
}

TEST_F(CollectionsTest, ReadAndFindByFolder) {
  const std::string folder = make_folder("f");
  auto e = create("F", folder);
  // The read succeeds and holds no row: an unknown id is an empty result here, not an error.
  EXPECT_FALSE(*read_collection_row(*lib, "0000000000000000"));
  auto found = find_collection_row_by_folder(*lib, "  " + folder + "//");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, e.id);
  EXPECT_FALSE(*find_collection_row_by_folder(*lib, folder + "/other"));
  // Nothing touches the row after this, so folder_online must be worked out from the disk at
  // reading time.
  fs::remove_all(folder);
  EXPECT_FALSE((*read_collection_row(*lib, e.id))->folder_online);
}

TEST_F(CollectionsTest, UpdateAppliesGivenFieldsOnly) {
  const std::string folder = make_folder("u");
  CreateCollectionInput in{.name = "U",
                           .folder_path = folder,
                           .shoot_date = "d",
                           .notes = "n",
                           .tags = {"x"},
                           .profile_id = "p"};
  auto e = create_collection_row(*lib, in);
  ASSERT_TRUE(e);
  UpdateCollectionInput up;
  up.id = e->id;
  // With nothing but the id set, the call succeeds and changes no field.
  auto same = update_collection_fields(*lib, up);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->name, "U");
  EXPECT_EQ(same->profile_id, std::optional<std::string>("p"));

  // A blank name is ignored, so a collection keeps a name, whereas a blank shoot date is stored as
  // an empty one.
  up.name = "   ";
  up.shoot_date = "  ";
  // A list that is present but empty clears the tags; leaving the optional unset would keep them.
  up.tags = std::vector<std::string>{};
  // The profile change has a kind of its own because leaving the profile, clearing it and setting
  // it are three different requests.
  up.profile_id.kind = ProfileIdChange::Kind::kClear;
  up.archived = true;
  auto changed = update_collection_fields(*lib, up);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->name, "U");
  EXPECT_EQ(changed->shoot_date, "");
  EXPECT_EQ(changed->notes, "n");
  EXPECT_TRUE(changed->tags.empty());
  EXPECT_FALSE(changed->profile_id);
  EXPECT_TRUE(changed->archived);

  UpdateCollectionInput set{.id = e->id};
  set.profile_id = {ProfileIdChange::Kind::kSet, "  q  "};
  EXPECT_EQ(update_collection_fields(*lib, set)->profile_id, std::optional<std::string>("q"));

  auto unknown = update_collection_fields(*lib, UpdateCollectionInput{.id = "nope"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Collection not found.");
}

TEST_F(CollectionsTest, UpdateIsAllOrNothing) {
  const std::string folder = make_folder("tx");
  auto e = create("Before", folder);
  raw_sql(
      "CREATE TRIGGER no_notes BEFORE UPDATE OF notes ON collections"
      " BEGIN SELECT RAISE(ABORT, 'notes are locked'); END;");
  // The name could be written without trouble; the trigger stops the notes. Both come in one call,
  // so the new name must not survive the failure.
  UpdateCollectionInput up{.id = e.id, .name = "After", .notes = "n"};
  auto r = update_collection_fields(*lib, up);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not update notes: notes are locked");
  EXPECT_EQ((*read_collection_row(*lib, e.id))->name, "Before");
  // The connection is usable afterwards.
  EXPECT_TRUE(update_collection_fields(*lib, UpdateCollectionInput{.id = e.id, .name = "Later"}));
}

TEST_F(CollectionsTest, RelocateMovesFolderAndRunHistory) {
  const std::string old_folder = make_folder("old");
  const std::string new_folder = make_folder("new");
  const std::string autumn_folder = make_folder("autumn");
  auto e = create("Mine", old_folder);
  auto autumn = create("Autumn", autumn_folder);
  // The old folder has a cull run and the new one an edit run, so the merge after the move can be
  // told apart field by field.
  ASSERT_TRUE(record_cull_run(*lib, old_folder, "Fast Built-in AI", 10, 4));
  ASSERT_TRUE(record_edit_run(*lib, new_folder, "Warm", 3));

  // The trailing slash shows that the clash is found by the folder, not by the spelling of its
  // path.
  auto clash = relocate_collection_row(*lib, e.id, autumn_folder + "/");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), "That folder is already linked to collection \"Autumn\".");
  EXPECT_EQ((*read_collection_row(*lib, e.id))->folder_path, old_folder);

  auto missing = relocate_collection_row(*lib, e.id, new_folder + "/gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Selected folder does not exist: " + new_folder + "/gone");
  auto nobody = relocate_collection_row(*lib, "0123456789abcdef", new_folder);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), "Collection not found.");

  auto moved = relocate_collection_row(*lib, e.id, new_folder);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->folder_path, new_folder);
  EXPECT_EQ(moved->name, "Mine");
  // The history is moved and not copied: nothing is left under the old folder.
  EXPECT_FALSE(read_folder_run_history(*lib, old_folder));
  auto h = read_folder_run_history(*lib, new_folder);
  ASSERT_TRUE(h);
  // The cull figures came from the old folder, which filled the gap in the new folder's history.
  EXPECT_EQ(h->last_cull_engine, std::optional<std::string>("Fast Built-in AI"));
  EXPECT_EQ(h->last_cull_keepers, std::optional<uint64_t>(4));
  EXPECT_EQ(h->last_edit_profile, std::optional<std::string>("Warm"));  // the newer edit stays
  // Onto its own folder written differently: succeeds, history untouched.
  EXPECT_TRUE(relocate_collection_row(*lib, e.id, new_folder + "//"));
  EXPECT_TRUE(read_folder_run_history(*lib, new_folder));
  (void)autumn;
}

TEST_F(CollectionsTest, DeleteRemovesRowsAndCoverButNotHistory) {
  const std::string folder = make_folder("del");
  auto e = create("D", folder);
  ASSERT_TRUE(
      refresh_cached_photos(*lib, e.id, {CachedPhoto{.filename = "a.jpg", .file_size = 1}}));
  ASSERT_TRUE(record_cull_run(*lib, folder, "x", 1, 1));
  fs::create_directories(state->data_dir / "collection-covers");
  // The file is written directly and no cover is saved through the library, so has_cover follows
  // from the file under the collection's id.
  write_file(state->data_dir / "collection-covers" / (e.id + ".jpg"), "jpeg");
  EXPECT_TRUE((*read_collection_row(*lib, e.id))->has_cover);
  ASSERT_TRUE(delete_collection_row(*lib, e.id));
  EXPECT_FALSE(*read_collection_row(*lib, e.id));
  EXPECT_TRUE(read_cached_photos(*lib, e.id).empty());
  EXPECT_FALSE(fs::exists(state->data_dir / "collection-covers" / (e.id + ".jpg")));
  // Linking the same folder again later can still find its earlier runs, since they are kept under
  // the folder path.
  EXPECT_TRUE(read_folder_run_history(*lib, folder));
  EXPECT_TRUE(fs::is_directory(folder));
  // Deleting an unknown id succeeds, so a repeated delete is harmless.
  EXPECT_TRUE(delete_collection_row(*lib, "does-not-exist"));
}

TEST_F(CollectionsTest, LastTabAndListOrder) {
  auto a = create("A", make_folder("a"));
  auto b = create("B", make_folder("b"));
  auto c = create("C", make_folder("c"));
  // Equal opening times make the creation time decide: B with 200 comes before A with 100.
  raw_sql("UPDATE collections SET last_opened_at = 100, created_at = 100");
  raw_sql("UPDATE collections SET created_at = 200 WHERE name = 'B'");
  ASSERT_TRUE(update_collection_fields(*lib, UpdateCollectionInput{.id = c.id, .archived = true}));
  // Storing a valid tab also counts as an opening. C now has the latest opening time but still
  // sorts last, because archived collections come after the others.
  ASSERT_TRUE(set_collection_last_tab_row(*lib, c.id, "deliver"));  // archived stays behind
  ASSERT_TRUE(set_collection_last_tab_row(*lib, a.id, "review"));   // ignored
  ASSERT_TRUE(set_collection_last_tab_row(*lib, a.id, "Cull"));     // ignored
  auto list = list_collection_rows(*lib);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "B");  // same opening time, newer creation
  EXPECT_EQ((*list)[1].name, "A");
  EXPECT_EQ((*list)[1].last_tab, "cull");
  // The two refused tab names left the opening time at 100 as well, so an ignored call does not
  // reorder the list.
  EXPECT_EQ((*list)[1].last_opened_at, 100);
  EXPECT_EQ((*list)[2].name, "C");
  EXPECT_EQ((*list)[2].last_tab, "deliver");
  ASSERT_TRUE(set_collection_last_tab_row(*lib, a.id, "edit"));
  // "edit" is a valid tab, so A gets a new opening time and passes B.
  EXPECT_EQ((*list_collection_rows(*lib))[0].name, "A");
  touch_collection_opened(*lib, b.id);
  EXPECT_EQ((*list_collection_rows(*lib))[0].name, "B");
  // A row that cannot be mapped is left out.
  raw_sql("UPDATE collections SET archived = 'x' WHERE name = 'C'");
  // One unreadable row shortens the list from 3 to 2 instead of failing the whole listing.
  EXPECT_EQ(list_collection_rows(*lib)->size(), 2u);
}

}  // namespace
}  // namespace pelquora::app::library

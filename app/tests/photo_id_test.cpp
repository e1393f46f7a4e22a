#include "app/photo_id.h"

#include <gtest/gtest.h>

namespace pelquora::app {
namespace {

TEST(PhotoId, FirstTenBytesOfTheSha256OfThePathText) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
  EXPECT_EQ(photo_id_for_path("abc"), "ba7816bf8f01cfea4141");
  // SHA-256("") = e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
  EXPECT_EQ(photo_id_for_path(""), "e3b0c44298fc1c149afb");
  std::string id = photo_id_for_path("/shoots/2024-06-01/IMG_0001.CR3");
  EXPECT_EQ(id.size(), 20u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(PhotoId, CaseAndInvalidBytesMatter) {
  EXPECT_NE(photo_id_for_path("/p/IMG_1.CR3"), photo_id_for_path("/p/img_1.cr3"));
  // A path that is not valid UTF-8 is named by its own bytes: two such files, and the file whose
  // name really holds U+FFFD, are three photos.
  EXPECT_NE(photo_id_for_path("/p/\xff.jpg"), photo_id_for_path("/p/\xEF\xBF\xBD.jpg"));
  EXPECT_NE(photo_id_for_path("/p/caf\xe9.jpg"), photo_id_for_path("/p/caf\xe8.jpg"));
  // SHA-256 of the bytes "/p/", 0xFF, ".jpg" (Python's hashlib).
  EXPECT_EQ(photo_id_for_path("/p/\xff.jpg"), "9c8050200ae23a632e44");
}

TEST(PathText, ReplacesEachInvalidSequence) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xC3", r},                          // truncated two-byte sequence
      {"a\xE2\x82z", "a" + r + "z"},        // truncated three-byte sequence: one replacement
      {"\xC0\xAF", r + r},                  // overlong form
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_replace_invalid(c.in), c.out) << c.in;
}

PhotoEntry photo(const std::string& id, uint64_t rev, int32_t flag, int32_t rating) {
  PhotoEntry p;
  p.id = id;
  p.rev = rev;
  p.flag = flag;
  p.rating = rating;
  return p;
}

TEST(XmpSynced, OnlyUnchangedPhotosOfTheSameFolderAreMarked) {
  AppState state;
  state.library.folder_generation = 5;
  state.library.session.photos = {photo("a", 3, 1, 4), photo("b", 3, 1, 4), photo("c", 3, 0, 0)};
  WrittenMap written = {{"a", {3, 1, 4}}, {"b", {3, 1, 3}}};  // b's rating changed meanwhile
  mark_photos_xmp_synced(state, 4, written);                  // the folder was switched: nothing
  EXPECT_FALSE(state.library.session.photos[0].xmp_synced);
  mark_photos_xmp_synced(state, 5, written);
  EXPECT_TRUE(state.library.session.photos[0].xmp_synced);
  EXPECT_FALSE(state.library.session.photos[1].xmp_synced);
  EXPECT_FALSE(state.library.session.photos[2].xmp_synced);
}

// Files known by their length alone, and the values they hold.
XmpStamps files(uint64_t size) {
  XmpStamps s;
  s.sidecar.present = true;
  s.sidecar.size = size;
  return s;
}
XmpValues values(int32_t flag, int32_t rating) {
  return XmpValues{flag, rating, "", {}, false};
}
WrittenValues written_as(uint64_t rev, int32_t flag, int32_t rating, uint64_t size) {
  return WrittenValues{rev, flag, rating, files(size), values(flag, rating)};
}

// A pick and then a rating written from files as the folder's opening read them, and another
// program's change taken up after them: each photo knows its files as the last of the application's
// own writes left them, whichever is marked last, and a write begun from older files knows them so
// too.
TEST(XmpSynced, ThePhotoKnowsItsFilesAsItsLastOwnWriteLeftThem) {
  AppState state;
  state.library.folder_generation = 1;
  PhotoEntry opened = photo("a", 3, 0, 0);
  opened.xmp_stamps = files(100);
  opened.xmp_values = values(0, 0);
  state.library.session.photos = {opened};
  const PhotoEntry& shown = state.library.session.photos[0];
  state.library.session.photos[0].flag = 1;
  state.library.session.photos[0].rating = 4;
  const WrittenValues pick = written_as(3, 1, 0, 101);
  const WrittenValues rating = written_as(3, 1, 4, 102);
  end_own_xmp_write(state, "a", files(100), pick);
  end_own_xmp_write(state, "a", files(101), rating);

  // The pick's write is marked while the rating is not yet: the photo is not synchronised, and
  // knows its files as the rating's write left them, with their values.
  mark_photos_xmp_synced(state, 1, {{"a", pick}});
  EXPECT_FALSE(shown.xmp_synced);
  EXPECT_EQ(shown.xmp_stamps, files(102));
  EXPECT_EQ(shown.xmp_values, values(1, 4));
  // Marked in either order, the rating's write and the pick's leave it so.
  mark_photos_xmp_synced(state, 1, {{"a", rating}});
  mark_photos_xmp_synced(state, 1, {{"a", pick}});
  EXPECT_TRUE(shown.xmp_synced);
  EXPECT_EQ(shown.xmp_stamps, files(102));
  EXPECT_EQ(shown.xmp_values, values(1, 4));

  // A write made from a copy taken at the opening knows the files as the rating left them.
  PhotoEntry copy = opened;
  begin_own_xmp_write(state, copy);
  EXPECT_EQ(copy.xmp_stamps, files(102));
  EXPECT_EQ(copy.xmp_values, values(1, 4));
  end_own_xmp_write(state, "a", files(102), written_as(3, 1, 4, 103));

  // Another program's change, which a write took up: the files known before it stay known so
  // (a write from them takes it up), and a late mark of an earlier write does not go back.
  WrittenValues taken = written_as(3, 1, 4, 200);
  taken.taken_up = values(1, 4);
  end_own_xmp_write(state, "a", std::nullopt, taken);
  PhotoEntry before = opened;
  before.xmp_stamps = files(103);
  begin_own_xmp_write(state, before);
  EXPECT_EQ(before.xmp_stamps, files(103));
  mark_photos_xmp_synced(state, 1, {{"a", taken}});
  mark_photos_xmp_synced(state, 1, {{"a", rating}});
  EXPECT_EQ(shown.xmp_stamps, files(200));
}

TEST(XmpSynced, AnEmptyMapDoesNotTakeTheSessionLock) {
  AppState state;
  std::lock_guard held(state.library.session_mutex);
  mark_photos_xmp_synced(state, 1, {});  // would deadlock if it locked
  SUCCEED();
}

}  // namespace
}  // namespace pelquora::app

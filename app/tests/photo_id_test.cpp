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

TEST(XmpSynced, AnEmptyMapDoesNotTakeTheSessionLock) {
  AppState state;
  std::lock_guard held(state.library.session_mutex);
  mark_photos_xmp_synced(state, 1, {});  // would deadlock if it locked
  SUCCEED();
}

}  // namespace
}  // namespace pelquora::app

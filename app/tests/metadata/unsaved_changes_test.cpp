// Marks that could not be written, through the application as start-up composes it: the real
// Canon raw beside a sidecar that is not well-formed, with a JPEG that can be written, or both on
// a card that cannot be written. Picking both saves what can be saved, keeps each pick not saved
// in the session with why, and the collection's card counts what the files hold, after a
// restart too.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/dispatcher.h"
#include "app/photo_id.h"
#include "app/tests/composed_app.h"
#include "app/tests/metadata/test_files.h"
#include "app/tests/test_support.h"
#include "trevanoke/base/json.h"

namespace pelquora::app::metadata {
namespace {

namespace fs = std::filesystem;
namespace bjson = trevanoke::base::json;
using test_files::ok;
using test_files::read_file;

const fs::path kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";
const fs::path kJpeg = "/usr/share/libjxl-testdata/jxl/flower/flower.png.im_q85_420.jpg";
const fs::path kNotWellFormed = "../shared/xmpsamples/other-tools/odd_et_XMP2_not_wellformed.xmp";

const bjson::Value* photo_named(const bjson::Value& photos, const std::string& name) {
  for (const bjson::Value& p : photos.as_array()) {
    if (p.find("filename")->as_string() == name) return &p;
  }
  return nullptr;
}

uint64_t picked_on_card(Dispatcher& d, const std::string& id) {
  const bjson::Value listed = ok(d, "list_collections", "{}");
  for (const bjson::Value& c : listed.as_array()) {
    if (c.find("id")->as_string() == id) return c.find("pickedCount")->as_unsigned();
  }
  ADD_FAILURE() << "no collection " << id;
  return 0;
}

TEST(UnsavedChanges, APickThatCannotBeWrittenIsMarkedAndTheCardCountsTheFiles) {
  if (!fs::exists(kRaw) || !fs::exists(kJpeg) || !fs::exists(kNotWellFormed)) {
    GTEST_SKIP() << "no rawtran-doc, libjxl-testdata or shared XMP samples";
  }
  const struct {
    const char* cause;
    bool lock_folder;
  } causes[] = {{"a sidecar that is not well-formed", false}, {"a card that is read-only", true}};
  for (const auto& cause : causes) {
    SCOPED_TRACE(cause.cause);
    testing::TempDir dir;
    const fs::path shoot = dir.path() / "shoot";
    fs::create_directories(shoot);
    fs::copy_file(kRaw, shoot / "IMG_7001.CR2");
    fs::copy_file(kJpeg, shoot / "flower.jpg");
    if (!cause.lock_folder) fs::copy_file(kNotWellFormed, shoot / "IMG_7001.xmp");
    const std::string raw_id = photo_id_for_path(shoot / "IMG_7001.CR2");
    const std::string jpg_id = photo_id_for_path(shoot / "flower.jpg");
    const uint64_t saved_picks = cause.lock_folder ? 0 : 1;
    std::string collection;
    {
      auto app = testing::composed_app(dir.path() / "app");
      ASSERT_TRUE(app) << app.error();
      Dispatcher& d = **app;
      const bjson::Value created =
          ok(d, "create_collection",
             R"({"input":{"name":"Shoot","folderPath":")" + shoot.string() + R"("}})");
      ASSERT_TRUE(created.find("collection"));
      collection = created.find("collection")->find("id")->as_string();
      std::optional<testing::UnwritableFolder> locked;
      if (cause.lock_folder) {
        locked.emplace(shoot);
        if (!locked->ok()) {
          ADD_FAILURE() << "no way to make a folder read-only here";
          continue;
        }
      }
      const std::string before = cause.lock_folder ? "" : read_file(shoot / "IMG_7001.xmp");
      const bjson::Value picked =
          ok(d, "set_photo_flag", R"({"ids":[")" + raw_id + R"(",")" + jpg_id + R"("],"flag":1})");
      ASSERT_TRUE(picked.is_array()) << bjson::write(picked);
      const bjson::Value* raw = photo_named(picked, "IMG_7001.CR2");
      const bjson::Value* jpg = photo_named(picked, "flower.jpg");
      ASSERT_TRUE(raw && jpg);
      EXPECT_EQ(raw->find("flag")->as_double(), 1);
      EXPECT_FALSE(raw->find("xmpSynced")->as_bool());
      ASSERT_TRUE(raw->find("saveError")->is_string());
      EXPECT_NE(raw->find("saveError")->as_string().find("IMG_7001.xmp"), std::string::npos)
          << raw->find("saveError")->as_string();
      // A read-only card takes neither pick.
      EXPECT_EQ(jpg->find("xmpSynced")->as_bool(), !cause.lock_folder);
      EXPECT_EQ(jpg->find("saveError")->is_null(), !cause.lock_folder);
      if (!cause.lock_folder) {
        EXPECT_EQ(read_file(shoot / "IMG_7001.xmp"), before);
      }
      // The session keeps the pick, not saved; the card counts the files.
      const bjson::Value session = ok(d, "get_session", "{}");
      EXPECT_TRUE(
          photo_named(*session.find("photos"), "IMG_7001.CR2")->find("saveError")->is_string());
      EXPECT_EQ(picked_on_card(d, collection), saved_picks);
    }
    // Another start of the application: the card and the reopened collection agree.
    auto app = testing::composed_app(dir.path() / "app");
    ASSERT_TRUE(app) << app.error();
    Dispatcher& d = **app;
    EXPECT_EQ(picked_on_card(d, collection), saved_picks);
    const bjson::Value reopened = ok(d, "open_collection", R"({"id":")" + collection + R"("})");
    EXPECT_EQ(photo_named(*reopened.find("photos"), "IMG_7001.CR2")->find("flag")->as_double(), 0);
    EXPECT_EQ(photo_named(*reopened.find("photos"), "flower.jpg")->find("flag")->as_double(),
              saved_picks);
    EXPECT_EQ(picked_on_card(d, collection), saved_picks);
  }
}

}  // namespace
}  // namespace pelquora::app::metadata

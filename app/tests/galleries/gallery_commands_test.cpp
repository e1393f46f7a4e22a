// The gallery commands through the dispatcher, against the test's own gallery service over
// HTTPS and a Secret Service of the test's own (run under with_secret_service.sh): the service
// configured in the data folder or not at all, sign-in, status, sign-out, the publish job with
// the session's photos, its events and the delivered marking, and the argument errors.
#include "app/galleries/gallery_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/jobs.h"
#include "app/library/collections.h"
#include "app/library/library_commands.h"
#include "app/tests/test_support.h"
#include "extensions/galleries/gallery_settings.h"
#include "extensions/galleries/gallery_sign_in.h"
#include "extensions/galleries/tests/fake_gallery_service.h"
#include "extensions/galleries/token_store.h"

namespace pelquora::app::galleries {
namespace {

namespace fs = std::filesystem;
namespace gal = pelquora::galleries;
using gal::testing::Call;
using gal::testing::Reply;

// Every fixture test skips when this file is missing. The publish test also relies on its size,
// 2560 by 1600 pixels.
const fs::path kJpeg = "/usr/share/backgrounds/mate/nature/Garden.jpg";

// Stands for the engine: the developed photo is a real JPEG from a Debian package.
class CopyingExporter final : public PhotoExporter {
 public:
  std::expected<void, std::string> export_photo(const fs::path& source, const EditSliders&,
                                                const fs::path& dest, uint32_t,
                                                uint8_t) const override {
    if (source.filename() == "broken.CR3") return std::unexpected(std::string("open failed"));
    // The source is never opened, so a photo whose path names no real file still exports. Without
    // an overwrite option copy_file throws if dest already exists, so each export needs a fresh
    // path.
    fs::copy_file(kJpeg, dest);
    return {};
  }
};

class GalleryCommands : public ::testing::Test {
 protected:
  // The order matters: the data folder has to exist before the library opens in it. A skip or a
  // failed assertion here keeps the test body from running.
  void SetUp() override {
    if (!fs::exists(kJpeg)) GTEST_SKIP() << "mate-backgrounds is not installed";
    state->data_dir = dir.path() / "data";
    state->cache_dir = dir.path() / "cache";
    fs::create_directories(state->data_dir);
    ASSERT_TRUE(library::open_library_service(state->data_dir, state->services).has_value());
    state->services.exporter = std::make_shared<CopyingExporter>();
    register_gallery_commands(d);
    // The Secret Service can outlive one fixture, and the publish test leaves its token stored.
    // Deleting it under this origin makes each test start signed out.
    ASSERT_TRUE(gal::delete_gallery_token(service.origin()).has_value());
  }
  void configure() {
    // The origin is written with a trailing slash, while the replies are expected without a
    // doubled one, so the slash has to be dropped on reading. The temporary stream closes at the
    // end of the statement, so the file is complete before the next command runs.
    std::ofstream(state->data_dir / gal::kGallerySettingsFile)
        << R"({"origin": ")" << service.origin() << R"(/", "caBundle": ")"
        << service.ca_bundle().string() << R"("})";
  }
  void add_photo(std::string name, int32_t flag = 0) {
    PhotoEntry e;
    e.id = "id-" + name;
    e.filename = name;
    e.path = (dir.path() / name).string();
    e.flag = flag;
    // The size differs from the JPEG's on purpose: if the upload used these numbers, the publish
    // test would see 10 instead of 2560.
    e.width = 10;
    e.height = 10;
    auto session = state->library.edit_session();
    // The index is stored before the push, while size() is still the new photo's position: the
    // first photo gets 0.
    session->photo_index[e.id] = session->photos.size();
    session->photos.push_back(e);
  }
  // On success a test reads the JSON text with two stars, one for the result and one for the value
  // it holds.
  CommandResult run(const std::string& name, const std::string& args = "{}") {
    return d.run(name, args);
  }

  // Declared first and so destroyed last: the folder outlives the state that keeps paths into it.
  testing::TempDir dir;
  // Clears the variable for the test, so a service set in the developer's environment can't stand
  // in for the missing settings file.
  testing::ScopedEnv no_env{gal::kGalleryServiceVariable, std::nullopt};
  gal::testing::FakeGalleryService service;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<testing::RecordingSink> events = std::make_shared<testing::RecordingSink>();
  // The lambda captures the fixture and reads its state member when called, so the dispatcher must
  // not outlive the fixture.
  Dispatcher d{[this] { return state; }, events};
};

TEST_F(GalleryCommands, WithoutAServiceEveryCommandSaysSoAndNothingIsAsked) {
  auto status = run("pelquora_status");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(**status,
            R"({"signedIn":false,"origin":"","studio":"","email":"","plan":"","storage":""})");
  EXPECT_EQ(run("pelquora_start_sign_in").error(), gal::kNotSetUpMessage);
  EXPECT_EQ(**run("pelquora_poll_sign_in"),
            R"({"state":"none","studio":"","message":"No sign-in request in progress."})");
  EXPECT_EQ(**run("pelquora_sign_out"), "null");
  // With a photo in the session, the refusal below can't come from having nothing to publish.
  add_photo("a.CR3");
  EXPECT_EQ(run("pelquora_publish_gallery",
                R"({"request":{"title":"T","purpose":"client","photoIds":[]}})")
                .error(),
            gal::kNotSetUpMessage);
  EXPECT_TRUE(service.calls().empty());
}

TEST_F(GalleryCommands, SignInStatusAndSignOut) {
  configure();
  auto start = run("pelquora_start_sign_in");
  ASSERT_TRUE(start.has_value()) << start.error();
  EXPECT_EQ(**start,
            R"({"userCode":"WXYZ-1234","approvalUrl":")" + service.origin() +
                R"(/admin/device-approve.php?code=WXYZ-1234","pollInterval":5,"expiresIn":300})");
  // Escapes are not processed in a raw string, so the ellipsis sits in an ordinary literal between
  // two raw ones.
  EXPECT_EQ(**run("pelquora_poll_sign_in"),
            R"({"state":"pending","studio":"","message":"Waiting for browser approval)"
            "\u2026"
            R"("})");
  service.set_device_state("approved", "tok-9");
  EXPECT_EQ(
      **run("pelquora_poll_sign_in"),
      R"({"state":"approved","studio":"Harbour Studio","message":"Connected to Pelquora Galleries!"})");
  // The approving poll itself stores the token under the origin; the status call below then finds
  // the session signed in.
  EXPECT_EQ(*gal::load_gallery_token(service.origin()), "tok-9");
  EXPECT_EQ(
      **run("pelquora_status"),
      R"({"signedIn":true,"origin":")" + service.origin() +
          R"(","studio":"Harbour Studio","email":"ann@example.com","plan":"Pro","storage":"2 GB of 100 GB"})");
  EXPECT_EQ(**run("pelquora_sign_out"), "null");
  // The star takes the successful lookup; nullopt inside it means no token is stored, which is not
  // the same as a failed lookup.
  EXPECT_EQ(*gal::load_gallery_token(service.origin()), std::nullopt);
  // The token is in no reply and no event.
  for (const auto& [name, payload] : events->events) {
    EXPECT_EQ(payload.find("tok-9"), std::string::npos) << name;
  }
}

TEST_F(GalleryCommands, PublishesTheChosenPhotosAndMarksTheCollection) {
  configure();
  // Storing a token directly signs the test in without the device approval steps.
  ASSERT_TRUE(gal::save_gallery_token(service.origin(), "tok").has_value());
  auto collection = library::create_collection_row(
      *state->services.library, {.name = "Harbour", .folder_path = dir.path().string()});
  ASSERT_TRUE(collection.has_value()) << collection.error();
  add_photo("a.CR3", 1);
  add_photo("b.CR3");
  add_photo("c.CR3", 1);
  // Links the session to the row, which is how the publish job knows what to mark as delivered.
  state->library.edit_session()->collection_id = collection->id;

  // No ids are named, so the picked a and c go up and b stays behind. The title comes back
  // trimmed, from " Harbour " to "Harbour".
  auto r =
      run("pelquora_publish_gallery",
          R"({"request":{"title":" Harbour ","purpose":"Website","photoIds":[],"quality":95}})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(**r, R"({"galleryId":42,"title":"Harbour","url":")" + service.origin() +
                     R"(/g/42/live","uploaded":2,"failed":0})");
  // The picked photos, in the session's order, with the size read from the JPEG's header.
  std::vector<std::string> confirmed;
  for (const Call& c : service.calls()) {
    if (!c.path.ends_with("/confirm")) continue;
    confirmed.push_back(c.fields.at("lr_id"));
    EXPECT_EQ(c.fields.at("width"), "2560");
    EXPECT_EQ(c.fields.at("height"), "1600");
  }
  EXPECT_EQ(confirmed, (std::vector<std::string>{"id-a.CR3", "id-c.CR3"}));
  auto row = library::read_collection_row(*state->services.library, collection->id);
  // The outer value says the read worked, the inner one that the row exists; both are needed
  // before the fields are read.
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->status, "delivered");
  EXPECT_EQ((*row)->gallery_url, service.origin() + "/g/42/live");
  EXPECT_EQ((*row)->gallery_title, "Harbour");
  std::vector<std::string> progress;
  for (const auto& [name, payload] : events->events) {
    if (name == "job-progress") progress.push_back(payload);
  }
  // Two photos give three progress events, and the last has to report 2 of 2.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_NE(progress[2].find(R"("job":"publish","done":2,"total":2)"), std::string::npos)
      << progress[2];
  // The slot is free again.
  auto again = begin_background_job(state, "x");
  EXPECT_TRUE(again.has_value());
}

TEST_F(GalleryCommands, ThePublishJobTakesTheSlotAndReadsItsRequestStrictly) {
  configure();
  add_photo("a.CR3");
  {
    // Holds the slot until the closing brace. The refusal inside comes although nobody is signed
    // in, so the slot is checked before the token.
    auto held = begin_background_job(state, "Exporting");
    ASSERT_TRUE(held.has_value());
    auto refused = run("pelquora_publish_gallery",
                       R"({"request":{"title":"T","purpose":"client","photoIds":[]}})");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "Another background task is already running. Wait for it to finish or cancel it "
              "before starting Publishing Pelquora Gallery.");
  }
  // Still signed out, yet the argument error is reported: the request is read before sign-in is
  // checked.
  EXPECT_EQ(
      run("pelquora_publish_gallery", R"({"request":{"purpose":"client","photoIds":[]}})").error(),
      "invalid args `request` for command `pelquora_publish_gallery`: missing field `title`");
  EXPECT_TRUE(run("pelquora_publish_gallery",
                  R"({"request":{"title":"T","purpose":"c","photoIds":[],"quality":300}})")
                  .error()
                  .starts_with("invalid args `request` for command `pelquora_publish_gallery`: "));
  EXPECT_TRUE(run("pelquora_publish_gallery",
                  R"({"request":{"title":"T","title":"U","purpose":"c","photoIds":[]}})")
                  .error()
                  .find("duplicate field `title`") != std::string::npos);
  // Signed out: told so, and the service is not asked.
  EXPECT_EQ(
      run("pelquora_publish_gallery",
          R"({"request":{"title":"T","purpose":"client","photoIds":["id-a.CR3"],"longEdge":null,"extra":1}})")
          .error(),
      "Sign in to Pelquora Galleries first.");
  EXPECT_TRUE(service.calls().empty());
}

TEST(PublishPhotos, NamedThenPickedThenAll) {
  std::vector<PhotoEntry> session(4);
  for (int i = 0; i < 4; ++i) session[i].id = std::string(1, char('a' + i));
  session[1].flag = 1;
  session[3].flag = 1;
  session[2].flag = -1;
  const auto ids = [](const std::vector<PhotoEntry>& photos) {
    std::string out;
    for (const PhotoEntry& p : photos) out += p.id;
    return out;
  };
  // The session's order wins over the request's, a repeated id counts once and an unknown one is
  // dropped: d, a, d, zz gives "ad".
  EXPECT_EQ(ids(choose_publish_photos(session, {"d", "a", "d", "zz"})), "ad");
  EXPECT_EQ(ids(choose_publish_photos(session, {})), "bd");
  // Naming only unknown ids yields nothing; it does not fall back to the picked photos.
  EXPECT_EQ(ids(choose_publish_photos(session, {"zz"})), "");
  // With no photo picked, all are taken, even c with its flag of -1.
  session[1].flag = session[3].flag = 0;
  EXPECT_EQ(ids(choose_publish_photos(session, {})), "abcd");
}

}  // namespace
}  // namespace pelquora::app::galleries

// The publish job end to end against the test's own service, with the token in a Secret
// Service of the test's own (run under with_secret_service.sh): the 50-photo publish with its
// calls in order, a failing upload, a cancel midway, refusals and the checks before any call.
#include "extensions/galleries/publish_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "extensions/galleries/gallery_sign_in.h"
#include "extensions/galleries/tests/fake_gallery_service.h"
#include "extensions/galleries/token_store.h"
#include "trevanoke/net/tests/loopback_server.h"

namespace pelquora::galleries {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::FakeGalleryService;
using testing::Reply;

// A real JPEG from a Debian package stands for each developed photo.
const std::filesystem::path kJpeg = "/usr/share/backgrounds/mate/nature/Garden.jpg";

// Runs run_publish_job against a FakeGalleryService, with hooks that record what the job asks of
// its caller. The export hook copies one JPEG into the job's folder, and the progress and delivery
// hooks append to vectors, so a test compares those vectors and the service's call list with what
// it expects. Tests steer a run through failing_exports_, on_export_ and the service's script. The
// counter, the cancel flag, the records and the service's calls last for a whole test, so a second
// run in the same test adds to them.
class PublishJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a machine without the picture
    // reports skipped tests, not failures.
    if (!std::filesystem::exists(kJpeg)) GTEST_SKIP() << "mate-backgrounds is not installed";
    // The job takes its token from the store and not from its input, so one has to be there under
    // the service's origin before a run.
    ASSERT_TRUE(save_gallery_token(service_.origin(), "tok").has_value());
    // The hook gets the file to write and the size and quality wanted, and answers with the pixel
    // size or an error text. It records the request before it can fail, so exports_ counts failed
    // exports as well.
    hooks_.export_photo = [this](std::size_t index, const std::filesystem::path& target,
                                 uint32_t long_edge, uint8_t quality)
        -> std::expected<std::optional<std::pair<uint32_t, uint32_t>>, std::string> {
      exports_.push_back({index, target.filename().string(), long_edge, quality});
      EXPECT_FALSE(std::filesystem::exists(target));
      // A default directory_iterator is the end iterator, so equality means an empty folder. This
      // holds the job to removing each photo's file before the next one is exported.
      EXPECT_EQ(std::filesystem::directory_iterator(target.parent_path()),
                std::filesystem::directory_iterator());
      folders_.push_back(target.parent_path().filename().string());
      // Runs before the file is written, so a cancel set here falls in the middle of an export
      // that still succeeds.
      if (on_export_) on_export_(index);
      if (failing_exports_.contains(index)) return std::unexpected(std::string("export failed"));
      std::filesystem::copy_file(kJpeg, target);
      // The size is fixed whatever long_edge asks for. Being different from the 6000 by 4000 of
      // the input, it shows which of the two reaches the service.
      return std::optional<std::pair<uint32_t, uint32_t>>({2560, 1600});
    };
    hooks_.progress = [this](uint64_t done, uint64_t total, const std::string& label) {
      progress_.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + label);
    };
    hooks_.mark_delivered = [this](const std::string& id, const std::string& url,
                                   const std::string& title) {
      delivered_.push_back(id + " " + url + " " + title);
    };
  }

  GalleryConfig config() const {
    return {.origin = service_.origin(), .ca_bundle = service_.ca_bundle(), .retry_second = 1ms};
  }
  PublishJobInput input(std::size_t n) const {
    // The spaces around the title are there to be trimmed: results, labels and the creation call
    // are expected to say "Harbour Wedding". Quality and long edge are left at their defaults.
    PublishJobInput in{.title = "  Harbour Wedding ",
                       .purpose = "client",
                       .collection_id = "col-1",
                       .cache_dir = cache_.path()};
    for (std::size_t i = 0; i < n; ++i) {
      // The export hook copies kJpeg and never opens these paths. Capture times are one second
      // apart, and photo 0 falls on 2023-11-14T22:13:20Z.
      in.photos.push_back({.id = "id" + std::to_string(i),
                           .filename = "IMG_" + std::to_string(i) + ".CR3",
                           .path = "/photos/IMG_" + std::to_string(i) + ".CR3",
                           .width = 6000,
                           .height = 4000,
                           .captured_unix = 1700000000 + int64_t(i)});
    }
    return in;
  }
  // Each run gets the same counter_ and cancel_. A flag that was set stays set for later runs of
  // the test.
  std::expected<PublishGalleryResult, std::string> run(const PublishJobInput& in) {
    return run_publish_job(config(), in, hooks_, counter_, cancel_);
  }
  // The calls of a publish of photos [0, n) uploaded directly, from the creation on.
  static std::vector<std::string> direct_calls(std::size_t n) {
    // Three calls open a publish and each photo adds three, so the list has 3 + 3n entries and
    // photo i starts at index 3 + 3i. The closing calls are left to the test, since they depend on
    // the outcome.
    std::vector<std::string> out = {"GET /api/v1/ping", "POST /api/v1/galleries",
                                    "POST /api/v1/galleries/42/publish/start"};
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back("POST /api/v1/galleries/42/photos/presign");
      out.push_back("PUT /storage/k-id" + std::to_string(i));
      out.push_back("POST /api/v1/galleries/42/photos/confirm");
    }
    return out;
  }

  struct Export {
    std::size_t index;
    std::string name;
    uint32_t long_edge;
    uint8_t quality;
  };
  FakeGalleryService service_;
  trevanoke::net::testing::TempFolder cache_;
  PublishHooks hooks_;
  // The count ends the name of the job's folder, so the first run of a test has the suffix -1.
  std::atomic<uint64_t> counter_{1};
  CancelFlag cancel_;
  std::vector<Export> exports_;
  std::vector<std::string> folders_;
  std::vector<std::string> progress_;
  std::vector<std::string> delivered_;
  std::set<std::size_t> failing_exports_;
  std::function<void(std::size_t)> on_export_;
};

TEST_F(PublishJobTest, FiftyPhotosArePublishedWithExactlyTheCallsInOrder) {
  auto r = run(input(50));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->gallery_id, 42u);
  EXPECT_EQ(r->title, "Harbour Wedding");
  // The live address comes from the publication reply; the creation reply gives /g/42, which is
  // what an unpublished gallery keeps.
  EXPECT_EQ(r->url, service_.origin() + "/g/42/live");
  EXPECT_EQ(r->uploaded, 50u);
  EXPECT_EQ(r->failed, 0u);
  std::vector<std::string> expected = direct_calls(50);
  expected.push_back("POST /api/v1/galleries/42/order");
  expected.push_back("POST /api/v1/galleries/42/publish");
  EXPECT_EQ(service_.call_lines(), expected);
  const auto calls = service_.calls();
  std::string order;
  // The ids are joined by newlines, which the form body escapes as %0A: id0%0Aid1%0Aid2 and so on.
  // The order call is the last but one, just before the publication.
  for (int i = 0; i < 50; ++i) order += (i ? "%0Aid" : "id") + std::to_string(i);
  EXPECT_EQ(calls[calls.size() - 2].body, "lr_ids_text=" + order);
  EXPECT_EQ(calls[1].fields.at("title"), "Harbour Wedding");
  EXPECT_EQ(calls[1].fields.at("gallery_purpose"), "client");
  EXPECT_EQ(calls[1].fields.at("publisher_order"), "1");
  // Calls 0 to 2 are ping, creation and start; 3, 4 and 5 are presign, put and confirm of photo 0.
  const Call& confirm = calls[5];
  // The upload keeps the stem of IMG_0.CR3 with a .jpg ending, and the width is the one the export
  // reported, not the 6000 of the input.
  EXPECT_EQ(confirm.fields.at("filename"), "IMG_0.jpg");
  EXPECT_EQ(confirm.fields.at("width"), "2560");
  EXPECT_EQ(confirm.fields.at("capture_datetime"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(service_.stored().size(), 50u);
  EXPECT_EQ(service_.stored().at("id7"), std::filesystem::file_size(kJpeg));
  // Marked delivered once published; the folder is gone; progress before each photo.
  EXPECT_EQ(delivered_, std::vector<std::string>{"col-1 " + r->url + " Harbour Wedding"});
  EXPECT_EQ(std::filesystem::directory_iterator(cache_.path()),
            std::filesystem::directory_iterator());
  // One line for creating the gallery and one for each of the 50 photos. The count includes the
  // photo being started, so the last line reads 50/50 before that photo is uploaded.
  ASSERT_EQ(progress_.size(), 51u);
  EXPECT_EQ(progress_[0], "0/50 Creating gallery \"Harbour Wedding\"\u2026");
  EXPECT_EQ(progress_[50], "50/50 Developing & uploading IMG_49.CR3 (50/50)\u2026");
  EXPECT_EQ(exports_[3].long_edge, 3600u);
  EXPECT_EQ(exports_[3].quality, 90);
  EXPECT_EQ(exports_[3].name, "IMG_3.jpg");
  EXPECT_TRUE(folders_[0].starts_with("publish-42-")) << folders_[0];
  EXPECT_TRUE(folders_[0].ends_with("-1")) << folders_[0];
}

TEST_F(PublishJobTest, AFailingUploadIsRetriedCountedAndLeavesTheGalleryUnpublished) {
  // Photo 17's direct upload is refused and its multipart fallback fails five times.
  std::atomic<int> multipart = 0;
  service_.set_script([&](const Call& c) -> std::optional<Reply> {
    if (c.path == "/storage/k-id17") return Reply{403, ""};
    // The whole path is compared, so the longer presign and confirm paths still get the service's
    // own answers.
    if (c.path == "/api/v1/galleries/42/photos") {
      ++multipart;
      return Reply{500, R"({"ok":false})"};
    }
    return std::nullopt;
  });
  auto r = run(input(50));
  // One lost photo does not make the run an error: the caller gets a result and has to read failed
  // to learn that the gallery stayed unpublished.
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->uploaded, 49u);
  EXPECT_EQ(r->failed, 1u);
  EXPECT_EQ(r->url, service_.origin() + "/g/42");
  EXPECT_EQ(multipart, 5);
  std::vector<std::string> expected = direct_calls(17);
  expected.push_back("POST /api/v1/galleries/42/photos/presign");
  expected.push_back("PUT /storage/k-id17");
  for (int i = 0; i < 5; ++i) expected.push_back("POST /api/v1/galleries/42/photos");
  const auto rest = direct_calls(50);
  // Photo 17 has no confirm, so its calls are listed by hand above. The rest begins after 3
  // opening calls and 18 photos of three calls, at index 57, the presign of photo 18.
  expected.insert(expected.end(), rest.begin() + 3 + 18 * 3, rest.end());
  expected.push_back("POST /api/v1/galleries/42/order");
  // The order is still sent for the photos that did arrive, then the cancel takes the place of the
  // publication.
  expected.push_back("POST /api/v1/galleries/42/publish/cancel");
  EXPECT_EQ(service_.call_lines(), expected);
  EXPECT_TRUE(delivered_.empty());
}

TEST_F(PublishJobTest, ACancelMidwayCancelsTheGalleryAndMarksNothing) {
  on_export_ = [this](std::size_t index) {
    // Index 24 is the 25th photo, so direct_calls(24) below covers photos 0 to 23 in full and
    // exports_ ends with 25 entries.
    if (index == 24) cancel_.cancel();
  };
  auto r = run(input(50));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Gallery publish canceled.");
  // The photo being exported when the flag was set ends as cancelled: its grant is asked for,
  // nothing is put, and before the next photo the gallery is cancelled.
  std::vector<std::string> expected = direct_calls(24);
  expected.push_back("POST /api/v1/galleries/42/photos/presign");
  expected.push_back("POST /api/v1/galleries/42/publish/cancel");
  EXPECT_EQ(service_.call_lines(), expected);
  EXPECT_EQ(exports_.size(), 25u);
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(std::filesystem::directory_iterator(cache_.path()),
            std::filesystem::directory_iterator());
}

TEST_F(PublishJobTest, ChecksComeFirstAndInOrder) {
  // This input has three faults at once: a blank title, no photos and no stored token. The message
  // shows which check comes first, and each later line mends one fault to reach the next. U+3000
  // is a wide space and counts as blank.
  PublishJobInput blank = input(0);
  blank.title = " \u3000 ";
  ASSERT_TRUE(delete_gallery_token(service_.origin()).has_value());
  EXPECT_EQ(run(blank).error(), "Enter a gallery title before publishing.");
  EXPECT_EQ(run(input(0)).error(), "Select at least one photo to publish.");
  EXPECT_EQ(run(input(2)).error(), "Sign in to Pelquora Galleries first.");
  // There is no token here either, so a missing service address is reported before a missing
  // sign-in.
  EXPECT_EQ(run_publish_job({}, input(2), hooks_, counter_, cancel_).error(), kNotSetUpMessage);
  EXPECT_TRUE(service_.calls().empty());
  EXPECT_TRUE(progress_.empty());
}

TEST_F(PublishJobTest, RequestSettingsReachTheExportAndTheService) {
  PublishJobInput in = input(1);
  in.purpose = "WEBSITE";
  // Quality is held between 70 and 98: 100 becomes 98 here and 50 becomes 70 in the second run. A
  // long edge of 0 is passed on as 0 and not replaced by the default.
  in.quality = 100;
  in.long_edge = 0;
  ASSERT_TRUE(run(in).has_value());
  EXPECT_EQ(exports_.back().quality, 98);
  EXPECT_EQ(exports_.back().long_edge, 0u);
  EXPECT_EQ(service_.calls()[1].fields.at("gallery_purpose"), "website");
  // The purpose ignores case but is not trimmed, so the leading space makes it "client".
  in.purpose = " website";
  in.quality = 50;
  in.long_edge = 2048;
  ASSERT_TRUE(run(in).has_value());
  EXPECT_EQ(exports_.back().quality, 70);
  EXPECT_EQ(exports_.back().long_edge, 2048u);
  // The first run made 3 + 3 + 2 = 8 calls, indexes 0 to 7. The second run's ping is 8 and its
  // creation is 9.
  EXPECT_EQ(service_.calls()[9].fields.at("gallery_purpose"), "client");
  // The title is the same in both runs; the changed purpose alone must give another key.
  EXPECT_NE(service_.calls()[1].fields.at("publisher_key"),
            service_.calls()[9].fields.at("publisher_key"));
  // Each run names its folder with the next count.
  EXPECT_TRUE(folders_[0].ends_with("-1"));
  EXPECT_TRUE(folders_[1].ends_with("-2"));
}

TEST_F(PublishJobTest, FailedExportsAndRefusals) {
  failing_exports_ = {2};
  auto partial = run(input(5));
  ASSERT_TRUE(partial.has_value()) << partial.error();
  EXPECT_EQ(partial->uploaded, 4u);
  EXPECT_EQ(partial->failed, 1u);
  EXPECT_EQ(service_.call_lines().back(), "POST /api/v1/galleries/42/publish/cancel");
  EXPECT_TRUE(delivered_.empty());

  // With no photo uploaded the run is an error, where four out of five gave a result. The gallery
  // already created is cancelled in both cases.
  failing_exports_ = {0, 1, 2};
  service_.clear_calls();
  EXPECT_EQ(run(input(3)).error(),
            "No photos could be exported and uploaded to Pelquora Galleries.");
  EXPECT_EQ(service_.call_lines().back(), "POST /api/v1/galleries/42/publish/cancel");

  failing_exports_ = {};
  service_.clear_calls();
  service_.set_script([](const Call& c) -> std::optional<Reply> {
    // The path is tested first because at() throws when the field is absent, and calls such as
    // ping have no lr_id.
    if (c.path.ends_with("/presign") && c.fields.at("lr_id") == "id2") {
      return Reply{402, R"({"ok":false,"error":"storage_limit"})"};
    }
    return std::nullopt;
  });
  // A full storage stops the whole run, unlike a single failed photo. Only id0 and id1 were put,
  // which is the 2 counted below, and photos 3 and 4 are not tried.
  EXPECT_EQ(run(input(5)).error(), "Storage limit reached \u2014 upgrade your plan at " +
                                       service_.origin() + "/app/settings/billing");
  EXPECT_EQ(service_.call_lines().back(), "POST /api/v1/galleries/42/publish/cancel");
  const auto lines = service_.call_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("PUT /storage/"); }),
            2);
  EXPECT_EQ(std::filesystem::directory_iterator(cache_.path()),
            std::filesystem::directory_iterator());
}

TEST_F(PublishJobTest, ARefusedPublicationAndTheGalleryAddress) {
  service_.set_script([](const Call& c) -> std::optional<Reply> {
    // The ending matches the publication alone, not publish/start or publish/cancel.
    if (c.path.ends_with("/publish")) return Reply{409, R"({"ok":false})"};
    return std::nullopt;
  });
  EXPECT_EQ(run(input(5)).error(),
            "Uploaded 5 photos to \"Harbour Wedding\", but publishing the gallery on Pelquora "
            "failed. Check your Pelquora dashboard before retrying.");
  // 18 characters reach just past the noun, so "1 photos" would fail here.
  EXPECT_EQ(run(input(1)).error().substr(0, 18), "Uploaded 1 photo t");
  // Once publication itself was asked for and refused, the job does not end with a cancel; the
  // uploaded photos are left for the user to look at.
  EXPECT_NE(service_.call_lines().back(), "POST /api/v1/galleries/42/publish/cancel");

  // No address at publication: the creation address; an address off the service's origin is
  // never kept; none at all marks nothing.
  const std::string origin = service_.origin();
  service_.set_script([origin](const Call& c) -> std::optional<Reply> {
    if (c.path.ends_with("/publish"))
      return Reply{200, R"({"ok":true,"url":"https://evil.example/g"})"};
    return std::nullopt;
  });
  auto fallback = run(input(1));
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->url, origin + "/g/42");
  service_.set_script([](const Call& c) -> std::optional<Reply> {
    if (c.path == "/api/v1/galleries")
      return Reply{200, R"({"ok":true,"id":9,"url":"http://x/g"})"};
    if (c.path.ends_with("/publish")) return Reply{200, R"({"ok":true})"};
    return std::nullopt;
  });
  // Earlier runs in this test share delivered_, so it is emptied to let the check below speak for
  // this run alone.
  delivered_.clear();
  auto bare = run(input(1));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->url, "");
  EXPECT_TRUE(delivered_.empty());
  PublishJobInput unlinked = input(1);
  // This run is published with a usable address, but without a collection there is nothing to
  // mark.
  unlinked.collection_id.reset();
  service_.set_script(nullptr);
  ASSERT_TRUE(run(unlinked).has_value());
  EXPECT_TRUE(delivered_.empty());
}

TEST(PublishFormats, CaptureDatesStemsAndPurposes) {
  using P = std::pair<std::optional<std::string>, std::optional<std::string>>;
  EXPECT_EQ(format_capture_dates(1700000000), P("2023-11-14", "2023-11-14T22:13:20Z"));
  // The last second of the year 2100 is the last one formatted; one second more gives neither
  // text, as does a negative or absent time. Zero is a real time, the start of 1970, and not taken
  // as absent.
  EXPECT_EQ(format_capture_dates(4133980799), P("2100-12-31", "2100-12-31T23:59:59Z"));
  EXPECT_EQ(format_capture_dates(0), P("1970-01-01", "1970-01-01T00:00:00Z"));
  EXPECT_EQ(format_capture_dates(4133980800), P());
  EXPECT_EQ(format_capture_dates(-1), P());
  EXPECT_EQ(format_capture_dates(std::nullopt), P());
  EXPECT_EQ(file_stem_for_upload("IMG_0001.CR3"), "IMG_0001");
  // Only the part after the last dot is cut, and a dot at the very start belongs to the name. An
  // empty name, or one that is not valid UTF-8, becomes "photo".
  EXPECT_EQ(file_stem_for_upload("a.b.c"), "a.b");
  EXPECT_EQ(file_stem_for_upload(".hidden"), ".hidden");
  EXPECT_EQ(file_stem_for_upload("noext"), "noext");
  EXPECT_EQ(file_stem_for_upload(""), "photo");
  EXPECT_EQ(file_stem_for_upload("\xff\xfe.jpg"), "photo");
  for (const char* w : {"website", "WEBSITE", "Website"}) EXPECT_EQ(gallery_purpose(w), "website");
  for (const char* c : {" website", "web", "", "client"}) EXPECT_EQ(gallery_purpose(c), "client");
}

}  // namespace
}  // namespace pelquora::galleries

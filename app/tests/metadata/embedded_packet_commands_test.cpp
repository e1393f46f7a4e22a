// A DNG whose own XMP packet cannot be read, through the application as start-up composes it:
// opening its folder shows why, and every change written into the DNG is refused with that
// reason, leaving the file's bytes as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/metadata/photo_packets.h"
#include "app/photo_id.h"
#include "app/setup.h"
#include "app/tests/metadata/test_files.h"
#include "app/tests/test_support.h"
#include "trevanoke/base/json.h"
#include "trevanoke/interop/xmp_document.h"

namespace pelquora::app::metadata {
namespace {

namespace fs = std::filesystem;
namespace bjson = trevanoke::base::json;
using test_files::have;
using test_files::read_file;
using test_files::run;

const fs::path kDng = "../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng";
// A Lightroom sidecar with 147 Camera Raw values (brushes, a crop with an angle, lens profile).
const fs::path kLightroom = "../shared/xmpsamples/sidecars/el_DSC_2568_brush_crop_angle.xmp";

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

TEST(EmbeddedPacketCommands, ADngPacketThatIsNotUtf8IsShownAndNeverReplaced) {
  if (!fs::exists(kDng) || !fs::exists(kLightroom)) GTEST_SKIP() << "no rawsamples or xmpsamples";
  if (!have("exiftool")) GTEST_SKIP() << "no exiftool";
  testing::TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  const fs::path dng = shoot / "BMPCC4K.dng";
  fs::copy_file(kDng, dng);
  fs::permissions(dng, fs::perms::owner_read | fs::perms::owner_write);

  // The Lightroom packet with one byte an older tool wrote in Latin-1 (an e acute), embedded by
  // exiftool, which stores the block as it is.
  std::string packet = read_file(kLightroom);
  const std::size_t at = packet.find("\"\n   tiff:Orientation");
  ASSERT_NE(at, std::string::npos);
  packet.insert(at, "\xE9");
  const fs::path block = dir.path() / "latin1.xmp";
  std::ofstream(block, std::ios::binary) << packet;
  run("exiftool -q -m -overwrite_original '-xmp<=" + block.string() + "' " + quoted(dng));
  ASSERT_EQ(run("exiftool -b -xmp " + quoted(dng)), packet) << "exiftool did not embed the block";
  const std::string bytes = read_file(dng);
  auto parsed = trevanoke::interop::parse_xmp_packet(packet);
  ASSERT_FALSE(parsed);
  const std::string reason =
      "the XMP embedded in " + dng.string() + " cannot be read: " + parsed.error().message;

  auto state = setup_application(SetupOptions{{dir.path() / "data", dir.path() / "cache"},
                                              nullptr,
                                              dir.path() / "resources",
                                              make_service_factory()});
  ASSERT_TRUE(state) << state.error();
  Dispatcher d([s = *state] { return s; }, nullptr);
  register_all_commands(d);

  auto opened = d.run("open_folder", R"({"path":")" + shoot.string() + R"("})");
  ASSERT_TRUE(opened) << opened.error();
  auto session = bjson::parse(**opened);
  ASSERT_TRUE(session);
  const bjson::Value* photos = session->find("photos");
  ASSERT_TRUE(photos && photos->is_array() && photos->as_array().size() == 1u) << **opened;
  const bjson::Value& photo = photos->as_array()[0];
  const bjson::Value* shown = photo.find("xmpError");
  EXPECT_EQ(shown && shown->is_string() ? shown->as_string() : "", reason) << **opened;
  EXPECT_FALSE(photo.find("xmpSynced")->as_bool());

  const std::string id = photo_id_for_path(dng);
  bjson::Value edits = *photo.find("edits");
  ASSERT_TRUE(edits.find("exposure")) << **opened;
  *edits.find("exposure") = bjson::Value::number(0.5);
  const std::string brighter = bjson::write(edits);
  const struct {
    const char* command;
    std::string args;
    const char* prefix;
  } writes[] = {
      {"set_photo_rating", R"({"ids":[")" + id + R"("],"rating":4})",
       "Failed saving rating metadata: "},
      {"set_photo_flag", R"({"ids":[")" + id + R"("],"flag":1})", "Failed saving flag metadata: "},
      {"update_photo_edits", R"({"id":")" + id + R"(","edits":)" + brighter + R"(,"persist":true})",
       "Failed saving edit metadata: "},
      {"save_xmp_sidecars", R"({"photoIds":[")" + id + R"("]})", nullptr},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.command);
    auto r = d.run(w.command, w.args);
    if (w.prefix) {
      ASSERT_FALSE(r) << **r;
      EXPECT_EQ(r.error(), w.prefix + reason);
    } else {
      // The Lightroom save counts the photo as failed.
      ASSERT_TRUE(r) << r.error();
      EXPECT_NE((**r).find("\"failed\":1"), std::string::npos) << **r;
    }
    EXPECT_TRUE(read_file(dng) == bytes);
    EXPECT_FALSE(fs::exists(shoot / "BMPCC4K.xmp"));
  }
}

}  // namespace
}  // namespace pelquora::app::metadata

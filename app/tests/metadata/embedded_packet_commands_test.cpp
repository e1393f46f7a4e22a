// A DNG whose own XMP packet cannot be read, through the application as start-up composes it:
// opening its folder shows why, and every change written into the DNG is refused with that
// reason, leaving the file's bytes as they were. A DNG without a packet, or with an empty tag
// 700, holds nothing to lose and takes the write.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/metadata/photo_packets.h"
#include "app/photo_id.h"
#include "app/setup.h"
#include "app/tests/composed_app.h"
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

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Embeds the block as the DNG's packet with exiftool, which stores it as it is.
void embed_block(const fs::path& dng, const fs::path& block) {
  run("exiftool -q -q -m -overwrite_original '-xmp<=" + block.string() + "' " + quoted(dng));
  ASSERT_TRUE(run("exiftool -q -q -b -xmp " + quoted(dng)) == read_file(block))
      << "exiftool did not embed the block";
}

// Embeds the text, as it stands, as the DNG's packet.
void embed_text(const fs::path& dng, const std::string& text) {
  const fs::path block = dng.parent_path() / "packet.block";
  write_bytes(block, text);
  embed_block(dng, block);
  fs::remove(block);
}

// The tag 700 entry of the little-endian DNG's first IFD: where it lies, its type, count and
// value offset.
struct XmpEntry {
  std::size_t at = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  uint32_t offset = 0;
};
uint32_t le32(const std::string& b, std::size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint16_t le16(const std::string& b, std::size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}
XmpEntry xmp_entry(const std::string& b) {
  const uint32_t ifd = le32(b, 4);
  for (uint16_t i = 0, n = le16(b, ifd); i < n; ++i) {
    const std::size_t at = ifd + 2 + 12u * i;
    if (le16(b, at) == 700) return {at, le16(b, at + 2), le32(b, at + 4), le32(b, at + 8)};
  }
  ADD_FAILURE() << "no tag 700";
  return {};
}
// Embeds the Lightroom packet, then rewrites its entry's type, count and value offset in place
// as `change` sets them; the entry as written.
XmpEntry embed_and_patch(const fs::path& dng, const std::function<void(XmpEntry&)>& change) {
  embed_block(dng, kLightroom);
  std::string b = read_file(dng);
  XmpEntry e = xmp_entry(b);
  change(e);
  std::memcpy(b.data() + e.at + 2, &e.type, 2);
  std::memcpy(b.data() + e.at + 4, &e.count, 4);
  std::memcpy(b.data() + e.at + 8, &e.offset, 4);
  write_bytes(dng, b);
  return e;
}

std::string field_text(const bjson::Value& photo, const char* key) {
  const bjson::Value* v = photo.find(key);
  return v && v->is_string() ? v->as_string() : "";
}

TEST(EmbeddedPacketCommands, AnUnreadableDngPacketIsShownAndNeverReplaced) {
  if (!fs::exists(kDng) || !fs::exists(kLightroom)) GTEST_SKIP() << "no rawsamples or xmpsamples";
  if (!have("exiftool")) GTEST_SKIP() << "no exiftool";
  testing::TempDir dir;
  const std::string lightroom = read_file(kLightroom);
  // Each case makes its DNG from the camera's, with the Lightroom packet embedded, and gives the
  // reason shown after "the XMP embedded in PATH cannot be read: "; none when the DNG is
  // writable.
  const struct {
    const char* name;
    std::function<std::string(const fs::path&)> make;
  } cases[] = {
      {"a byte an older tool wrote in Latin-1 (an e acute)",
       [&](const fs::path& dng) {
         std::string packet = lightroom;
         const std::size_t at = packet.find("\"\n   tiff:Orientation");
         EXPECT_NE(at, std::string::npos);
         packet.insert(at, "\xE9");
         embed_text(dng, packet);
         auto parsed = trevanoke::interop::parse_xmp_packet(packet);
         EXPECT_FALSE(parsed);
         return parsed ? std::string() : parsed.error().message;
       }},
      {"a document type declaration before the x:xmpmeta element",
       [&](const fs::path& dng) {
         std::string packet = lightroom;
         const std::size_t at = packet.find("<x:xmpmeta");
         EXPECT_NE(at, std::string::npos);
         packet.insert(at, "<!DOCTYPE x:xmpmeta>\n");
         embed_text(dng, packet);
         return std::string("The XML text has a document type declaration");
       }},
      {"a root x:xmpmetz, no x:xmpmeta element",
       [&](const fs::path& dng) {
         std::string packet = lightroom;
         for (std::size_t at = packet.find("x:xmpmeta"); at != std::string::npos;
              at = packet.find("x:xmpmeta", at)) {
           packet[at + 8] = 'z';
         }
         embed_text(dng, packet);
         return std::string("The XML text's root element is not x:xmpmeta");
       }},
      {"the packet in UTF-16, without a UTF-8 x:xmpmeta element",
       [&](const fs::path& dng) {
         const fs::path block = dng.parent_path() / "utf16.block";
         run("iconv -f UTF-8 -t UTF-16LE " + quoted(kLightroom) + " > " + quoted(block));
         embed_block(dng, block);
         const std::size_t n = fs::file_size(block);
         fs::remove(block);
         return "tag 700's " + std::to_string(n) + " bytes hold no <x:xmpmeta> element";
       }},
      {"a packet above the limit, its bytes inside the file",
       [&](const fs::path& dng) {
         const XmpEntry e = embed_and_patch(dng, [](XmpEntry& e) { e.count = 16'000'001; });
         fs::resize_file(dng, uint64_t{e.offset} + e.count);
         return std::string(
             "tag 700 holds 16000001 bytes, above the 16000000-byte limit of XMP this "
             "application reads");
       }},
      {"a count of nearly 4 GiB",
       [&](const fs::path& dng) {
         embed_and_patch(dng, [](XmpEntry& e) { e.count = 0xFFFFFFF0u; });
         return std::string(
             "tag 700 holds 4294967280 bytes, above the 16000000-byte limit of XMP this "
             "application reads");
       }},
      {"a SHORT entry",
       [&](const fs::path& dng) {
         embed_and_patch(dng, [](XmpEntry& e) { e.type = 3; });
         return std::string("tag 700 is of TIFF type 3, not BYTE, ASCII or UNDEFINED");
       }},
      {"an entry whose bytes run past the end of the file",
       [&](const fs::path& dng) {
         // The size after the embedding, which the patch leaves as it is.
         uint64_t size = 0;
         const XmpEntry e = embed_and_patch(dng, [&](XmpEntry& e) {
           size = fs::file_size(dng);
           e.offset = static_cast<uint32_t>(size - e.count / 2);
         });
         return "tag 700's " + std::to_string(e.count) + " bytes at offset " +
                std::to_string(e.offset) + " run past the end of the file (" +
                std::to_string(size) + " bytes)";
       }},
      {"the camera's DNG, without tag 700", [](const fs::path&) { return std::string(); }},
      {"an empty tag 700",
       [&](const fs::path& dng) {
         embed_and_patch(dng, [](XmpEntry& e) { e.count = 0; });
         return std::string();
       }},
  };

  auto app = testing::composed_app(dir.path());
  ASSERT_TRUE(app) << app.error();
  Dispatcher& d = **app;

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path shoot = dir.path() / ("shoot" + std::to_string(++n));
    fs::create_directories(shoot);
    const fs::path dng = shoot / "BMPCC4K.dng";
    fs::copy_file(kDng, dng);
    fs::permissions(dng, fs::perms::owner_read | fs::perms::owner_write);
    const bool failed_before = ::testing::Test::HasFailure();
    const std::string cause = c.make(dng);
    if (!failed_before && ::testing::Test::HasFailure()) continue;
    const std::string bytes = read_file(dng);
    const std::string reason =
        cause.empty() ? "" : "the XMP embedded in " + dng.string() + " cannot be read: " + cause;

    auto opened = d.run("open_folder", R"({"path":")" + shoot.string() + R"("})");
    ASSERT_TRUE(opened) << opened.error();
    auto session = bjson::parse(**opened);
    ASSERT_TRUE(session);
    const bjson::Value* photos = session->find("photos");
    ASSERT_TRUE(photos && photos->is_array() && photos->as_array().size() == 1u) << **opened;
    const bjson::Value& photo = photos->as_array()[0];
    EXPECT_EQ(field_text(photo, "xmpError"), reason) << **opened;
    const std::string id = photo_id_for_path(dng);

    if (reason.empty()) {
      // Nothing to lose: the rating goes into the DNG.
      auto r = d.run("set_photo_rating", R"({"ids":[")" + id + R"("],"rating":4})");
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(run("exiftool -q -q -s3 -XMP-xmp:Rating " + quoted(dng)), "4\n");
      EXPECT_FALSE(fs::exists(shoot / "BMPCC4K.xmp"));
      continue;
    }
    EXPECT_FALSE(photo.find("xmpSynced")->as_bool());
    bjson::Value edits = *photo.find("edits");
    ASSERT_TRUE(edits.find("exposure")) << **opened;
    *edits.find("exposure") = bjson::Value::number(0.5);
    const std::string brighter = bjson::write(edits);
    const struct {
      const char* command;
      std::string args;
    } writes[] = {
        {"set_photo_rating", R"({"ids":[")" + id + R"("],"rating":4})"},
        {"set_photo_flag", R"({"ids":[")" + id + R"("],"flag":1})"},
        {"update_photo_edits",
         R"({"id":")" + id + R"(","edits":)" + brighter + R"(,"persist":true})"},
        {"save_xmp_sidecars", R"({"photoIds":[")" + id + R"("]})"},
    };
    for (const auto& w : writes) {
      SCOPED_TRACE(w.command);
      auto r = d.run(w.command, w.args);
      ASSERT_TRUE(r) << r.error();
      // The photo is not saved, and says why.
      EXPECT_NE((**r).find("\"saveError\":" + bjson::write(bjson::Value::string(reason))),
                std::string::npos)
          << **r;
      if (std::string_view(w.command) == "save_xmp_sidecars") {
        // The Lightroom save counts the photo as failed.
        EXPECT_NE((**r).find("\"failed\":1"), std::string::npos) << **r;
      }
      EXPECT_TRUE(read_file(dng) == bytes);
      EXPECT_FALSE(fs::exists(shoot / "BMPCC4K.xmp"));
    }
  }
}

}  // namespace
}  // namespace pelquora::app::metadata

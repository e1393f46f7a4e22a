// A photo whose XMP packet cannot be read, through the application as start-up composes it:
// opening its folder shows why, and every change written into the DNG or the sidecar is refused
// with that reason, leaving the file's bytes as they were. A DNG without a packet, or with an
// empty tag 700, holds nothing to lose and takes the write; so does a camera's empty packet. Every
// container's packet is judged by the one packet check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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
using test_files::quoted;
using test_files::read_file;
using test_files::run;

const fs::path kDng = "../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng";
const fs::path kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";
// The camera's own packet is an empty rdf:RDF.
const fs::path kNef = "../shared/rawsamples/metadata-only/imagemeta_Nikon-D7100_NEF.exif.nef";
// A Lightroom sidecar with 147 Camera Raw values (brushes, a crop with an angle, lens profile).
const fs::path kLightroom = "../shared/xmpsamples/sidecars/el_DSC_2568_brush_crop_angle.xmp";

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

// Every `from` of the text replaced by `to`.
std::string replaced_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Shoot folders shoot1, shoot2, … under `root`, made one a case.
struct Shoots {
  fs::path root;
  int made = 0;

  // The next shoot, empty.
  fs::path next() {
    const fs::path shoot = root / ("shoot" + std::to_string(++made));
    fs::create_directories(shoot);
    return shoot;
  }
  // The next shoot, holding the Canon raw with `text` as its sidecar; the sidecar's path.
  fs::path raw_with_sidecar(const std::string& text) {
    const fs::path shoot = next();
    fs::copy_file(kRaw, shoot / "IMG_5952.CR2");
    const fs::path sidecar = shoot / "IMG_5952.xmp";
    write_bytes(sidecar, text);
    return sidecar;
  }
};

// The packet with its rdf prefix bound to `uri`.
std::string with_rdf_namespace(std::string packet, std::string_view uri) {
  const std::string declared = "xmlns:rdf=\"" + std::string(trevanoke::interop::kNsRdf) + "\"";
  const std::size_t at = packet.find(declared);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) {
    packet.replace(at, declared.size(), "xmlns:rdf=\"" + std::string(uri) + "\"");
  }
  return packet;
}

std::string field_text(const bjson::Value& photo, const char* key) {
  const bjson::Value* v = photo.find(key);
  return v && v->is_string() ? v->as_string() : "";
}

// The names in a folder.
std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// The one photo of the folder, opened.
bjson::Value open_only_photo(Dispatcher& d, const fs::path& folder) {
  auto opened = d.run("open_folder", R"({"path":")" + folder.string() + R"("})");
  EXPECT_TRUE(opened) << opened.error();
  if (!opened) return bjson::Value();
  auto session = bjson::parse(**opened);
  EXPECT_TRUE(session);
  const bjson::Value* photos = session ? session->find("photos") : nullptr;
  EXPECT_TRUE(photos && photos->is_array() && photos->as_array().size() == 1u) << **opened;
  if (!photos || !photos->is_array() || photos->as_array().size() != 1u) return bjson::Value();
  return photos->as_array()[0];
}

// Every change of the opened photo whose packet in `kept` cannot be read: each is refused with
// the reason shown at the open, `kept` stays the `bytes` it held before the open and no file is
// added.
void expect_never_written(Dispatcher& d, const bjson::Value& photo, const std::string& reason,
                          const fs::path& kept, const std::string& bytes) {
  const std::set<std::string> files = listing(kept.parent_path());
  EXPECT_FALSE(photo.find("xmpSynced")->as_bool());
  const std::string id = field_text(photo, "id");
  bjson::Value edits = *photo.find("edits");
  ASSERT_TRUE(edits.find("exposure"));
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
    EXPECT_TRUE(read_file(kept) == bytes);
    EXPECT_EQ(listing(kept.parent_path()), files);
  }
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
      {"the rdf prefix bound to another namespace",
       [&](const fs::path& dng) {
         embed_text(dng, with_rdf_namespace(lightroom, "http://example.com/rdf#"));
         return std::string("The XMP packet binds the prefix rdf to another namespace than RDF's");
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
      {"the empty rdf:RDF a camera writes",
       [&](const fs::path& dng) {
         embed_text(dng,
                    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
                    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"" +
                        std::string(trevanoke::interop::kNsRdf) +
                        "\"></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>");
         return std::string();
       }},
      {"an empty tag 700",
       [&](const fs::path& dng) {
         embed_and_patch(dng, [](XmpEntry& e) { e.count = 0; });
         return std::string();
       }},
  };

  auto app = testing::composed_app(dir.path());
  ASSERT_TRUE(app) << app.error();
  Dispatcher& d = **app;

  Shoots shoots{dir.path()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path shoot = shoots.next();
    const fs::path dng = shoot / "BMPCC4K.dng";
    fs::copy_file(kDng, dng);
    fs::permissions(dng, fs::perms::owner_read | fs::perms::owner_write);
    const bool failed_before = ::testing::Test::HasFailure();
    const std::string cause = c.make(dng);
    if (!failed_before && ::testing::Test::HasFailure()) continue;
    const std::string bytes = read_file(dng);
    const std::string reason =
        cause.empty() ? "" : "the XMP embedded in " + dng.string() + " cannot be read: " + cause;

    const bjson::Value photo = open_only_photo(d, shoot);
    ASSERT_TRUE(photo.is_object());
    EXPECT_EQ(field_text(photo, "xmpError"), reason);
    const std::string id = photo_id_for_path(dng);

    if (reason.empty()) {
      // Nothing to lose: the rating goes into the DNG.
      auto r = d.run("set_photo_rating", R"({"ids":[")" + id + R"("],"rating":4})");
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(run("exiftool -q -q -s3 -XMP-xmp:Rating " + quoted(dng)), "4\n");
      EXPECT_FALSE(fs::exists(shoot / "BMPCC4K.xmp"));
      continue;
    }
    expect_never_written(d, photo, reason, dng, bytes);
  }
}

// A sidecar whose rdf elements are of another namespace holds marks this application cannot
// see: the open names the sidecar and says why, and no write replaces it.
TEST(EmbeddedPacketCommands, ASidecarOfAnotherRdfNamespaceIsShownAndNeverReplaced) {
  if (!fs::exists(kRaw) || !fs::exists(kLightroom)) GTEST_SKIP() << "no raw sample or xmpsamples";
  testing::TempDir dir;
  const std::string lightroom = read_file(kLightroom);
  const struct {
    const char* name;
    std::string text;
    std::string cause;
  } cases[] = {
      {"the rdf prefix bound to another namespace",
       with_rdf_namespace(lightroom, "http://example.com/rdf#"),
       "The XMP packet binds the prefix rdf to another namespace than RDF's"},
      {"an older RDF namespace under its own prefix",
       replaced_all(with_rdf_namespace(lightroom, "http://example.com/rdf#"), "rdf", "old"),
       "The XMP packet holds no rdf:RDF element"},
  };
  auto app = testing::composed_app(dir.path());
  ASSERT_TRUE(app) << app.error();
  Shoots shoots{dir.path()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path sidecar = shoots.raw_with_sidecar(c.text);
    const bjson::Value photo = open_only_photo(**app, sidecar.parent_path());
    ASSERT_TRUE(photo.is_object());
    const std::string reason = "XMP sidecar " + sidecar.string() + " cannot be read: " + c.cause;
    EXPECT_EQ(field_text(photo, "xmpError"), reason);
    expect_never_written(**app, photo, reason, sidecar, c.text);
  }
}

// The photo of the reply to a command on one photo.
bjson::Value replied_photo(const CommandResult& reply) {
  EXPECT_TRUE(reply) << reply.error();
  if (!reply || !*reply) return bjson::Value();
  auto photos = bjson::parse(**reply);
  EXPECT_TRUE(photos && photos->is_array() && photos->as_array().size() == 1u) << **reply;
  if (!photos || !photos->is_array() || photos->as_array().size() != 1u) return bjson::Value();
  return photos->as_array()[0];
}

// A Nikon NEF carries the camera's own packet, well-formed and empty (an rdf:RDF without a
// description): its marks are saved to the sidecar beside it, the NEF is never touched, and the
// folder opened again shows them.
TEST(EmbeddedPacketCommands, ANefWithTheCamerasEmptyPacketIsMarkedInItsSidecar) {
  if (!fs::exists(kNef)) GTEST_SKIP() << "no rawsamples";
  if (!have("exiftool")) GTEST_SKIP() << "no exiftool";
  testing::TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  const fs::path nef = shoot / "DSC_7100.NEF";
  fs::copy_file(kNef, nef);
  const std::string bytes = read_file(nef);
  ASSERT_NE(run("exiftool -q -q -b -xmp " + quoted(nef)).find("></rdf:RDF>"), std::string::npos);
  const fs::path sidecar = shoot / "DSC_7100.xmp";
  auto app = testing::composed_app(dir.path());
  ASSERT_TRUE(app) << app.error();
  Dispatcher& d = **app;

  const bjson::Value photo = open_only_photo(d, shoot);
  ASSERT_TRUE(photo.is_object());
  EXPECT_EQ(field_text(photo, "xmpError"), "");
  const std::string id = field_text(photo, "id");
  const bjson::Value picked =
      replied_photo(d.run("set_photo_flag", R"({"ids":[")" + id + R"("],"flag":1})"));
  ASSERT_TRUE(picked.is_object());
  EXPECT_EQ(field_text(picked, "saveError"), "");
  EXPECT_TRUE(picked.find("xmpSynced")->as_bool());
  const bjson::Value rated =
      replied_photo(d.run("set_photo_rating", R"({"ids":[")" + id + R"("],"rating":4})"));
  ASSERT_TRUE(rated.is_object());
  EXPECT_EQ(field_text(rated, "saveError"), "");
  EXPECT_EQ(run("exiftool -q -q -s3 -XMP-xmp:Rating -XMP-digiKam:PickLabel " + quoted(sidecar)),
            "4\n3\n");
  EXPECT_TRUE(read_file(nef) == bytes);

  const bjson::Value reopened = open_only_photo(d, shoot);
  ASSERT_TRUE(reopened.is_object());
  EXPECT_EQ(reopened.find("rating")->as_double(), 4);
  EXPECT_EQ(reopened.find("flag")->as_double(), 1);
  EXPECT_EQ(field_text(reopened, "xmpError"), "");
}

// A JPEG's own packet is judged by the rule a sidecar's is: with a document type declaration
// before its x:xmpmeta element it is not read, while the same packet without one is; a pick
// then starts the sidecar afresh and leaves the JPEG as it was.
TEST(EmbeddedPacketCommands, AJpegPacketWithADocumentTypeIsRefusedAsASidecarIs) {
  const fs::path jpeg = "/usr/share/backgrounds/mate/nature/Aqua.jpg";
  if (!fs::exists(jpeg)) GTEST_SKIP() << "no test photo";
  if (!have("exiftool")) GTEST_SKIP() << "no exiftool";
  testing::TempDir dir;
  const std::string packet =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"" +
      std::string(trevanoke::interop::kNsRdf) +
      "\"><rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
      "xmp:Rating=\"4\" xmp:Label=\"Red\"/></rdf:RDF></x:xmpmeta>";
  const std::string doctype = "<!DOCTYPE x:xmpmeta>\n" + packet;
  auto app = testing::composed_app(dir.path());
  ASSERT_TRUE(app) << app.error();
  const struct {
    const char* name;
    std::string embedded;  // the JPEG's packet
    std::string sidecar;   // none when empty
    int rating;
    std::string reason;  // after "XMP sidecar PATH cannot be read: "
  } cases[] = {
      {"the packet in the JPEG", packet, "", 4, ""},
      {"the packet with a document type in the JPEG", doctype, "", 0, ""},
      {"the packet with a document type in the sidecar", "", doctype, 0,
       "The XML text has a document type declaration"},
  };
  Shoots shoots{dir.path()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path shoot = shoots.next();
    const fs::path photo_path = shoot / "Aqua.jpg";
    fs::copy_file(jpeg, photo_path);
    if (!c.embedded.empty()) {
      // exiftool takes a block in an xpacket envelope as it is.
      const fs::path block = dir.path() / "packet.block";
      write_bytes(block, "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n" +
                             c.embedded + "\n<?xpacket end=\"w\"?>");
      run("exiftool -q -q -m -overwrite_original '-xmp<=" + block.string() + "' " +
          quoted(photo_path));
      ASSERT_NE(run("exiftool -q -q -b -xmp " + quoted(photo_path)).find(c.embedded),
                std::string::npos);
    }
    const fs::path sidecar = shoot / "Aqua.jpg.xmp";
    if (!c.sidecar.empty()) write_bytes(sidecar, c.sidecar);
    const std::string bytes = read_file(photo_path);
    const bjson::Value photo = open_only_photo(**app, shoot);
    ASSERT_TRUE(photo.is_object());
    EXPECT_EQ(photo.find("rating")->as_double(), c.rating);
    const std::string reason =
        c.reason.empty() ? "" : "XMP sidecar " + sidecar.string() + " cannot be read: " + c.reason;
    EXPECT_EQ(field_text(photo, "xmpError"), reason);
    if (!reason.empty()) {
      expect_never_written(**app, photo, reason, sidecar, c.sidecar);
      continue;
    }
    const bjson::Value picked = replied_photo((**app).run(
        "set_photo_flag", R"({"ids":[")" + field_text(photo, "id") + R"("],"flag":1})"));
    ASSERT_TRUE(picked.is_object());
    EXPECT_EQ(field_text(picked, "saveError"), "");
    // The sidecar begins from the packet read; a refused one gives it nothing (the first save
    // writes the empty label with the pick).
    EXPECT_EQ(run("exiftool -q -q -s3 -XMP-xmp:Label " + quoted(sidecar)),
              c.rating == 4 ? "Red\n" : "\n");
    EXPECT_TRUE(read_file(photo_path) == bytes);
  }
}

// The roots the packet check takes besides x:xmpmeta, the old x:xapmeta and a bare rdf:RDF, are
// read and written: a rating goes in and every Camera Raw setting of the sidecar stays as it was.
TEST(EmbeddedPacketCommands, SidecarsOfEveryRootTheCheckTakesAreMarkedKeepingWhatTheyHold) {
  if (!fs::exists(kRaw) || !fs::exists(kLightroom)) GTEST_SKIP() << "no raw sample or xmpsamples";
  if (!have("exiftool")) GTEST_SKIP() << "no exiftool";
  testing::TempDir dir;
  const std::string lightroom = read_file(kLightroom);
  auto bare = [&] {
    const std::size_t open = lightroom.find("<rdf:RDF");
    const std::string close = "</rdf:RDF>";
    const std::size_t end = lightroom.find(close);
    return lightroom.substr(open, end + close.size() - open);
  };
  const struct {
    const char* name;
    std::string text;
  } cases[] = {{"x:xapmeta", replaced_all(lightroom, "x:xmpmeta", "x:xapmeta")},
               {"a bare rdf:RDF", bare()}};
  auto app = testing::composed_app(dir.path());
  ASSERT_TRUE(app) << app.error();
  Shoots shoots{dir.path()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path sidecar = shoots.raw_with_sidecar(c.text);
    const std::string settings = run("exiftool -q -q -s -XMP-crs:all " + quoted(sidecar));
    ASSERT_GT(std::count(settings.begin(), settings.end(), '\n'), 100);
    const bjson::Value photo = open_only_photo(**app, sidecar.parent_path());
    ASSERT_TRUE(photo.is_object());
    EXPECT_EQ(field_text(photo, "xmpError"), "");
    const bjson::Value rated = replied_photo((**app).run(
        "set_photo_rating", R"({"ids":[")" + field_text(photo, "id") + R"("],"rating":4})"));
    ASSERT_TRUE(rated.is_object());
    EXPECT_EQ(field_text(rated, "saveError"), "");
    EXPECT_EQ(run("exiftool -q -q -s3 -XMP-xmp:Rating " + quoted(sidecar)), "4\n");
    EXPECT_EQ(run("exiftool -q -q -s -XMP-crs:all " + quoted(sidecar)), settings);
  }
}

}  // namespace
}  // namespace pelquora::app::metadata

namespace pelquora::app::metadata {
namespace {

// The undo of Reset Crop, as the page sends it (the edits before, replayed from those the reset
// left), gives Lightroom's crop back to the sidecar as Lightroom wrote it: its angle to the
// precision it held, and its edges. So does the undo after a redo.
TEST(EmbeddedPacketCommands, TheUndoOfAResetCropGivesLightroomsCropBackAsItWas) {
  if (!fs::exists(kRaw) || !fs::exists(kLightroom)) GTEST_SKIP() << "no raw sample or xmpsamples";
  if (!have("exiftool")) GTEST_SKIP() << "no exiftool";
  testing::TempDir dir;
  auto app = testing::composed_app(dir.path());
  ASSERT_TRUE(app) << app.error();
  Dispatcher& d = **app;
  const fs::path sidecar = Shoots{dir.path()}.raw_with_sidecar(read_file(kLightroom));
  // The crop as exiftool reads it: HasCrop, then the four edges and the angle as numbers.
  const auto crop = [&] {
    std::istringstream lines(
        run("exiftool -q -q -s3 -XMP-crs:HasCrop -XMP-crs:CropLeft "
            "-XMP-crs:CropTop -XMP-crs:CropRight -XMP-crs:CropBottom "
            "-XMP-crs:CropAngle " +
            quoted(sidecar)));
    std::string has;
    std::getline(lines, has);
    std::vector<float> values;
    for (std::string line; std::getline(lines, line);) values.push_back(std::stof(line));
    return std::pair{has, values};
  };
  const auto lightroom = crop();
  ASSERT_EQ(lightroom, (std::pair{std::string("True"),
                                  std::vector<float>{0.032647f, 0, 0.967353f, 1, 1.80867f}}));
  const bjson::Value photo = open_only_photo(d, sidecar.parent_path());
  ASSERT_TRUE(photo.is_object());
  const std::string id = field_text(photo, "id");
  const std::string before = bjson::write(*photo.find("edits"));
  auto reset = d.run("reset_photo_crop", R"({"photoId":")" + id + R"("})");
  ASSERT_TRUE(reset) << reset.error();
  auto replied = bjson::parse(**reset);
  ASSERT_TRUE(replied && replied->find("edits"));
  const std::string after = bjson::write(*replied->find("edits"));
  EXPECT_EQ(crop().first, "False");
  const auto replay = [&](const std::string& to, const std::string& from) {
    auto r = d.run("update_photo_edits", R"({"id":")" + id + R"(","edits":)" + to +
                                             R"(,"persist":true,"replayFrom":)" + from + "}");
    ASSERT_TRUE(r) << r.error();
  };
  replay(before, after);  // undo
  EXPECT_EQ(crop(), lightroom);
  replay(after, before);  // redo
  EXPECT_EQ(crop().first, "False");
  replay(before, after);  // undo again
  EXPECT_EQ(crop(), lightroom);
}

}  // namespace
}  // namespace pelquora::app::metadata

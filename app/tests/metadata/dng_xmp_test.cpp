// XMP embedded in a real DNG: appended with its padding, then rewritten in place for every
// padding remainder around the 101-byte line boundary without a byte outside the old packet's
// area; exiftool reads the packet and LibRaw still opens the file with the same raw samples.
// Also the structures the embedding refuses, and what a tag 700 that holds no packet reads as;
// another program (exiftool) writing the DNG while a save is under way, and links, which a save
// never replaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/metadata/dng_xmp.h"
#include "app/metadata/photo_packets.h"
#include "app/tests/metadata/test_files.h"
#include "trevanoke/base/bytes.h"
#include "trevanoke/interop/xmp_text.h"

namespace pelquora::app::metadata {
namespace {

namespace fs = std::filesystem;
using test_files::have;
using test_files::quoted;
using test_files::read_file;
using test_files::run;

const fs::path kDng = "../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng";

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A packet of exactly `length` bytes with the rating given.
std::string packet_of_length(std::size_t length, int rating) {
  auto make = [&](std::size_t filler) {
    return trevanoke::interop::wrap_xmp_packet(
        "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
        "xmp:Rating=\"" +
        std::to_string(rating) + "\" xmp:Label=\"" + std::string(filler, 'a') + "\"/>\n");
  };
  const std::size_t base = make(0).size();
  return make(length - base);
}

class DngXmp : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pelquora-dng-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path copy_real_dng() {
    const fs::path p = dir_ / "photo.dng";
    fs::copy_file(kDng, p);
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    return p;
  }
  std::expected<XmpFileStamp, std::string> embed(const fs::path& p, const std::string& packet) {
    const auto header = basic_metadata_engine().read_raw_header(p);
    if (!header) return std::unexpected(std::string("no header"));
    return embed_xmp_in_dng(basic_metadata_engine(), p, header->width, header->height, true,
                            packet);
  }
  // LibRaw's raw samples of the DNG (empty without LibRaw's tools). unprocessed_raw writes its
  // output beside its input, so it reads a copy in a scratch folder of its own: the samples
  // folder may be read-only, and the test folder is counted file by file.
  std::string raw_samples(const fs::path& dng) {
    if (!have("unprocessed_raw")) return {};
    const fs::path scratch = dir_.string() + "-libraw";
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    const fs::path copy = scratch / "check.dng";
    fs::copy_file(dng, copy);
    run("unprocessed_raw " + quoted(copy) + " >/dev/null 2>&1");
    const std::string samples = read_file(copy.string() + ".pgm");
    fs::remove_all(scratch);
    EXPECT_FALSE(samples.empty()) << "LibRaw could not read " << dng;
    return samples;
  }
  // Every tag exiftool reads but the XMP ones and the file system's.
  static std::string tags_but_xmp(const fs::path& dng) {
    std::istringstream all(run("exiftool -a -G1 -s -n " + quoted(dng)));
    std::string out;
    for (std::string line; std::getline(all, line);) {
      if (line.starts_with("[XMP") || line.starts_with("[System]") ||
          line.starts_with("[ExifTool]")) {
        continue;
      }
      out += line + "\n";
    }
    return out;
  }
  bool no_staged_copy_is_left() {
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().native().starts_with(".pelquora-dng-tmp-")) return false;
    }
    return true;
  }
  bool only_the_dng_is_left() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
      (void)e;
      ++n;
    }
    return n == 1;
  }
  fs::path dir_;
};

TEST(PadXmpPacket, PadsToExactlyTheTargetAtEveryRemainder) {
  const std::string packet = packet_of_length(400, 1);
  for (std::size_t extra = 0; extra <= 420; ++extra) {
    auto padded = pad_xmp_packet(packet, packet.size() + extra);
    ASSERT_TRUE(padded) << extra;
    ASSERT_EQ(padded->size(), packet.size() + extra) << extra;
    // Lines of 100 spaces and a line feed, then a single space or spaces and a line feed.
    const bool single_space = extra % 101 == 1;
    const char last = (*padded)[padded->size() - 20];
    if (extra > 0) {
      EXPECT_EQ(last, single_space ? ' ' : '\n') << extra;
    }
    EXPECT_TRUE(padded->ends_with("<?xpacket end=\"w\"?>"));
  }
  auto spec = pad_xmp_packet(packet, packet.size() + 2048);
  ASSERT_TRUE(spec);
  // 20 lines of 100 spaces, then 27 spaces and a line feed.
  EXPECT_NE(spec->find(std::string(27, ' ') + "\n<?xpacket end"), std::string::npos);
  EXPECT_FALSE(pad_xmp_packet(packet, packet.size() - 1));
  EXPECT_FALSE(pad_xmp_packet("<x:xmpmeta/>", 40));
}

TEST_F(DngXmp, AppendsThenRewritesInPlaceAroundEveryLineBoundary) {
  if (!fs::exists(kDng)) GTEST_SKIP() << "no rawsamples";
  const fs::path dng = copy_real_dng();
  const bool libraw = have("unprocessed_raw") && have("raw-identify");
  const std::string samples = raw_samples(dng);
  const std::string original = read_file(dng);
  const std::string first = packet_of_length(600, 1);
  ASSERT_TRUE(embed(dng, first));
  const std::string appended = read_file(dng);
  // The old bytes stay where they were; only the first-IFD offset of the header moved.
  EXPECT_EQ(appended.compare(8, original.size() - 8, original, 8), 0);
  EXPECT_GE(appended.size(), original.size() + first.size() + 2048);
  const auto area = read_classic_ifd0(dng);
  ASSERT_TRUE(area);
  uint32_t offset = 0, count = 0;
  for (const TiffEntry& e : area->entries) {
    if (e.tag == 700) {
      offset = area->value_u32(e);
      count = e.count;
    }
  }
  ASSERT_EQ(count, first.size() + 2048);
  ASSERT_TRUE(read_tiff_embedded_xmp(dng).value_or(std::nullopt));

  int rating = 2;
  for (std::size_t slack : {0, 1, 2, 99, 100, 101, 102, 103, 201, 202, 203, 302, 303, 304, 2047}) {
    const std::string before = read_file(dng);
    const std::string next = packet_of_length(count - slack, rating % 5 + 1);
    ASSERT_TRUE(embed(dng, next)) << slack;
    const std::string after = read_file(dng);
    ASSERT_EQ(after.size(), before.size()) << slack;
    // Nothing before or after the packet's area changed (the IFD entry keeps its count).
    EXPECT_EQ(after.compare(0, offset, before, 0, offset), 0) << slack;
    EXPECT_EQ(
        after.compare(offset + count, std::string::npos, before, offset + count, std::string::npos),
        0)
        << slack;
    auto back = read_tiff_embedded_xmp(dng).value_or(std::nullopt);
    ASSERT_TRUE(back) << slack;
    EXPECT_NE(back->find("xmp:Rating=\"" + std::to_string(rating % 5 + 1) + "\""),
              std::string::npos);
    ++rating;
  }
  EXPECT_TRUE(only_the_dng_is_left());

  if (have("exiftool")) {
    EXPECT_EQ(run("exiftool -s3 -XMP-xmp:Rating -DNGVersion '" + dng.string() + "'"),
              std::to_string((rating - 1) % 5 + 1) + "\n1.2.0.0\n");
  }
  if (libraw) {
    EXPECT_NE(run("raw-identify '" + dng.string() + "'").find("Blackmagic Pocket Cinema Camera 4K"),
              std::string::npos);
    EXPECT_TRUE(raw_samples(dng) == samples) << "raw samples changed";
  }
}

TEST_F(DngXmp, BigEndianFilesAndUnusableEntriesAreAppended) {
  // A minimal big-endian DNG whose XMP entry is ASCII: the new packet is appended and the old
  // entry dropped.
  std::string f("MM\0\x2a\0\0\0\x08", 8);
  auto be16 = [&](uint16_t v) { f += static_cast<char>(v >> 8), f += static_cast<char>(v & 0xFF); };
  auto be32 = [&](uint32_t v) {
    be16(static_cast<uint16_t>(v >> 16));
    be16(static_cast<uint16_t>(v));
  };
  be16(4);
  be16(256), be16(4), be32(1), be32(64);            // ImageWidth
  be16(257), be16(4), be32(1), be32(48);            // ImageLength
  be16(700), be16(2), be32(12), be32(70);           // XMP as ASCII
  be16(50706), be16(1), be32(4), be32(0x01040000);  // DNGVersion
  be32(0);
  f.resize(70, '\0');
  f += "<x:xmpmeta/>";
  f.resize(200, '\0');
  const fs::path dng = dir_ / "small.DNG";
  write_file(dng, f);
  ASSERT_TRUE(embed(dng, packet_of_length(500, 4))) << embed(dng, packet_of_length(500, 4)).error();
  auto ifd = read_classic_ifd0(dng);
  ASSERT_TRUE(ifd);
  EXPECT_FALSE(ifd->little_endian);
  ASSERT_EQ(ifd->entries.size(), 4u);
  EXPECT_EQ(ifd->entries[2].tag, 700);
  EXPECT_EQ(ifd->entries[2].type, 1);
  EXPECT_EQ(ifd->entries[2].count, 500u + 2048);
  auto back = read_tiff_embedded_xmp(dng).value_or(std::nullopt);
  ASSERT_TRUE(back);
  EXPECT_NE(back->find("xmp:Rating=\"4\""), std::string::npos);
}

TEST_F(DngXmp, ATag700ThatHoldsNothingIsNoPacketAndStrayBytesAreUnreadable) {
  // A little-endian TIFF whose one entry is tag 700 of type BYTE, with the value bytes given:
  // in the entry for up to 4 bytes, else at offset 26.
  auto tiff = [](const std::string& value) {
    std::string f("II\x2a\0\x08\0\0\0\x01\0\xbc\x02\x01\0", 14);
    const auto count = static_cast<uint32_t>(value.size());
    for (int i = 0; i < 4; ++i) f += static_cast<char>(count >> (8 * i));
    if (value.size() <= 4) {
      f += value + std::string(4 - value.size(), '\0');
    } else {
      f += std::string("\x1a\0\0\0", 4);
    }
    f += std::string(4, '\0');
    if (value.size() > 4) f += value;
    return f + std::string(32, '\0');
  };
  const std::string envelope = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>";
  const struct {
    const char* name;
    std::string value;
    std::optional<std::string> packet;  // none: no packet
    std::string reason;                 // for a tag that cannot be read
  } cases[] = {
      {"no bytes", "", std::nullopt, ""},
      {"4 NULs in the entry", std::string(4, '\0'), std::nullopt, ""},
      {"white space and NULs", std::string(300, ' ') + "\n\r\t" + std::string(9, '\0'),
       std::nullopt, ""},
      {"3 letters in the entry", "abc", std::nullopt,
       "tag 700's 3 bytes hold no <x:xmpmeta> element"},
      {"text without the envelope", "Lightroom was here", std::nullopt,
       "tag 700's 18 bytes hold no <x:xmpmeta> element"},
      {"the envelope after padding", std::string(7, ' ') + envelope, envelope, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir_ / "small.dng";
    write_file(p, tiff(c.value));
    auto read = read_tiff_embedded_xmp(p);
    if (!c.reason.empty()) {
      EXPECT_EQ(read ? "read" : read.error(), c.reason);
    } else {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, c.packet);
    }
  }
}

TEST_F(DngXmp, RefusesWhatItCannotHandleAndLeavesNoStagedCopy) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string packet;
    std::string message;
  };
  std::string big("II\x2b\0\x08\0\0\0", 8);
  big.resize(64, '\0');
  std::string no_dng_version("II\x2a\0\x08\0\0\0\x01\0\x00\x01\x04\0\x01\0\0\0\x10\0\0\0\0\0\0\0",
                             26);
  no_dng_version.resize(64, '\0');
  std::string dng_ok("II\x2a\0\x08\0\0\0\x01\0\x12\xc6\x01\0\x04\0\0\0\x01\x04\0\0\0\0\0\0", 26);
  dng_ok.resize(64, '\0');
  const std::string good = packet_of_length(500, 1);
  const std::vector<Case> cases = {
      {"photo.tif", dng_ok, good, "only accepts .dng files"},
      {"big.dng", big, good, "is a BigTIFF DNG; switch to .XMP sidecar mode"},
      {"tiny.dng", "II*\0", good, "is too small to be a valid DNG"},
      {"plain.dng", no_dng_version, good, "is missing the DNGVersion tag in IFD0"},
      {"short.dng", dng_ok, "<a/>", "XMP packet size (4 bytes) is out of safe bounds"},
      {"huge.dng", dng_ok, std::string(16'000'000, ' '),
       "XMP packet size (16000000 bytes) is out of safe bounds"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path p = dir_ / c.name;
    write_file(p, c.bytes);
    auto r = embed_xmp_in_dng(basic_metadata_engine(), p, 0, 0, true, c.packet);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.message), std::string::npos) << c.name << ": " << r.error();
    EXPECT_TRUE(only_the_dng_is_left()) << c.name;
    EXPECT_EQ(read_file(p), c.bytes) << c.name;
  }
  const fs::path ro = dir_ / "ro.dng";
  write_file(ro, dng_ok);
  fs::permissions(ro, fs::perms::owner_read);
  auto r = embed_xmp_in_dng(basic_metadata_engine(), ro, 0, 0, true, good);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("is read-only; make it writable"), std::string::npos);
}

TEST_F(DngXmp, AChangedImageSizeIsNeverInstalled) {
  if (!fs::exists(kDng)) GTEST_SKIP() << "no rawsamples";
  const fs::path dng = copy_real_dng();
  const std::string before = read_file(dng);
  auto r = embed_xmp_in_dng(basic_metadata_engine(), dng, 100, 100, true, packet_of_length(500, 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "staged DNG verification failed: dimensions changed");
  EXPECT_TRUE(read_file(dng) == before);
  EXPECT_TRUE(only_the_dng_is_left());
}

// Another program writes the DNG while a save is under way, in place (exiftool's
// -overwrite_original_in_place) or through its own temporary file and a rename (exiftool's
// default), once the save has opened the DNG or once its staged copy is ready, into a DNG without
// a packet (the save appends one) and into one with ours (the save writes in place): the save
// writes nothing and says why, and the DNG is byte for byte as the other program left it.
TEST_F(DngXmp, ADngAnotherProgramWritesDuringASaveStaysAsThatProgramLeftIt) {
  if (!fs::exists(kDng) || !have("exiftool")) GTEST_SKIP() << "no rawsamples or exiftool";
  const std::string samples = raw_samples(kDng);
  const struct {
    const char* name;
    std::string command;
    std::string tag;
    std::string value;
  } programs[] = {
      {"in place", "exiftool -q -overwrite_original_in_place -XMP-xmp:Label=Red", "Label", "Red"},
      {"by rename", "exiftool -q -XMP-xmp:Rating=3", "Rating", "3"},
  };
  for (const bool marked : {false, true}) {
    for (const DngSaveStep step : {DngSaveStep::kOpened, DngSaveStep::kStaged}) {
      for (const auto& program : programs) {
        SCOPED_TRACE(std::string(program.name) + (marked ? ", marked" : ", unmarked") +
                     (step == DngSaveStep::kOpened ? ", once opened" : ", once staged"));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const fs::path dng = copy_real_dng();
        if (marked) {
          ASSERT_TRUE(embed(dng, packet_of_length(700, 1)));
        }
        std::string left;
        set_dng_save_hook([&](DngSaveStep at, const fs::path& p) {
          if (at != step) return;
          run(program.command + " " + quoted(p) + " 2>&1");
          left = read_file(p);
        });
        const auto r = embed(dng, packet_of_length(900, 5));
        set_dng_save_hook(nullptr);
        ASSERT_FALSE(left.empty());
        EXPECT_EQ(r ? "saved" : r.error(),
                  dng.string() +
                      " was changed by another program while its metadata was being saved; "
                      "nothing was written");
        EXPECT_TRUE(read_file(dng) == left);
        EXPECT_EQ(run("exiftool -s3 -XMP-xmp:" + program.tag + " " + quoted(dng)),
                  program.value + "\n");
        EXPECT_TRUE(raw_samples(dng) == samples) << "LibRaw reads other raw samples";
        EXPECT_TRUE(no_staged_copy_is_left());
      }
    }
  }
}

// A packet area that another value or the image data shares (a damaged or crafted DNG: here tag
// 700 points at the LinearizationTable's 20792 bytes, or into the first tile) is never written
// over: the packet is appended and every other tag and the raw samples stay as they were. A DNG
// whose tiles run past its end (cut short) is not written at all, and the reason says so.
TEST_F(DngXmp, NoValueOrImageDataIsWrittenOverAndACutDngIsNotWritten) {
  if (!fs::exists(kDng) || !have("exiftool")) GTEST_SKIP() << "no rawsamples or exiftool";
  const std::string samples = raw_samples(kDng);
  for (const char* target : {"LinearizationTable", "the first tile"}) {
    SCOPED_TRACE(target);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path dng = copy_real_dng();
    ASSERT_TRUE(embed(dng, packet_of_length(700, 1)));
    auto ifd = read_classic_ifd0(dng);
    ASSERT_TRUE(ifd);
    std::string bytes = read_file(dng);
    uint32_t offset = 0;
    uint32_t count = 0;
    for (const TiffEntry& e : ifd->entries) {
      if (std::string(target) == "LinearizationTable" && e.tag == 50712) {
        offset = ifd->value_u32(e);
        count = e.count * 2;
      }
      if (std::string(target) != "LinearizationTable" && e.tag == 324) {
        offset = trevanoke::base::load<uint32_t>(
            reinterpret_cast<const uint8_t*>(bytes.data()) + ifd->value_u32(e),
            trevanoke::base::ByteOrder::kLittle);
        count = 20000;
      }
    }
    ASSERT_GT(count, 0u);
    for (std::size_t i = 0; i < ifd->entries.size(); ++i) {
      if (ifd->entries[i].tag != 700) continue;
      const std::size_t at = ifd->offset + 2 + 12 * i;
      for (int b = 0; b < 4; ++b) {
        bytes[at + 4 + b] = static_cast<char>(count >> (8 * b));
        bytes[at + 8 + b] = static_cast<char>(offset >> (8 * b));
      }
    }
    write_file(dng, bytes);
    const std::string tags = tags_but_xmp(dng);
    ASSERT_TRUE(embed(dng, packet_of_length(900, 5)));
    // Not a byte of the file changed but the header's offset of the first directory.
    const std::string after = read_file(dng);
    EXPECT_EQ(after.compare(8, bytes.size() - 8, bytes, 8), 0);
    EXPECT_EQ(tags_but_xmp(dng), tags);
    EXPECT_EQ(run("exiftool -s3 -XMP-xmp:Rating " + quoted(dng)), "5\n");
    EXPECT_TRUE(raw_samples(dng) == samples) << "LibRaw reads other raw samples";
  }

  const std::string whole = read_file(kDng);
  const fs::path cut = dir_ / "cut.dng";
  write_file(cut, whole.substr(0, whole.size() / 2));
  const auto r = embed(cut, packet_of_length(900, 5));
  ASSERT_FALSE(r);
  EXPECT_NE(
      r.error().find(cut.string() + " does not hold all its data: tile 1 of directory 0 (840481 "
                                    "bytes at offset 859264) runs past the end of the file"),
      std::string::npos)
      << r.error();
  EXPECT_TRUE(read_file(cut) == whole.substr(0, whole.size() / 2));
  EXPECT_TRUE(no_staged_copy_is_left());
}

// A DNG that is a symbolic link, or one of several hard links to its file, is never replaced by
// a copy of its own: the save is refused with a reason that names the link, and the link, the
// file it leads to and the other names stay as they were.
TEST_F(DngXmp, ADngThatIsALinkIsRefusedAndKept) {
  if (!fs::exists(kDng)) GTEST_SKIP() << "no rawsamples";
  const fs::path real = copy_real_dng();
  const std::string before = read_file(real);
  const fs::path symlink = dir_ / "linked.dng";
  fs::create_symlink(real, symlink);
  const fs::path hard = dir_ / "second-name.dng";
  fs::create_hard_link(real, hard);
  const struct {
    fs::path dng;
    std::string reason;
  } cases[] = {
      {symlink, symlink.string() + " is a symbolic link to " + real.string()},
      {hard, hard.string() + " has 1 other hard link"},
      {real, real.string() + " has 1 other hard link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dng.string());
    const auto r = embed(c.dng, packet_of_length(900, 5));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.reason)) << r.error();
    EXPECT_TRUE(fs::is_symlink(symlink));
    EXPECT_EQ(fs::read_symlink(symlink), real);
    EXPECT_EQ(fs::hard_link_count(real), 2u);
    EXPECT_TRUE(fs::equivalent(real, hard));
    EXPECT_TRUE(read_file(real) == before);
    EXPECT_TRUE(no_staged_copy_is_left());
  }
}

}  // namespace
}  // namespace pelquora::app::metadata

// The LCP fixtures below are written by hand from the LCP layout (an XMP document whose
// rdf:li entries carry stCamera properties); no LCP files are packaged in Debian. Their
// distortion and vignetting numbers are of the size real calibrations have (a few percent of
// barrel distortion, a stop of vignetting in the corners).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "trevanoke/lens/lcp_correction.h"
#include "trevanoke/lens/lcp_index.h"
#include "trevanoke/lens/lcp_matching.h"
#include "trevanoke/lens/lcp_reader.h"
#include "trevanoke/lens/lcp_store.h"

namespace trevanoke::lens {
namespace {
namespace fs = std::filesystem;

// The arguments are pasted in unescaped. `attrs` must start with a space because it follows a
// closing quote, `extra` is child markup, and `model` is the attribute text of the inner
// Description; when it is empty, the whole PerspectiveModel element is left out.
std::string entry(const std::string& focal, const std::string& extra = "",
                  const std::string& model = "", const std::string& attrs = "") {
  return "<rdf:li><rdf:Description stCamera:FocalLength=\"" + focal + "\"" + attrs + ">" + extra +
         (model.empty() ? ""
                        : "<stCamera:PerspectiveModel><rdf:Description " + model +
                              "/></stCamera:PerspectiveModel>") +
         "</rdf:Description></rdf:li>";
}

// Declares the namespaces the entries rely on, so an entry is only well-formed for a
// namespace-aware reader inside this wrapper. An empty argument gives a valid document with an
// empty list.
std::string document(const std::string& entries) {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
         "xmlns:stCamera=\"http://ns.adobe.com/photoshop/1.0/camera-profile\"><stCamera:"
         "CameraProfiles><rdf:Seq>" +
         entries + "</rdf:Seq></stCamera:CameraProfiles></rdf:Description></rdf:RDF></x:xmpmeta>";
}

// A 24-70 mm zoom, two raw-made entries at 24 and 70 mm.
std::string zoom_profile(const std::string& make = "Canon",
                         const std::string& lens = "EF24-70mm f/2.8L USM") {
  // Both entries share these attributes, which is what makes them one identity. Only Make and Lens
  // follow the parameters; the pretty name stays fixed.
  const std::string attrs = " stCamera:Make=\"" + make + "\" stCamera:Lens=\"" + lens +
                            "\" stCamera:LensPrettyName=\"Canon EF 24-70mm f/2.8L USM\""
                            " stCamera:CameraRawProfile=\"True\" stCamera:LensID=\"230\""
                            " stCamera:SensorFormatFactor=\"1\"";
  // The first radial parameters have opposite signs, so the two ends bend the image in opposite
  // directions and a blend between them can be told from either end.
  return document(entry("24", "",
                        "stCamera:FocalLengthX=\"0.72\" stCamera:RadialDistortParam1=\"-0.08\" "
                        "stCamera:RadialDistortParam2=\"0.01\" stCamera:ImageXCenter=\"0.5\" "
                        "stCamera:ImageYCenter=\"0.5\"",
                        attrs) +
                  entry("70", "",
                        "stCamera:FocalLengthX=\"2.1\" stCamera:RadialDistortParam1=\"0.02\" "
                        "stCamera:ImageXCenter=\"0.5\" stCamera:ImageYCenter=\"0.5\"",
                        attrs));
}

TEST(LcpReader, ReadsEntriesAndTheirFields) {
  auto entries = parse_lcp(zoom_profile());
  // The assertion stops the test before a failed result is dereferenced.
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_EQ(entries->size(), 2u);
  const LcpEntry& e = (*entries)[0];
  EXPECT_EQ(e.make, "Canon");
  EXPECT_EQ(e.lens, (std::vector<std::string>{"EF24-70mm f/2.8L USM"}));
  EXPECT_EQ(e.name, "Canon EF 24-70mm f/2.8L USM");
  EXPECT_EQ(e.lens_id, 230u);
  EXPECT_TRUE(e.raw);
  ASSERT_TRUE(e.distortion);
  // The third parameter is absent from the fixture and reads as 0.
  EXPECT_EQ(e.distortion->params, (std::array<float, 3>{-0.08f, 0.01f, 0.0f}));
  EXPECT_EQ(e.distortion->focal_length_x, 0.72f);
  EXPECT_EQ(e.image_center, (std::array<float, 2>{0.5f, 0.5f}));
  // The two entries differ only in focal length and models' numbers: one identity.
  EXPECT_EQ(lcp_identities(*entries).size(), 1u);
}

TEST(LcpReader, FieldRules) {
  // Parses a document holding a single 35 mm entry, so a rule that drops the entry shows up as an
  // error for the whole document.
  auto one = [](const std::string& attrs, const std::string& model = "") {
    return parse_lcp(document(entry("35", "", model, attrs)));
  };
  // A pair of numbers is packed as high and low byte: "8 214" is 8 * 256 + 214 = 2262. A pair
  // starting with 300, three numbers or a minus sign give no value, while a plus sign is accepted.
  const struct {
    const char* lens_id;
    std::optional<std::uint32_t> value;
  } ids[] = {{"61", 61}, {"8 214", 2262},     {"300 1", std::nullopt}, {"1 2 3", std::nullopt},
             {"+7", 7},  {"-7", std::nullopt}};
  for (const auto& c : ids) {
    EXPECT_EQ((*one(std::string(" stCamera:LensID=\"") + c.lens_id + "\""))[0].lens_id, c.value)
        << c.lens_id;
  }
  // The four values are fractions, so 28/10 reads as 2.8.
  EXPECT_EQ((*one(" stCamera:LensInfo=\"24/1 70/1 28/10 28/10\""))[0].lens_info,
            (std::array<float, 4>{24, 70, 2.8f, 2.8f}));
  // One zero denominator discards all four values, yet the entry itself survives.
  EXPECT_FALSE((*one(" stCamera:LensInfo=\"24/1 70/0 28/10 28/10\""))[0].lens_info);
  EXPECT_FALSE((*one(" stCamera:LensInfo=\"24 70 2.8\""))[0].lens_info);
  // The flag ignores case but knows only the word true; "yes" counts as false.
  EXPECT_TRUE((*one(" stCamera:CameraRawProfile=\"TRUE\""))[0].raw);
  EXPECT_FALSE((*one(" stCamera:CameraRawProfile=\"yes\""))[0].raw);
  // Text that is no number falls back to a factor of 1, whereas a negative number drops the entry,
  // here the only one.
  EXPECT_EQ((*one(" stCamera:SensorFormatFactor=\"x\""))[0].sensor_factor, 1.0f);
  EXPECT_EQ(one(" stCamera:SensorFormatFactor=\"-1\"").error().message,
            "No usable lens profile entries");
  // An attribute value is not trimmed, so the leading space makes the focal length count as
  // missing. A focal length of 0 does parse, but its entry is dropped, hence the different
  // message.
  EXPECT_EQ(parse_lcp(document(entry(" 35"))).error().message, "Lens profile without FocalLength");
  EXPECT_EQ(parse_lcp(document(entry("0"))).error().message, "No usable lens profile entries");
  // One coordinate out of range removes the pair, even though the other is fine.
  EXPECT_FALSE(
      (*one("", "stCamera:ImageXCenter=\"0.249\" stCamera:ImageYCenter=\"0.5\""))[0].image_center);
  // A second radial parameter without the first makes no distortion model.
  EXPECT_FALSE((*one("", "stCamera:RadialDistortParam2=\"0.1\""))[0].distortion);
  // A pretty name that is present but empty still wins over the profile name.
  EXPECT_EQ((*one(" stCamera:LensPrettyName=\"\" stCamera:ProfileName=\"P\""))[0].name, "");
  // Element content is trimmed; an rdf:li holding a Description with its own FocalLength
  // gives two entries.
  auto nested = parse_lcp(
      document("<rdf:li stCamera:FocalLength=\"50\"><rdf:Description><stCamera:FocalLength> 35 "
               "</stCamera:FocalLength></rdf:Description></rdf:li>"));
  ASSERT_TRUE(nested);
  // The outer element's 50 mm entry comes first and the nested 35 mm one second.
  ASSERT_EQ(nested->size(), 2u);
  EXPECT_EQ((*nested)[1].focal_length, 35.0f);
}

TEST(LcpReader, RefusesBadDocuments) {
  // Blanks alone are not valid XML either, so getting this message shows that the size is tested
  // before parsing.
  EXPECT_EQ(parse_lcp(std::string(kMaxLcpBytes + 1, ' ')).error().message,
            "Lens profile too large");
  // Only the prefix is compared, leaving the parser free to word the rest.
  EXPECT_TRUE(
      parse_lcp("<!DOCTYPE x><x/>").error().message.starts_with("Invalid lens profile XML: "));
  EXPECT_EQ(parse_lcp(document("")).error().message, "No usable lens profile entries");
}

// Gives each test an empty profile folder of its own on disk and removes it afterwards. The
// process id and test name in the path keep tests that run at the same time apart.
class LcpFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("lcp-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(root_);
    fs::create_directories(root_ / "data" / "lens-profiles");
  }
  void TearDown() override { fs::remove_all(root_); }
  // A store is given the parent `data` folder and looks in this subfolder, while the index builder
  // takes this folder directly.
  fs::path folder() const { return root_ / "data" / "lens-profiles"; }
  void write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so a stamp taken afterwards sees
    // the full size. Binary mode keeps that size equal to the text's length.
    std::ofstream(folder() / name, std::ios::binary) << text;
  }
  // Describes the file as it is now; take it again after each write whose change the index should
  // see.
  LcpFileStamp stamp(const std::string& name) {
    const fs::path p = folder() / name;
    return {p, fs::file_size(p), fs::last_write_time(p)};
  }
  fs::path root_;
};

TEST_F(LcpFolder, IndexReusesUnchangedFilesAndNoticesChangedContent) {
  write("a.lcp", zoom_profile());
  write("bad.lcp", "not xml");
  // The cache folder does not exist yet, so building the index has to create it.
  const LensProfileIndexLocation location{root_ / "cache" / "lens-profiles-index.json", "b 1"};
  const std::vector<fs::path> folders{folder()};
  // Results come back in the order of the stamps, with an empty one for a file that does not
  // parse.
  auto ids = build_lens_profile_index(folders, {stamp("a.lcp"), stamp("bad.lcp")}, location);
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(ids[0]);
  EXPECT_FALSE(ids[1]);
  ASSERT_TRUE(fs::exists(location.path));
  // Reads the whole index file, or yields an empty string if it cannot be opened, which the
  // assertion below then reports.
  auto index = parse_lcp_index(std::ifstream(location.path) ? [&] {
    std::ifstream in(location.path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }() : std::string());
  ASSERT_TRUE(index);
  EXPECT_EQ(index->files.size(), 2u);
  // The unreadable file is recorded too, without identities.
  EXPECT_FALSE(index->files[1].identities);
  // Nothing changed: the index is not rewritten.
  const auto written = fs::last_write_time(location.path);
  // The pause gives a rewrite a later time stamp; without it a rewrite within the clock's
  // resolution could go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(build_lens_profile_index(folders, {stamp("a.lcp"), stamp("bad.lcp")}, location), ids);
  EXPECT_EQ(fs::last_write_time(location.path), written);
  // Same size and time, other content: the digest makes it read again.
  const LcpFileStamp before = stamp("a.lcp");
  std::string other = zoom_profile("Nikon", "EF24-70mm f/2.8L USM");
  // The two makes have five letters each, so the size stays the same. The search finds the first
  // entry's pretty name, as Make no longer holds the old word.
  other.replace(other.find("Canon EF"), 5, "Nikon");
  ASSERT_EQ(other.size(), zoom_profile().size() + 0);
  write("a.lcp", other);
  // Writing changed the time, so the old one is put back and only the content differs.
  fs::last_write_time(folder() / "a.lcp", *before.modified);
  auto again = build_lens_profile_index(folders, {stamp("a.lcp")}, location);
  ASSERT_TRUE(again[0]);
  EXPECT_EQ((*again[0])[0].make, "Nikon");
  // A damaged index or another build id is ignored.
  std::ofstream(location.path) << "{\"format\":1,\"build\":\"b 1\",\"files\":[]} x";
  EXPECT_EQ(build_lens_profile_index(folders, {stamp("a.lcp")}, location), again);
  // Without an index location the file is simply read, with the same result.
  EXPECT_EQ(build_lens_profile_index(folders, {stamp("a.lcp")}, std::nullopt), again);
}

TEST(LcpIndexText, RoundTripsAndRefusesDamage) {
  LcpIndex index;
  index.build = "pelquora-editor 0.3.0";
  LcpIdentity id;
  id.lens = {"L"};
  id.lens_info = std::array<float, 4>{24, 70, 2.8f, 4};
  index.files.push_back({"/p/a.lcp", 10, 5, 7, "ab", std::vector<LcpIdentity>{id}});
  const std::string text = write_lcp_index(index);
  // The factor was left at its default and must be written with a decimal point; the first damaged
  // text below also relies on finding "1.0".
  EXPECT_NE(text.find("\"sensor_factor\":1.0"), std::string::npos);
  auto back = parse_lcp_index(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->files, index.files);
  // The damages are a null where a number belongs, a trailing character, and a key renamed so that
  // "format" appears twice and "build" is missing.
  for (std::string bad : {std::string(text).replace(text.find("1.0"), 3, "null"), text + "x",
                          std::string(text).replace(text.find("\"build\""), 7, "\"format\"")}) {
    EXPECT_FALSE(parse_lcp_index(bad)) << bad;
  }
}

TEST_F(LcpFolder, StoreListsUsableFilesOnceWithTheirTexts) {
  // The upper-case extension is accepted, while notes.lcp.txt below is ignored because its last
  // extension is another one.
  write("Zoom.LCP", zoom_profile());
  write("My Lens.lcp", document(entry("50", "", "stCamera:RadialDistortParam1=\"0.01\"")));
  write("notes.lcp.txt", zoom_profile());
  fs::create_directories(root_ / "data2" / "lens-profiles");
  // Same content and, apart from case, the same name as the file in the first folder, so it is
  // listed once and the first folder's file is kept.
  std::ofstream(root_ / "data2" / "lens-profiles" / "zoom.lcp") << zoom_profile();
  auto store = LensProfileStore::for_folders({root_ / "data", root_ / "data2"});
  LensProfileList list = store->scan();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]->file_name(), "My Lens.lcp");
  // Without a pretty name the label is the file name less its extension. The order is not that of
  // the labels, which would put the zoom first.
  EXPECT_EQ((*list)[0]->label(), "My Lens");
  EXPECT_EQ((*list)[1]->file_name(), "Zoom.LCP");
  EXPECT_EQ((*list)[1]->brand(), "Canon");
  EXPECT_EQ((*list)[1]->label(), "Canon EF 24-70mm f/2.8L USM");
  EXPECT_EQ(store->scan()->size(), 2u);
  EXPECT_EQ(LensProfileStore::empty()->scan()->size(), 0u);
  // An export keeps the name as it is on disk, including its case.
  EXPECT_EQ(lens_profile_export_copy(*(*list)[1]).filename, "Zoom.LCP");
}

model::PhotoDetails canon_photo() {
  model::PhotoDetails p;
  p.make = "Canon";
  // Written with a space after EF, unlike the profile's lens name, so a match depends on the names
  // being normalized.
  p.lens_name = "EF 24-70mm f/2.8L USM";
  p.full_size = {6000, 4000};
  // 47 mm is the middle of 24 and 70, and the equal 35 mm value means a crop of 1, the profile's
  // own sensor factor.
  p.focal_length = 47;
  p.focal_length_35mm = 47;
  p.f_number = 4;
  return p;
}

TEST(LcpMatching, NamesMakesAndLensNumbers) {
  // Case and repeated spaces do not matter, and the space after the mount prefix goes, but the one
  // before the aperture stays.
  EXPECT_EQ(normalize_lcp_lens_name("EF 24-70mm f/2.8L USM"), "ef24-70mm f/2.8l usm");
  EXPECT_EQ(normalize_lcp_lens_name("ef  24-70MM F/2.8L usm"), "ef24-70mm f/2.8l usm");
  EXPECT_EQ(lcp_make_key("RICOH IMAGING COMPANY, LTD."), "pentax");
  LcpIdentity id;
  id.make = "LEICA";
  model::PhotoDetails p;
  p.make = "Panasonic";
  // The rank is 0 when the profile states no make, 1 for these two related makes and 2 for
  // unrelated ones.
  EXPECT_EQ(lcp_make_rank(id, p).rank, 1);
  id.make = "Nikon";
  p.make = "Canon";
  EXPECT_EQ(lcp_make_rank(id, p).rank, 2);
  id.make.clear();
  EXPECT_EQ(lcp_make_rank(id, p).rank, 0);
  // 75 / 50 is a crop of 1.5. A profile made at 1.7 comes from a smaller sensor and cannot cover
  // this frame; one made at 1.0 can.
  p.focal_length = 50;
  p.focal_length_35mm = 75;
  id.sensor_factor = 1.7f;
  EXPECT_FALSE(lcp_make_rank(id, p).usable);
  id.sensor_factor = 1.0f;
  EXPECT_TRUE(lcp_make_rank(id, p).usable);
  // A lens number alone, with the makes' keys and the lens info compared.
  LcpIdentity pentax;
  pentax.make = "PENTAX";
  pentax.lens_id = 61;
  pentax.distortion = true;
  model::PhotoDetails ricoh;
  ricoh.make = "RICOH IMAGING COMPANY, LTD.";
  ricoh.lens_id = 61;
  // Neither side has lens info yet, so the equal number and the makes' common key are enough.
  EXPECT_TRUE(lcp_lens_id_matches(pentax, ricoh));
  ricoh.lens_info = std::array<float, 4>{24, 70, 2.8f, 2.8f};
  pentax.lens_info = std::array<float, 4>{24, 105, 2.8f, 2.8f};
  // Once both sides state their range, 70 against 105 mm at the long end overrules the equal
  // number.
  EXPECT_FALSE(lcp_lens_id_matches(pentax, ricoh));
  EXPECT_EQ(format_lens_range({24, 70, 2.8f, 4}), "24.0-70.0 mm f/2.8-4.0");
  EXPECT_EQ(format_lens_range({35, 35, 1.4f, 1.4f}), "35.0 mm f/1.4");
}

TEST_F(LcpFolder, MatchesCandidatesAndBuildsTheirCorrection) {
  write("zoom.lcp", zoom_profile());
  // JPEG-made entries for the same lens: left out when a raw-made file exists.
  std::string jpeg = zoom_profile();
  // Both entries carry the mark, so the loop erases until none is left; a single leftover would
  // still be a raw-made entry.
  const std::string raw_mark = " stCamera:CameraRawProfile=\"True\"";
  while (jpeg.find(raw_mark) != std::string::npos) jpeg.erase(jpeg.find(raw_mark), raw_mark.size());
  write("zoom-jpeg.lcp", jpeg);
  auto store = LensProfileStore::for_folders({root_ / "data"});
  const model::PhotoDetails photo = canon_photo();
  LensProfileMatches m = match_lens_profiles(store->scan(), photo);
  // The store holds two files, but only the raw-made one becomes a candidate.
  ASSERT_EQ(m.candidates.size(), 1u);
  EXPECT_TRUE(m.candidates[0].matches);
  const model::LensCorrection* c = m.candidates[0].usable_correction();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name, "Adobe profile: Canon EF 24-70mm f/2.8L USM");
  ASSERT_TRUE(c->distortion);
  EXPECT_EQ(c->distortion->radii.size(), 49u);
  EXPECT_FLOAT_EQ(c->centre_x, 0.5f);
  // At 47 mm the coefficients are blended halfway between 24 and 70 mm: the value at the
  // corner lies between the two ends' values.
  auto corner = [&](float focal) {
    model::PhotoDetails p = photo;
    // Both focal lengths change together, which keeps the crop at 1 and leaves the focal length as
    // the sole difference.
    p.focal_length = p.focal_length_35mm = focal;
    auto list = store->scan();
    EXPECT_EQ(list->size(), 2u);
    // The two files hold the same coefficients, so it does not matter which of them is last.
    return build_lcp_correction(*list->back(), true, p)->distortion->values[32];
  };
  const float at24 = corner(24), at70 = corner(70), at47 = corner(47);
  EXPECT_LT(std::min(at24, at70), at47);
  EXPECT_GT(std::max(at24, at70), at47);
  // Exact equality shows that 10 mm takes the 24 mm values instead of extrapolating from them.
  EXPECT_EQ(corner(10), at24);  // below the range: the nearest end, unchanged
  // Another lens matches nothing.
  model::PhotoDetails other = photo;
  other.lens_name = "EF 50mm f/1.8";
  // A profile that does not match is still listed, with its flag off, so the first element exists.
  EXPECT_FALSE(match_lens_profiles(store->scan(), other).candidates[0].matches);
}

// The model text closes its Description early to nest a VignetteModel in it, then opens a second,
// empty one for the helper's closing characters to end. That keeps the document well-formed
// without a helper for vignetting.
TEST_F(LcpFolder, OneBadTableDropsOnlyThatTable) {
  // Distortion that leaves 0.2..5 inside the image, and usable vignetting.
  write("v.lcp", document(entry("50", "",
                                "stCamera:FocalLengthX=\"0.5\" stCamera:RadialDistortParam1=\"9\"><"
                                "stCamera:VignetteModel stCamera:FocalLengthX=\"1.4\" "
                                "stCamera:VignetteModelParam1=\"-0.3\"/></rdf:Description"
                                "><rdf:Description a=\"\"",
                                " stCamera:Lens=\"L\"")));
  auto list = LensProfileStore::for_folders({root_ / "data"})->scan();
  ASSERT_EQ(list->size(), 1u);
  model::PhotoDetails photo = canon_photo();
  photo.lens_name = "L";
  auto c = build_lcp_correction(*(*list)[0], true, photo);
  ASSERT_TRUE(c);
  // A failed distortion table leaves the correction itself and its vignetting in place.
  EXPECT_FALSE(c->distortion);
  EXPECT_TRUE(c->vignetting);
}

// A profile of `count` raw-made entries for the 24-70 mm zoom, each under a profile name of its
// own (every entry is an identity) or all under one name.
std::string many_entry_profile(std::size_t count, bool own_names) {
  std::string entries;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = own_names ? "Canon EF 24-70mm v" + std::to_string(i) : "Canon EF";
    // Focal lengths run from 24 to 70 and the aperture steps up after every 47 entries: entry 47
    // is 24 mm at 2. The pairs repeat after 47 * 8 = 376 entries, so beyond that only the names
    // tell entries apart.
    entries +=
        entry(std::to_string(24 + i % 47), "",
              "stCamera:RadialDistortParam1=\"-0.08\" stCamera:ImageXCenter=\"0.5\" "
              "stCamera:ImageYCenter=\"0.5\"",
              " stCamera:Make=\"Canon\" stCamera:Lens=\"EF24-70mm f/2.8L USM\" "
              "stCamera:CameraRawProfile=\"True\" stCamera:ProfileName=\"" +
                  name + "\" stCamera:ApertureValue=\"" + std::to_string(1 + i / 47 % 8) + "\"");
  }
  return document(entries);
}

// Real profiles hold tens to a few hundred entries in tens to hundreds of KiB. One with more
// entries than the reader's bound, or a file larger than its bound, is refused (the large file
// unread), so no photo's preview pays for matching thousands of entries; one at the entry bound,
// every entry an identity of its own, keeps each identity once in entry order and still
// corrects the photo.
TEST_F(LcpFolder, ProfilesBeyondWhatRealLensesNeedAreRefused) {
  const auto over = parse_lcp(many_entry_profile(kMaxLcpEntries + 1, true));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Lens profile with more than 4096 entries");
  write("over.lcp", many_entry_profile(kMaxLcpEntries + 1, true));
  std::string padded = zoom_profile();
  // XML allows blanks after the root element, so the size is the only thing wrong with this file.
  padded.resize(kMaxLcpBytes + 1, ' ');
  write("padded.lcp", padded);
  // Cut by one byte to exactly the bound, the same text parses, so the limit is inclusive and the
  // padding harmless.
  EXPECT_TRUE(parse_lcp(std::string_view(padded).substr(0, kMaxLcpBytes)));
  // Refused files are left out of the list altogether, not shown as unusable.
  EXPECT_TRUE(LensProfileStore::for_folders({root_ / "data"})->scan()->empty());

  // Both must go before the last scan below, which expects a single candidate.
  fs::remove(folder() / "over.lcp");
  fs::remove(folder() / "padded.lcp");
  const std::string at_bound = many_entry_profile(kMaxLcpEntries, true);
  const auto entries = parse_lcp(at_bound);
  ASSERT_TRUE(entries) << entries.error().message;
  const std::vector<LcpIdentity> ids = lcp_identities(*entries);
  ASSERT_EQ(ids.size(), kMaxLcpEntries);
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, kMaxLcpEntries - 1}) {
    EXPECT_EQ(ids[i].profile_name, "Canon EF 24-70mm v" + std::to_string(i));
  }
  // Entries that share their identity give it once, at its first entry.
  std::vector<LcpEntry> twice = *entries;
  // The copies go in after the first element, so the first entry's repeat is adjacent while the
  // others lie a full list apart. Comparing neighbours alone would not find them.
  twice.insert(twice.begin() + 1, entries->begin(), entries->end());
  EXPECT_EQ(lcp_identities(twice), ids);
  // The 100 entries differ in focal length and aperture, neither of which is part of the identity.
  EXPECT_EQ(lcp_identities(*parse_lcp(many_entry_profile(100, false))).size(), 1u);

  write("zoom.lcp", at_bound);
  LensProfileMatches m =
      match_lens_profiles(LensProfileStore::for_folders({root_ / "data"})->scan(), canon_photo());
  ASSERT_EQ(m.candidates.size(), 1u);
  EXPECT_TRUE(m.candidates[0].matches);
  // The pointer is asserted first because the next line dereferences it.
  ASSERT_NE(m.candidates[0].usable_correction(), nullptr);
  EXPECT_TRUE(m.candidates[0].usable_correction()->distortion);
}

TEST(GeometryLensCorrection, ExtendsThePhotosOwnDistortion) {
  model::PhotoDetails p;
  p.full_size = {6000, 4000};
  model::LensCorrection own;
  own.distortion = model::RadialTable{{0.0f, 0.5f, 1.0f}, {1.0f, 1.01f, 1.03f}};
  p.builtin_correction = own;
  auto g = geometry_lens_correction(p, own);
  ASSERT_TRUE(g);
  // The table ended at radius 1 and gains a point at 1.5.
  EXPECT_FLOAT_EQ(g->distortion->radii.back(), 1.5f);
  model::LensCorrection other = own;
  // A different name alone makes this another correction than the photo's own, and no geometry
  // correction results.
  other.name = "x";
  EXPECT_FALSE(geometry_lens_correction(p, other));
  // With a built-in profile set as well, even the photo's own correction gives none.
  p.builtin_profile = own;
  EXPECT_FALSE(geometry_lens_correction(p, own));
}

}  // namespace
}  // namespace trevanoke::lens

// XMP text primitives, the descriptive reader and updater and the Camera Raw settings reader,
// checked against packets exiftool writes and reads and against real sidecars.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "trevanoke/interop/xml_reader.h"
#include "trevanoke/interop/xmp_descriptive.h"
#include "trevanoke/interop/xmp_document.h"
#include "trevanoke/interop/xmp_merge.h"
#include "trevanoke/interop/xmp_sidecar.h"
#include "trevanoke/interop/xmp_text.h"

namespace trevanoke::interop {
namespace {

namespace fs = std::filesystem;

// Opens in binary so that carriage returns, byte order marks and padding reach the parsers as they
// are on disk. A file that can't be opened gives an empty string and no error, so callers that
// need the file check that it exists first or take the path from a directory listing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The path is relative, so it depends on the working directory the test binary is started in.
// Where the folder isn't found, the tests built on the samples skip themselves or leave out that
// part.
fs::path samples() {
  return "../shared/xmpsamples";
}

// The attributes are glued straight after the last namespace declaration, so a non-empty string
// has to start with a space or a line feed. Both arguments go in as raw XML, and the caller does
// the escaping. Only the prefixes xmp, digiKam and crs are declared here, besides what
// wrap_xmp_packet supplies, so other prefixes have to be declared in the arguments.
std::string packet(const std::string& attributes, const std::string& children = "") {
  return wrap_xmp_packet(
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
      "    xmlns:digiKam=\"http://www.digikam.org/ns/1.0/\"\n"
      "    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"" +
      attributes + ">\n" + children + "  </rdf:Description>\n");
}

TEST(XmpText, EscapesAsEachWriterNeeds) {
  // Control characters such as 0x01 and 0x1F have no legal form in XML 1.0, so they are dropped,
  // not escaped. Tab, line feed and carriage return are legal and stay raw in content, and the
  // apostrophe is left alone while the double quote is escaped.
  EXPECT_EQ(escape_xml_content("a<b & c\"'\x01\x1f\t\n\r"), "a&lt;b &amp; c&quot;'\t\n\r");
  // The input is plain text, never ready-made markup: an ampersand that already starts an entity
  // is escaped again, so "&amp;" becomes "&amp;amp;" and reads back as the five characters it was.
  // Tab and line feed become character references here, unlike in the content form above.
  EXPECT_EQ(escape_xml_text("\t\n&amp;"), "&#x9;&#xA;&amp;amp;");
  // An XML parser turns a raw carriage return into other white space, so an attribute value keeps
  // one only as a character reference. The bell character 0x07 is dropped as illegal.
  EXPECT_EQ(escape_xml_attribute("a\x07\rb"), "a&#xD;b");
  const std::string empty = wrap_xmp_packet("");
  // With an empty body the closing rdf:RDF tag still stands on a line of its own, and the packet
  // ends without a line feed. Both details count for callers that compare packets byte for byte.
  EXPECT_NE(empty.find("ns#\">\n </rdf:RDF>"), std::string::npos);
  EXPECT_FALSE(empty.ends_with("\n"));
}

TEST(XmpText, DatesCarryTheUtcZone) {
  EXPECT_EQ(xmp_date_from_seconds(0), "1970-01-01T00:00:00Z");
  // Seconds before the epoch have to round down to the earlier day: -1 is the last second of 1969,
  // where a division that truncates toward zero would land on 1970-01-01.
  EXPECT_EQ(xmp_date_from_seconds(-1), "1969-12-31T23:59:59Z");
  // The year 2000 is divisible by 400 and so has a 29 February, which a plain rule of skipping
  // century years would miss.
  EXPECT_EQ(xmp_date_from_seconds(951782400), "2000-02-29T00:00:00Z");
  // One second before the year 0000 begins, so the year turns negative. It is written with a sign
  // and four digits, "-0001".
  EXPECT_EQ(xmp_date_from_seconds(-62167219201), "-0001-12-31T23:59:59Z");
  // The value depends on the clock, so the suffix is all that can be fixed here.
  EXPECT_TRUE(xmp_date_now().ends_with("Z"));
}

// The ranges are offsets into the source text with an exclusive end, which is what lets a writer
// copy pieces of a packet unchanged. An attribute's range runs from its name through the closing
// quote, while value_begin points at the first character inside the quotes.
TEST(XmlReader, GivesByteRangesOfElementsAndAttributes) {
  const std::string text = "<a x:k='v1' xmlns:x='u' y=\"2\"><b/> <c>t</c></a>";
  auto doc = parse_xml(text);
  ASSERT_TRUE(doc);
  const XmlElement& a = doc->root;
  // The start tag carries three name and value pairs, but the xmlns one is kept apart in ns_decls,
  // so two attributes remain. Code that walks the attributes alone doesn't see the declarations.
  ASSERT_EQ(a.attributes.size(), 2u);
  EXPECT_EQ(text.substr(a.attributes[0].begin, a.attributes[0].end - a.attributes[0].begin),
            "x:k='v1'");
  EXPECT_EQ(text.substr(a.attributes[1].value_begin, 1), "2");
  EXPECT_EQ(text.substr(a.elements[0].begin, a.elements[0].end - a.elements[0].begin), "<b/>");
  // The blank between the two children is text and not an element, so <c> has index 1.
  EXPECT_EQ(text.substr(a.elements[1].begin, a.elements[1].end - a.elements[1].begin), "<c>t</c>");
  EXPECT_EQ(a.end, text.size());
  ASSERT_EQ(a.ns_decls.size(), 1u);
  EXPECT_EQ(a.ns_decls[0].prefix, "x");
}

TEST(XmpDescriptive, ReadsRatingLabelAndPickWithTheirPrecedence) {
  // An empty optional means that the packet says nothing about the field, which differs from a
  // rating of 0, a label of "" or a pick of 0. The update logic relies on that difference, so the
  // comparisons are made on the optionals themselves.
  struct Case {
    std::string attributes;
    std::optional<int32_t> rating;
    std::optional<std::string> label;
    std::optional<int32_t> pick;
  };
  // A rating of 4.6 reads as 5, 9 is capped at 5, an empty one is 0 and "abc" counts as no rating
  // at all. A rating of -1 is a reject: rating 0 and pick -1, even beside PickLabel 7. xmp:Label
  // beats digiKam:ColorLabel, so "Red" wins over colour 5, which alone gives "Blue". PickLabel 3
  // is pick 1 and 2 is pick 0.
  const Case cases[] = {
      {" xmp:Rating=\"4.6\"", 5, {}, {}},
      {" xmp:Rating=\"-1\"", 0, {}, -1},
      {" xmp:Rating=\"\"", 0, {}, {}},
      {" xmp:Rating=\"abc\"", {}, {}, {}},
      {" xmp:Rating=\"9\" xmp:Label=\"Red\" digiKam:ColorLabel=\"5\"", 5, "Red", {}},
      {" digiKam:ColorLabel=\"5\" digiKam:PickLabel=\"3\"", {}, "Blue", 1},
      {" digiKam:ColorLabel=\"0\" digiKam:PickLabel=\"2\"", {}, "", 0},
      {" xmp:Rating=\"-1\" digiKam:PickLabel=\"7\"", 0, {}, -1},
  };
  for (const Case& c : cases) {
    auto m = read_descriptive_metadata(packet(c.attributes));
    ASSERT_TRUE(m) << c.attributes;
    EXPECT_EQ(m->rating, c.rating) << c.attributes;
    EXPECT_EQ(m->label, c.label) << c.attributes;
    EXPECT_EQ(m->pick, c.pick) << c.attributes;
  }
  // A simple property may also stand as a child element, and its text is trimmed before it is
  // parsed, so " 3 " is 3.
  auto element_form = read_descriptive_metadata(packet("", "   <xmp:Rating> 3 </xmp:Rating>\n"));
  ASSERT_TRUE(element_form);
  EXPECT_EQ(element_form->rating, 3);
  // The first input is well-formed XML with nothing of XMP in it, the second isn't XML at all.
  // Both have to come back as errors, not as an empty record.
  EXPECT_FALSE(read_descriptive_metadata("<a/>"));
  EXPECT_FALSE(read_descriptive_metadata("404: Not Found"));
}

// The descriptive reader takes every rdf:Description whose parent is an rdf:RDF, in every
// rdf:RDF block of the packet (the Camera Raw reader keeps to the block of its Description);
// the first holding a property wins, and an update replaces the property in every block.
TEST(XmpDescriptive, ReadsTheDescriptionsOfEveryRdfBlock) {
  const std::string rdf = " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
  // The first block has a label and no rating, the second has both, and a further Description is
  // nested one level too deep to count. Each property is looked up on its own, so the label comes
  // from the first block and the rating 4 from the second, while the nested rating 1 and label are
  // passed over.
  const std::string two_blocks =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n" + rdf +
      "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
      "   xmp:Label=\"Red\"/>\n </rdf:RDF>\n" +
      rdf +
      "  <rdf:Description rdf:about=\"other\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
      "   xmp:Label=\"Blue\" xmp:Rating=\"4\"/>\n"
      "  <rdf:Description><rdf:Description xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
      "   xmp:Rating=\"1\" xmp:Label=\"Nested\"/></rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>";
  auto m = read_descriptive_metadata(two_blocks);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->label, "Red");
  EXPECT_EQ(m->rating, 4);
  DescriptiveUpdate u;
  u.rating = 2;
  u.label = "Green";
  // The result has two layers. The outer one fails when the packet can't be updated. The inner
  // optional is empty when the packet already holds the values, and then there is nothing to
  // write. Both have to be checked before the text is read through the double dereference.
  auto out = update_descriptive_xmp(two_blocks, u, kUpdateRating | kUpdateLabel);
  ASSERT_TRUE(out && out->has_value()) << (out ? "" : out.error().message);
  // A copy left behind in the second block would give the packet two answers for one property, so
  // it has to go even though the new value is written in the first block.
  EXPECT_EQ((*out)->find("Blue"), std::string::npos);
  EXPECT_EQ((*out)->find("xmp:Rating=\"4\""), std::string::npos);
  EXPECT_NE((*out)->find("xmp:Label=\"Nested\""), std::string::npos);  // not a top-level one
  auto back = read_descriptive_metadata(**out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rating, 2);
  EXPECT_EQ(back->label, "Green");
}

TEST(XmpDescriptive, UpdatesThroughTheMergeAndKeepsWhatItDoesNotOwn) {
  // The rating is an attribute and the label a child element, so the update has to find and
  // replace both forms. crs:Look holds an rdf:Description of its own and an escaped ampersand,
  // which would show any copying that unescapes, reformats or takes nested descriptions for
  // top-level ones.
  const std::string old = packet(" crs:Exposure2012=\"+0.50\" xmp:Rating=\"2\"",
                                 "   <crs:Look>\n    <rdf:Description crs:Name=\"A&amp;B\"/>\n"
                                 "   </crs:Look>\n   <xmp:Label>Green</xmp:Label>\n");
  DescriptiveUpdate u;
  u.rating = 4;
  u.pick = 1;
  u.label = "Red";
  u.creator_tool = "Pelquora AI Editor 0.3.0";
  u.metadata_date = "2024-05-01T10:00:00Z";
  auto out = update_descriptive_xmp(old, u, kUpdateRating | kUpdatePick | kUpdateLabel);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(out->has_value());
  auto m = read_descriptive_metadata(**out);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rating, 4);
  EXPECT_EQ(m->pick, 1);
  EXPECT_EQ(m->label, "Red");
  EXPECT_NE((*out)->find("crs:Exposure2012=\"+0.50\""), std::string::npos);
  EXPECT_NE((*out)->find("<crs:Look>\n    <rdf:Description crs:Name=\"A&amp;B\"/>\n   </crs:Look>"),
            std::string::npos);
  // The new label is written as an attribute, so the old element has to be removed too, or the
  // same property would stand twice in the Description.
  EXPECT_EQ((*out)->find("Green"), std::string::npos);
  EXPECT_NE((*out)->find("xmp:MetadataDate=\"2024-05-01T10:00:00Z\""), std::string::npos);
  // The same values again: nothing to write.
  auto again = update_descriptive_xmp(**out, u, kUpdateRating | kUpdatePick | kUpdateLabel);
  ASSERT_TRUE(again);
  // Telling "no change" from "written" keeps a save from touching the file again when its values
  // are already there. The stamp fields alone must not count as a change.
  EXPECT_FALSE(again->has_value());
}

// The merge writes the document again inside a fresh envelope: the old xpacket lines, the XML
// declaration and the padding go, comments and everything not replaced stay, replaced
// properties leave every top-level Description, and the new ones follow the kept attributes of
// the first, one to a line.
TEST(XmpDescriptive, AChangeIsMergedIntoAFreshEnvelope) {
  // The same string goes into the input and into the expected text, so the element has to come
  // through with its indentation and line feeds intact.
  const std::string curve =
      "   <crs:ToneCurvePV2012>\n    <rdf:Seq>\n     <rdf:li>0, 0</rdf:li>\n"
      "     <rdf:li>255, 255</rdf:li>\n    </rdf:Seq>\n   </crs:ToneCurvePV2012>\n";
  // The packet gathers what the envelope step has to drop or keep: an XML declaration, a foreign
  // xpacket line, 200 blanks of padding, a comment, the x:xmptk attribute, a single-quoted rating
  // and a second Description with a rating of its own.
  const std::string old =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<?xpacket begin='' id='other'?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Tool 1\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <!-- kept -->\n"
      "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
      "    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
      "   xmp:Rating='1' crs:Exposure2012=\"+0.50\">\n"
      "   <xmp:Label>Green</xmp:Label>\n" +
      curve +
      "  </rdf:Description>\n"
      "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
      "xmp:Rating=\"2\"/>\n"
      " </rdf:RDF>\n</x:xmpmeta>\n" +
      std::string(200, ' ') + "\n<?xpacket end='w'?>";
  DescriptiveUpdate u;
  u.rating = 4;
  u.label = "Red";
  u.creator_tool = "Pelquora AI Editor 0.3.0";
  u.metadata_date = "2024-05-01T10:00:00Z";
  // kUpdatePick is in the mask though u.pick is never set. A field in the mask without a value is
  // written as its neutral value, so the expected text has digiKam:PickLabel "0".
  auto out = update_descriptive_xmp(old, u, kUpdateRating | kUpdatePick | kUpdateLabel);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(out->has_value());
  // In a rewritten Description the namespace declarations come first, then rdf:about and the kept
  // attributes on the same line, then one line for each new property. The digiKam declaration is
  // added because the new properties need it. "Red" also gives ColorLabel "1", so the two label
  // properties agree. The second Description loses its rating and stays as an empty element.
  const std::string expected =
      std::string(kXpacketHeader) +
      "\n<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Tool 1\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <!-- kept -->\n"
      "  <rdf:Description xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
      "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
      "xmlns:digiKam=\"http://www.digikam.org/ns/1.0/\" rdf:about=\"\" "
      "crs:Exposure2012=\"+0.50\"\n"
      "    xmp:Rating=\"4\"\n"
      "    digiKam:PickLabel=\"0\"\n"
      "    xmp:Label=\"Red\"\n"
      "    digiKam:ColorLabel=\"1\"\n"
      "    xmp:MetadataDate=\"2024-05-01T10:00:00Z\"\n"
      "    xmp:CreatorTool=\"Pelquora AI Editor 0.3.0\">\n" +
      curve +
      "  </rdf:Description>\n"
      "  <rdf:Description xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" rdf:about=\"\"/>\n"
      " </rdf:RDF>\n</x:xmpmeta>\n" +
      std::string(kXpacketTrailer);
  EXPECT_EQ(**out, expected);
  auto again = update_descriptive_xmp(**out, u, kUpdateRating | kUpdatePick | kUpdateLabel);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
}

// Saving flags, ratings and labels over and over reaches a fixed point: the packet does not
// grow, and the same values give the same bytes.
TEST(XmpDescriptive, RepeatedSavesDoNotGrowThePacket) {
  std::string text = packet(" crs:Exposure2012=\"+0.50\"",
                            "   <crs:Look>\n    <rdf:Description crs:Name=\"A\"/>\n"
                            "   </crs:Look>\n");
  DescriptiveUpdate a;
  a.rating = 2;
  a.label = "Red";
  a.metadata_date = "2024-05-01T10:00:00Z";
  a.creator_tool = "Pelquora AI Editor 0.3.0";
  // The copy shares the stamps with the first update and differs in rating, pick and label, so any
  // difference between two saves comes from those fields alone. The empty label has to replace
  // "Red", not to be skipped.
  DescriptiveUpdate b = a;
  b.rating = 5;
  b.pick = -1;
  b.label = "";
  std::vector<std::string> seen;
  // Even rounds save the first update and odd rounds the second, so the values differ from the
  // stored ones each time and each round has to write.
  for (int i = 0; i < 8; ++i) {
    auto out =
        update_descriptive_xmp(text, i % 2 ? b : a, kUpdateRating | kUpdatePick | kUpdateLabel);
    ASSERT_TRUE(out && out->has_value()) << i;
    text = **out;
    seen.push_back(text);
  }
  // Rounds 4 and 6 save the same values, as do 5 and 7, with one other save between them. Equal
  // bytes show that nothing is left behind by the save in between, neither white space nor a
  // repeated declaration.
  EXPECT_EQ(seen[6], seen[4]);
  EXPECT_EQ(seen[7], seen[5]);
  // Round 3 is an earlier save of the same values as round 7, so equal sizes rule out slow growth
  // over the rounds.
  EXPECT_EQ(seen[7].size(), seen[3].size());
}

TEST(XmpDescriptive, RejectRatingsFollowLightroom) {
  DescriptiveUpdate reject;
  reject.pick = -1;
  // The update has no rating but says reject, and the packet already marks the reject with a
  // rating of -1. That mark stays as it is instead of becoming 0, and digiKam:PickLabel "1", its
  // code for a reject, is added.
  auto kept = update_descriptive_xmp(packet(" xmp:Rating=\"-1\""), reject,
                                     kUpdateRating | kUpdatePick | kUpdateLabel);
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_NE((*kept)->find("xmp:Rating=\"-1\""), std::string::npos);
  EXPECT_NE((*kept)->find("digiKam:PickLabel=\"1\""), std::string::npos);
  DescriptiveUpdate rated;
  rated.rating = 3;
  // The mask names the pick alone, yet the rating is written. A rating of -1 reads as a reject, so
  // leaving it would contradict the new pick; the update's own rating, 3, takes its place.
  auto replaced = update_descriptive_xmp(packet(" xmp:Rating=\"-1\""), rated, kUpdatePick);
  ASSERT_TRUE(replaced && replaced->has_value());
  EXPECT_NE((*replaced)->find("xmp:Rating=\"3\""), std::string::npos);
}

TEST(XmpDescriptive, ALabelWithControlCharactersIsSavedWithoutThem) {
  DescriptiveUpdate u;
  // The literal is split because a \x escape takes in every hexadecimal digit that follows it.
  // Written in one piece, \x01 and the letter d would make the single character 0x1D.
  u.label = std::string(
      "Re\x01"
      "d\x1f");
  auto out = update_descriptive_xmp(packet(" xmp:Rating=\"2\""), u, kUpdateLabel);
  ASSERT_TRUE(out && out->has_value()) << (out ? "" : out.error().message);
  auto m = read_descriptive_metadata(**out);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->label, "Red");
  // The colour number is looked up from the label after cleaning. Matched on the raw text,
  // "Re\x01d\x1f" would be no known colour and the number 1 for red would not appear.
  EXPECT_NE((*out)->find("digiKam:ColorLabel=\"1\""), std::string::npos);
}

TEST(XmpDescriptive, EmptyPacketGetsNamespacesDeclared) {
  DescriptiveUpdate u;
  u.rating = 3;
  // The exact size is fixed here, so any change to the bytes of the empty packet, white space
  // included, shows up in this check.
  EXPECT_EQ(empty_xmp_packet().size(), 163u);
  auto out = update_descriptive_xmp(empty_xmp_packet(), u, kUpdateRating | kUpdatePick);
  ASSERT_TRUE(out && out->has_value()) << (out ? "" : out.error().message);
  EXPECT_TRUE((*out)->starts_with(std::string(kXpacketHeader) + "\n<x:xmpmeta"));
  auto m = read_descriptive_metadata(**out);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rating, 3);
}

// A packet without a description (a camera's empty rdf:RDF, an empty x:xmpmeta) is an empty
// record, and a change is written into a description made for it, every byte of the packet
// kept; a packet whose rdf elements are of another namespace has no place for one and stays
// refused, by the reader and by the packet check.
TEST(XmpDescriptive, APacketWithoutADescriptionTakesOneMadeForIt) {
  const std::string rdf_ns = std::string(kNsRdf);
  // The rows with an empty refusal differ in how little they hold, from a bare root to an envelope
  // with padding. The last two hold a rating that looks right, but under a namespace that isn't
  // RDF's, so names that merely look like rdf elements must not be enough.
  const struct {
    const char* name;
    std::string text;
    std::string refused;  // check_xmp_packet's reason; empty when the packet is written
  } cases[] = {
      {"a Nikon camera's empty rdf:RDF",
       "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta "
       "xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"" +
           rdf_ns + "\"></rdf:RDF></x:xmpmeta>" + std::string(300, ' ') + "<?xpacket end=\"w\"?>",
       ""},
      {"an empty-element rdf:RDF with a comment beside it",
       "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Cam 1.0\"><!-- kept --><r:RDF xmlns:r=\"" +
           rdf_ns + "\" /></x:xmpmeta>",
       ""},
      {"a bare rdf:RDF root holding only white space",
       "<rdf:RDF xmlns:rdf=\"" + rdf_ns + "\">\n  \n</rdf:RDF>", ""},
      {"an x:xapmeta without elements", "<x:xapmeta xmlns:x=\"adobe:ns:meta/\"/>", ""},
      {"the rdf prefix bound to another namespace",
       "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://example.com/rdf#\">"
       "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
       "xmp:Rating=\"3\"/></rdf:RDF></x:xmpmeta>",
       "The XMP packet binds the prefix rdf to another namespace than RDF's"},
      {"an rdf:RDF of another namespace under another prefix",
       "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><r:RDF xmlns:r=\"http://example.com/rdf#\">"
       "<r:Description xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"3\"/></r:RDF>"
       "</x:xmpmeta>",
       "The XMP packet holds no rdf:RDF element"},
  };
  DescriptiveUpdate u;
  u.rating = 3;
  u.pick = 1;
  u.label = "Green";
  constexpr uint32_t kMarks = kUpdateRating | kUpdatePick | kUpdateLabel;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_xmp_packet(c.text);
    // Success is mapped to an empty string, so one comparison covers both the accepted packets and
    // the wording of each refusal.
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.refused);
    auto read = read_descriptive_metadata(c.text);
    auto out = update_descriptive_xmp(c.text, u, kMarks);
    if (!c.refused.empty()) {
      EXPECT_FALSE(read);
      // The reader and the updater have the same plain message for both refused packets; the
      // precise reason comes from check_xmp_packet alone. A caller that wants to tell the user why
      // has to run that check.
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message, "No XMP description");
      continue;
    }
    ASSERT_TRUE(read) << read.error().message;
    // The read succeeds and leaves the fields unset, so a packet without a description is treated
    // as a photo with no marks yet and not as damaged.
    EXPECT_FALSE(read->rating || read->pick || read->label);
    ASSERT_TRUE(out && out->has_value()) << (out ? "no change" : out.error().message);
    auto back = read_descriptive_metadata(**out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rating, 3);
    EXPECT_EQ(back->pick, 1);
    EXPECT_EQ(back->label, "Green");
    EXPECT_TRUE(check_xmp_packet(**out));
    // Everything the packet held is there still: its attributes and comments.
    if (c.text.find("x:xmptk") != std::string::npos) {
      // Just one row carries x:xmptk, and the same row has the comment, so both checks sit under
      // one condition.
      EXPECT_NE((*out)->find("x:xmptk=\"Cam 1.0\""), std::string::npos) << **out;
      EXPECT_NE((*out)->find("<!-- kept -->"), std::string::npos) << **out;
    }
  }
}

// The packet check: the reader's refusals, the roots it takes, and the rdf namespace.
TEST(XmpPacketCheck, TakesTheRootsItWritesAndRefusesTheRest) {
  const std::string rdf = "<rdf:RDF xmlns:rdf=\"" + std::string(kNsRdf) + "\"/>";
  // Three roots pass: x:xmpmeta, x:xapmeta and a bare rdf:RDF. An envelope holding just white
  // space passes too, but one with a foreign element and no rdf:RDF is refused. In the last row
  // the block itself is in order, and rebinding the rdf prefix on a sibling outside it is enough
  // for a refusal.
  const struct {
    std::string text;
    std::string refused;
  } cases[] = {
      {"<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">" + rdf + "</x:xmpmeta>", ""},
      {"<x:xapmeta xmlns:x=\"adobe:ns:meta/\">" + rdf + "</x:xapmeta>", ""},
      {rdf, ""},
      {"<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"> </x:xmpmeta>", ""},
      {"<x:xmpmetz xmlns:x=\"adobe:ns:meta/\">" + rdf + "</x:xmpmetz>",
       "The XML text's root element is not x:xmpmeta"},
      {"<!DOCTYPE x:xmpmeta>\n<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">" + rdf + "</x:xmpmeta>",
       "The XML text has a document type declaration"},
      {"<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><other/></x:xmpmeta>",
       "The XMP packet holds no rdf:RDF element"},
      {"<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">" + rdf + "<d xmlns:rdf=\"urn:other\"/></x:xmpmeta>",
       "The XMP packet binds the prefix rdf to another namespace than RDF's"},
  };
  for (const auto& c : cases) {
    auto checked = check_xmp_packet(c.text);
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.refused) << c.text;
  }
}

TEST(XmpLimits, EveryReaderTakesTheSameSize) {
  // Both readers have to accept this packet on its merits. The rating serves the descriptive
  // reader, and the exposure is needed because the sidecar reader fails on a packet without Camera
  // Raw settings.
  const std::string head = packet(" xmp:Rating=\"4\" crs:Exposure2012=\"+1.00\"");
  for (std::size_t size : {kMaxXmpPacketBytes, kMaxXmpPacketBytes + 1}) {
    std::string big = head;
    // The padding goes after the end of the packet, where white space is legal XML, so the one
    // extra byte is the sole reason for the refusal. The subtraction is unsigned and needs a
    // packet shorter than the limit, which this one is.
    big.append(size - big.size(), ' ');
    const bool accepted = size <= kMaxXmpPacketBytes;
    EXPECT_EQ(read_descriptive_metadata(big).has_value(), accepted) << size;
    EXPECT_EQ(read_xmp_sidecar("big.xmp", big, true).has_value(), accepted) << size;
  }
}

TEST(XmpSidecar, ReadsSimpleSettingsFromAttributesAndElements) {
  // The attribute value keeps its leading blank, while the text of the element is trimmed from "
  // +12 " to "+12". Code that turns settings into numbers therefore has to cope with a blank in
  // front.
  const std::string text = packet(" crs:Exposure2012=\" +0.50\"",
                                  "   <crs:Contrast2012> +12 </crs:Contrast2012>\n"
                                  "   <crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li>"
                                  "<rdf:li>128, 64</rdf:li></rdf:Seq></crs:ToneCurvePV2012>\n"
                                  "   <crs:Frobnicate/>\n");
  auto s = read_xmp_sidecar("a.xmp", text, true);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->settings.at("Exposure2012"), " +0.50");
  EXPECT_EQ(s->settings.at("Contrast2012"), "+12");
  // The endpoint rule does not apply to a curve read from a sidecar.
  ASSERT_EQ(s->curves.at("ToneCurvePV2012").size(), 2u);
  // Points are stored as fractions of 255, so 128, 64 becomes about 0.502 and 0.251. Exact
  // comparison works because the expected values come from the same float division.
  EXPECT_EQ(s->curves.at("ToneCurvePV2012")[1], (std::array<float, 2>{128 / 255.0f, 64 / 255.0f}));
  // A crs element that the reader can't place is reported by name and doesn't fail the read.
  EXPECT_EQ(s->unsupported, std::vector<std::string>{"Unsupported structured setting: Frobnicate"});
  // A declared crs prefix isn't enough. With no property of that namespace in use the sidecar
  // reader finds no Description to read, although the descriptive reader would take the same
  // packet.
  auto none = read_xmp_sidecar("b.xmp", packet(" xmp:Rating=\"1\""), true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No top-level XMP description");
}

TEST(XmpSamples, RealSidecarsAndPresetsParseAsTheFilesSay) {
  if (!fs::exists(samples())) GTEST_SKIP() << "no xmpsamples";
  // Each file goes through both readers. Just the ones named as odd have an expected outcome, a
  // refusal by both; for the others the loop asks no more than that the readers get through them.
  for (const char* folder : {"sidecars", "presets", "other-tools"}) {
    for (const auto& entry : fs::directory_iterator(samples() / folder)) {
      const std::string name = entry.path().filename().string();
      const std::string text = read_file(entry.path());
      auto d = read_descriptive_metadata(text);
      auto s = read_xmp_sidecar(entry.path(), text, true);
      if (name.starts_with("odd_ofs") || name.starts_with("odd_ex2") ||
          name == "odd_et_XMP2_not_wellformed.xmp") {
        EXPECT_FALSE(d) << name;
        EXPECT_FALSE(s) << name;
      }
    }
  }
  const std::string lr = read_file(samples() / "sidecars/ftlr_ZSC_2123_v17_rating_label.xmp");
  auto d = read_descriptive_metadata(lr);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->rating, 4);
  EXPECT_EQ(d->label, "Blue");
  auto s = read_xmp_sidecar("x.xmp", lr, true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->settings.at("ProcessVersion"), "15.4");
  // A rating change keeps every other byte of the file's properties.
  DescriptiveUpdate u;
  u.rating = 2;
  u.label = "Blue";
  // The label is set in the update, but the mask holds the rating alone, so the rating is what
  // this call is asked to change. The settings read before and after are then compared as whole
  // maps.
  auto out = update_descriptive_xmp(lr, u, kUpdateRating);
  ASSERT_TRUE(out && out->has_value());
  auto s2 = read_xmp_sidecar("x.xmp", **out, true);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->settings, s->settings);
  EXPECT_EQ(read_descriptive_metadata(**out)->rating, 2);
}

// A packet of the namespaces the descriptive properties use, around `body` (attributes, then
// child elements after ">").
std::string descriptive_packet(const std::string& attributes, const std::string& children = "") {
  return wrap_xmp_packet(
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
      "    xmlns:lr=\"http://ns.adobe.com/lightroom/1.0/\"\n"
      "    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"\n"
      "    xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"\n"
      "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
      "    xmlns:digiKam=\"http://www.digikam.org/ns/1.0/\"" +
      attributes + ">\n" + children + "  </rdf:Description>\n");
}

TEST(XmpDescriptive, ParsesDatesAndCoordinates) {
  // An empty optional marks text that has to be refused. Blanks around the date are trimmed,
  // missing seconds become 00, the fraction is kept as its digits and Z turns into "+00:00", while
  // no zone at all stays unset. Refused are impossible days such as 29 February 2023, hour 24, a
  // one-digit month, a bare date, a point without digits and an offset beyond 14 hours.
  const struct {
    const char* text;
    std::optional<XmpDateTime> date;
  } dates[] = {
      {"2024-02-29T10:15", XmpDateTime{"2024-02-29T10:15:00", {}, {}}},
      {" 2024-01-01T10:15:00.250-05:00 ", XmpDateTime{"2024-01-01T10:15:00", "250", "-05:00"}},
      {"2024-01-01T10:15:00Z", XmpDateTime{"2024-01-01T10:15:00", {}, "+00:00"}},
      {"2023-02-29T10:15:00", {}},
      {"2024-01-01", {}},
      {"2024-01-01T10:15:00.Z", {}},
      {"2024-01-01T10:15:00+14:01", {}},
      {"2024-01-01T24:00:00", {}},
      {"2024-1-01T10:15:00", {}},
      {"0000-00-00T00:00:00", {}},
  };
  for (const auto& c : dates) EXPECT_EQ(parse_xmp_datetime(c.text), c.date) << c.text;

  // Degrees and minutes are split by a comma, with optional seconds as a third part: 48,51,30S is
  // -(48 + 51/60 + 30/3600), about -48.8583. The last letter gives the sign and may be in lower
  // case. 60 minutes, a missing comma, missing degrees and an unknown letter are refused.
  const struct {
    const char* text;
    std::optional<double> degrees;
  } coordinates[] = {
      {"48,51.5N", 48.0 + 51.5 / 60},
      {"48,51,30S", -(48.0 + 51.0 / 60 + 30.0 / 3600)},
      {"48,51.5n", 48.0 + 51.5 / 60},
      {"48,60N", {}},
      {"48.5N", {}},
      {"48,51.5X", {}},
      {",51.5N", {}},
      {"", {}},
  };
  for (const auto& c : coordinates) {
    auto v = parse_xmp_gps_coordinate(c.text, 'N', 'S');
    // This check has to stop the test when one side is empty, since both optionals are
    // dereferenced below it.
    ASSERT_EQ(v.has_value(), c.degrees.has_value()) << c.text;
    if (v) {
      EXPECT_NEAR(*v, *c.degrees, 1e-12) << c.text;
    }
  }
  // The fraction is written as minutes with six decimals: 0.8583333 times 60 is 51.499998. The
  // digits lost in the seventh decimal of a degree are why a rewritten position has to be compared
  // with a tolerance.
  EXPECT_EQ(format_xmp_gps_coordinate(48.8583333, 'N', 'S'), "48,51.499998N");
  EXPECT_EQ(format_xmp_gps_coordinate(48.0 + 51.5 / 60, 'N', 'S'), "48,51.500000N");
  EXPECT_EQ(format_xmp_gps_coordinate(-2.5, 'E', 'W'), "2,30.000000W");
  // The whole degrees are 0, which can't carry a minus sign, so the letter has to come from the
  // value itself and not from its integer part.
  EXPECT_EQ(format_xmp_gps_coordinate(-0.5, 'E', 'W'), "0,30.000000W");
  // 0.99999999999 of a degree is 59.9999999994 minutes, which rounds to 60.000000. The carry has
  // to go into the degrees, since "1,60.000000N" would be refused by the parser.
  EXPECT_EQ(format_xmp_gps_coordinate(1.99999999999, 'N', 'S'), "2,00.000000N");
  // A value that isn't a number becomes zero, so no "nan" gets into the packet. Negative zero
  // takes the positive letter, as plain zero does.
  EXPECT_EQ(format_xmp_gps_coordinate(std::nan(""), 'N', 'S'), "0,00.000000N");
  EXPECT_EQ(format_xmp_gps_coordinate(-0.0, 'N', 'S'), "0,00.000000N");
  // The altitude is written as a positive fraction over 100, and the sign goes into the second
  // value, where "1" means below sea level.
  EXPECT_EQ(format_xmp_gps_altitude(-123.4),
            (std::pair<std::string, std::string>{"12340/100", "1"}));
}

TEST(XmpDescriptive, ReadsTitlesKeywordsDatesAndPosition) {
  // The packet sets sources against each other: two spellings of the keywords plus a tag list, and
  // three dates of which the first doesn't parse. Blank items, an item without a language and an
  // empty container are mixed in to show what is trimmed, dropped or kept.
  const std::string p = descriptive_packet(
      " exif:GPSLatitude=\"48,51.5N\" exif:GPSLongitude=\"2,17.5E\" exif:GPSAltitude=\"1234/10\""
      " exif:GPSAltitudeRef=\"1\" photoshop:City=\" Paris \" "
      "xmp:CreateDate=\"2020-01-01T00:00:00\"",
      "   <dc:title><rdf:Alt><rdf:li>Tower</rdf:li><rdf:li xml:lang=\"fr\">Tour</rdf:li>"
      "<rdf:li xml:lang=\"de\"> </rdf:li></rdf:Alt></dc:title>\n"
      "   <dc:rights><rdf:Alt/></dc:rights>\n"
      "   <dc:creator><rdf:Seq><rdf:li xml:lang=\"en\">Ann</rdf:li></rdf:Seq></dc:creator>\n"
      "   <lr:hierarchicalSubject><rdf:Bag><rdf:li>Places| France |Paris</rdf:li>"
      "</rdf:Bag></lr:hierarchicalSubject>\n"
      "   <digiKam:TagsList><rdf:Seq><rdf:li>Ignored/Tag</rdf:li></rdf:Seq></digiKam:TagsList>\n"
      "   <dc:subject><rdf:Bag><rdf:li>France</rdf:li><rdf:li>A|B</rdf:li><rdf:li>A|B</rdf:li>"
      "</rdf:Bag></dc:subject>\n"
      "   <exif:DateTimeOriginal>not a date</exif:DateTimeOriginal>\n"
      "   <photoshop:DateCreated>2024-02-29T10:15:00.5+01:00</photoshop:DateCreated>\n");
  auto m = read_descriptive_metadata(p);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->title.state, PropertyPresence::kValue);
  // An item without xml:lang is taken as "x-default", and the German one, which is blank, is left
  // out.
  EXPECT_EQ(m->title.value, (std::vector<LangAltItem>{{"x-default", "Tower"}, {"fr", "Tour"}}));
  EXPECT_EQ(m->description.state, PropertyPresence::kAbsent);
  // dc:rights is there with an empty container and so is kEmpty, while the description is in no
  // Description and is kAbsent. An update can then tell a cleared field from one never set.
  EXPECT_EQ(m->rights.state, PropertyPresence::kEmpty);
  EXPECT_EQ(m->creator.value, std::vector<std::string>{"Ann"});
  // The hierarchical path is split at the bars and its parts trimmed. The subject "France" is
  // already a part of it and adds nothing, the two "A|B" subjects become one keyword that isn't
  // split, and the digiKam list isn't used beside the hierarchical one.
  EXPECT_EQ(m->keywords,
            (std::vector<std::vector<std::string>>{{"Places", "France", "Paris"}, {"A|B"}}));
  // The unreadable DateTimeOriginal is passed over and the next source, DateCreated, is taken
  // ahead of the 2020 date in xmp:CreateDate.
  EXPECT_EQ(m->capture_date, (XmpDateTime{"2024-02-29T10:15:00", "5", "+01:00"}));
  ASSERT_EQ(m->gps.state, PropertyPresence::kValue);
  EXPECT_NEAR(m->gps.value.latitude, 48.858333333, 1e-8);
  EXPECT_NEAR(m->gps.value.longitude, 2.291666667, 1e-8);
  // 1234/10 is 123.4, and the reference 1 makes it negative. A lost altitude would read as 0 here
  // and fail the comparison instead of throwing.
  EXPECT_NEAR(m->gps.value.altitude.value_or(0), -123.4, 1e-9);
  EXPECT_EQ(m->city, "Paris");

  // Two empty coordinates are an emptied position, but a lone latitude or one of 91 degrees counts
  // as no position. A negative altitude or an unknown reference costs the altitude alone, and the
  // position stays. Without a reference the altitude is taken as it stands.
  const struct {
    const char* attributes;
    PropertyPresence state;
    bool altitude;
  } positions[] = {
      {" exif:GPSLatitude=\"\" exif:GPSLongitude=\"\"", PropertyPresence::kEmpty, false},
      {" exif:GPSLatitude=\"48,51.5N\"", PropertyPresence::kAbsent, false},
      {" exif:GPSLatitude=\"91,0.0N\" exif:GPSLongitude=\"2,0E\"", PropertyPresence::kAbsent,
       false},
      {" exif:GPSLatitude=\"1,0N\" exif:GPSLongitude=\"2,0E\" exif:GPSAltitude=\"-5\"",
       PropertyPresence::kValue, false},
      {" exif:GPSLatitude=\"1,0N\" exif:GPSLongitude=\"2,0E\" exif:GPSAltitude=\"5\""
       " exif:GPSAltitudeRef=\"2\"",
       PropertyPresence::kValue, false},
      {" exif:GPSLatitude=\"1,0N\" exif:GPSLongitude=\"2,0E\" exif:GPSAltitude=\"5\"",
       PropertyPresence::kValue, true},
  };
  for (const auto& c : positions) {
    auto g = read_descriptive_metadata(descriptive_packet(c.attributes));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->gps.state, c.state) << c.attributes;
    EXPECT_EQ(g->gps.value.altitude.has_value(), c.altitude) << c.attributes;
  }
}

TEST(XmpDescriptive, ReadsFaceRegions) {
  const fs::path real = samples() / "sidecars" / "el_DSC_0195_face_region.xmp";
  if (fs::exists(real)) {
    auto m = read_descriptive_metadata(read_file(real));
    ASSERT_TRUE(m) << m.error().message;
    ASSERT_TRUE(m->face_regions);
    ASSERT_EQ(m->face_regions->size(), 2u);
    // Exact comparison works because the regions hold floats, and the literals are the floats
    // nearest to the decimals in the file.
    EXPECT_EQ((*m->face_regions)[0].x, 0.50678f);
    EXPECT_EQ((*m->face_regions)[1].h, 0.10795f);
    EXPECT_EQ((*m->face_regions)[0].name, "");
  }
  // Puts the given list items inside an otherwise complete region list. parseType="Resource" lets
  // the structure stand directly in the property, without an rdf:Description between them.
  auto regions = [](const std::string& items) {
    return read_descriptive_metadata(wrap_xmp_packet(
        "  <rdf:Description rdf:about=\"\"\n"
        "    xmlns:mwg-rs=\"http://www.metadataworkinggroup.com/schemas/regions/\"\n"
        "    xmlns:stArea=\"http://ns.adobe.com/xmp/sType/Area#\">\n"
        "   <mwg-rs:Regions rdf:parseType=\"Resource\"><mwg-rs:RegionList><rdf:Bag>" +
        items + "</rdf:Bag></mwg-rs:RegionList></mwg-rs:Regions>\n  </rdf:Description>\n"));
  };
  // One of the four regions counts. The others are a face measured in pixels, which can't be
  // placed without the image size, a region of type Pet and a face of zero width.
  auto m = regions(
      "<rdf:li mwg-rs:Type=\"Face\" mwg-rs:Name=\"Ann\"><mwg-rs:Area stArea:x=\"0.5\" "
      "stArea:y=\"0.5\" stArea:w=\"0.1\" stArea:h=\"0.2\" stArea:unit=\"normalized\"/></rdf:li>"
      "<rdf:li mwg-rs:Type=\"Face\"><mwg-rs:Area stArea:x=\"5\" stArea:y=\"5\" stArea:w=\"1\" "
      "stArea:h=\"2\" stArea:unit=\"pixel\"/></rdf:li>"
      "<rdf:li mwg-rs:Type=\"Pet\"><mwg-rs:Area stArea:x=\"0.5\" stArea:y=\"0.5\" "
      "stArea:w=\"0.1\" stArea:h=\"0.2\"/></rdf:li>"
      "<rdf:li mwg-rs:Type=\"Face\"><mwg-rs:Area stArea:x=\"0.5\" stArea:y=\"0.5\" "
      "stArea:w=\"0\" stArea:h=\"0.2\"/></rdf:li>");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->face_regions);
  ASSERT_EQ(m->face_regions->size(), 1u);
  EXPECT_EQ((*m->face_regions)[0].name, "Ann");
  EXPECT_EQ((*m->face_regions)[0].h, 0.2f);
  // A region list without items gives an empty vector, meaning that the packet states there are no
  // faces. A packet without the property leaves the optional unset, as the last check shows, and
  // says nothing about faces.
  auto none = regions("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->face_regions && none->face_regions->empty());
  EXPECT_FALSE(read_descriptive_metadata(packet(""))->face_regions);
}

TEST(XmpDescriptive, SubjectsMatchPathPartsInCanonicalDecomposition) {
  // Without hierarchical items the whole lr:hierarchicalSubject element is left out, because an
  // empty list is another case than a missing property.
  auto keywords_of_packet = [](const std::string& hierarchical, const std::string& subjects) {
    std::string children;
    if (!hierarchical.empty()) {
      children += "   <lr:hierarchicalSubject><rdf:Bag>" + hierarchical +
                  "</rdf:Bag></lr:hierarchicalSubject>\n";
    }
    children += "   <dc:subject><rdf:Bag>" + subjects + "</rdf:Bag></dc:subject>\n";
    auto m = read_descriptive_metadata(descriptive_packet("", children));
    // An ASSERT can't be used here, since it returns void and the lambda returns a value. The
    // streamed message is evaluated only when the check fails, so error() isn't called on a good
    // result.
    EXPECT_TRUE(m) << m.error().message;
    return m ? m->keywords.value_or(std::vector<std::vector<std::string>>{})
             : std::vector<std::vector<std::string>>{};
  };
  using Paths = std::vector<std::vector<std::string>>;
  // "Köln" precomposed in the path, decomposed (o + U+0308) in the subject; the Angstrom
  // sign U+212B decomposes to "A" + U+030A as U+00C5 does; the "fi" ligature is only a
  // compatibility equivalent and stays its own keyword.
  EXPECT_EQ(keywords_of_packet("<rdf:li>Orte|K\xc3\xb6ln</rdf:li>",
                               "<rdf:li> Ko\xcc\x88ln </rdf:li><rdf:li>Koln</rdf:li>"
                               "<rdf:li>\xe2\x84\xab</rdf:li><rdf:li>\xc3\x85</rdf:li>"
                               "<rdf:li>\xef\xac\x81</rdf:li><rdf:li>fi</rdf:li>"),
            (Paths{{"Orte", "K\xc3\xb6ln"}, {"Koln"}, {"\xe2\x84\xab"}, {"\xef\xac\x81"}, {"fi"}}));
  // Without a hierarchy every subject stays, duplicates and equivalents included.
  EXPECT_EQ(keywords_of_packet("", "<rdf:li>\xc3\x85</rdf:li><rdf:li>\xe2\x84\xab</rdf:li>"),
            (Paths{{"\xc3\x85"}, {"\xe2\x84\xab"}}));
}

TEST(XmpDescriptive, KeywordPathsGiveFlatHierarchicalAndDigikamLists) {
  // The flags say which parts of a path may be exported. With France excluded, the paths in both
  // hierarchical lists start again after it and leave just "Paris", while the flat list still
  // takes each included part: "Places" and "Paris". With the last part excluded the keyword is
  // exported nowhere, and all three lists are empty.
  const struct {
    std::vector<bool> include;
    std::vector<std::string> tags, hierarchical, subjects;
  } cases[] = {
      {{true, true, true},
       {"Places/France/Paris"},
       {"Places|France|Paris"},
       {"Places", "France", "Paris"}},
      {{true, false, true}, {"Paris"}, {"Paris"}, {"Places", "Paris"}},
      {{true, true, false}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    DescriptiveUpdate u;
    u.keywords = {KeywordPath{{"Places", " France ", "Paris"}, c.include}};
    auto out = update_descriptive_xmp(descriptive_packet(""), u, kUpdateKeywords);
    ASSERT_TRUE(out && out->has_value()) << (out ? "" : out.error().message);
    auto doc = parse_xmp_packet(**out);
    ASSERT_TRUE(doc);
    // The list points into the parsed document, so doc has to stay alive as long as the lookups
    // below use it.
    const auto d = top_level_descriptions(doc->root);
    // Returns the text of the items inside the property's container. A property that isn't there
    // as an element gives "<missing>", so the row that expects empty lists passes only when the
    // lists are written and have no items.
    auto items = [&](const char* ns, const char* local) {
      std::vector<std::string> texts;
      auto hit = find_property(d, ns, local);
      if (!hit || !hit->element) return std::vector<std::string>{"<missing>"};
      for (const XmlElement& li : hit->element->elements.at(0).elements) texts.push_back(li.text());
      return texts;
    };
    EXPECT_EQ(items("http://www.digikam.org/ns/1.0/", "TagsList"), c.tags);
    EXPECT_EQ(items("http://ns.adobe.com/lightroom/1.0/", "hierarchicalSubject"), c.hierarchical);
    EXPECT_EQ(items("http://purl.org/dc/elements/1.1/", "subject"), c.subjects);
  }
  // A component with "/" gives no digiKam tag but still a hierarchical keyword.
  DescriptiveUpdate u;
  // An empty flag list exports each part. The first part holds a slash, which is the separator in
  // the digiKam list, so "A/B/C" would read back as three levels. The hierarchical list separates
  // with a bar and can carry it as "A/B|C".
  u.keywords = {KeywordPath{{"A/B", "C"}, {}}};
  auto out = update_descriptive_xmp(descriptive_packet(""), u, kUpdateKeywords);
  ASSERT_TRUE(out && out->has_value());
  EXPECT_NE((*out)->find("<rdf:li>A/B|C</rdf:li>"), std::string::npos);
  // The digiKam list is still written, without items, so tags from an earlier save don't survive
  // beside the new keywords.
  EXPECT_NE((*out)->find("<digiKam:TagsList>\n    <rdf:Seq/>"), std::string::npos);
}

TEST(XmpDescriptive, UpdatesEveryFieldInPlaceAndThenHasNothingToDo) {
  // The crs prefix is declared on the element itself, since descriptive_packet doesn't declare it.
  // The block has to come through unchanged, its own declaration included.
  const std::string keep =
      "   <crs:Look xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\">\n"
      "    <rdf:Description crs:Name=\"A&amp;B\"/>\n   </crs:Look>\n";
  const std::string old = descriptive_packet(
      " xmp:CreatorTool=\"Other Tool\" exif:GPSLatitude=\"1,0.0N\" exif:GPSLongitude=\"1,0.0E\"",
      keep + "   <dc:subject><rdf:Bag><rdf:li>Old</rdf:li></rdf:Bag></dc:subject>\n");
  DescriptiveUpdate u;
  // Texts are cleaned on the way out: " Tower " is trimmed, and the empty French entry isn't
  // written. In the creator list below, the blank name is dropped and the ampersand escaped.
  u.title = {PropertyPresence::kValue, {{"x-default", " Tower "}, {"fr", ""}}};
  u.description = {PropertyPresence::kEmpty, {}};
  u.creator = {PropertyPresence::kValue, {"Ann", " ", "Bo & Co"}};
  u.keywords = {KeywordPath{{"Places", "Paris"}, {}}};
  u.capture_date = XmpDateTime{"2024-05-01T10:00:00", "25", "+02:00"};
  u.gps = {PropertyPresence::kValue, GpsPosition{48.8583333, -2.5, 35.0}};
  u.creator_tool = "Pelquora AI Editor 0.3.0";
  u.metadata_date = "2024-05-01T10:00:00Z";
  // The rating is in the mask without a value, so a rating of 0 is written and read back.
  const uint32_t fields = kUpdateTitle | kUpdateDescription | kUpdateCreator | kUpdateKeywords |
                          kUpdateCaptureDate | kUpdateGps | kUpdateRating;
  auto out = update_descriptive_xmp(old, u, fields);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(out->has_value());
  const std::string& text = **out;
  EXPECT_NE(text.find(keep), std::string::npos);
  // A creator tool already named in the packet stays. The update's own name goes in only where
  // there is none, as the empty packet further down shows, while the metadata date is set in
  // either case.
  EXPECT_NE(text.find("xmp:CreatorTool=\"Other Tool\""), std::string::npos);
  EXPECT_EQ(text.find("Old"), std::string::npos);
  EXPECT_NE(text.find("Bo &amp; Co"), std::string::npos);
  auto m = read_descriptive_metadata(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->title.value, (std::vector<LangAltItem>{{"x-default", "Tower"}}));
  EXPECT_EQ(m->description.state, PropertyPresence::kEmpty);
  EXPECT_EQ(m->creator.value, (std::vector<std::string>{"Ann", "Bo & Co"}));
  EXPECT_EQ(m->keywords, (std::vector<std::vector<std::string>>{{"Places", "Paris"}}));
  EXPECT_EQ(m->capture_date, u.capture_date);
  EXPECT_NEAR(m->gps.value.latitude, 48.8583333, 1e-7);
  EXPECT_NEAR(m->gps.value.longitude, -2.5, 1e-9);
  // 35 is stored as a fraction over 100 and so comes back exactly, while the coordinates go
  // through rounded minutes and need a tolerance.
  EXPECT_EQ(m->gps.value.altitude, 35.0);
  EXPECT_EQ(m->rating, 0);
  // The packet had none of the three capture dates, so each is created with the same text,
  // fraction and zone included. The metadata date is the stamp and has a value of its own.
  for (const char* date : {"exif:DateTimeOriginal=\"2024-05-01T10:00:00.25+02:00\"",
                           "photoshop:DateCreated=\"2024-05-01T10:00:00.25+02:00\"",
                           "xmp:CreateDate=\"2024-05-01T10:00:00.25+02:00\"",
                           "xmp:MetadataDate=\"2024-05-01T10:00:00Z\""}) {
    EXPECT_NE(text.find(date), std::string::npos) << date;
  }
  // The same update again finds everything in place.
  auto again = update_descriptive_xmp(text, u, fields);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(again->has_value());

  // The same fields into a packet of one empty Description, as a photo without XMP has.
  auto fresh = update_descriptive_xmp(empty_xmp_packet(), u, fields);
  ASSERT_TRUE(fresh && fresh->has_value()) << (fresh ? "" : fresh.error().message);
  auto f = read_descriptive_metadata(**fresh);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->title.value, m->title.value);
  EXPECT_EQ(f->keywords, m->keywords);
  EXPECT_EQ(f->capture_date, m->capture_date);
  EXPECT_NE((*fresh)->find("xmp:CreatorTool=\"Pelquora AI Editor 0.3.0\""), std::string::npos);
  // Texts cleaned on the way out, rounded coordinates and dropped items must not look like a
  // difference next time. A second call with the same uncleaned update therefore has to find
  // nothing to write.
  EXPECT_FALSE(update_descriptive_xmp(**fresh, u, fields)->has_value());
}

TEST(XmpDescriptive, DatesFollowOnlyWhereTheyHeldTheOldOne) {
  // photoshop:DateCreated has no seconds but parses to the same date as DateTimeOriginal, so it
  // counts as a copy and follows the change. Comparing the texts would miss it. xmp:CreateDate
  // holds another date from 2019 and is left alone.
  const std::string old = descriptive_packet(
      " exif:DateTimeOriginal=\"2020-01-01T10:00:00\" photoshop:DateCreated=\"2020-01-01T10:00\""
      " xmp:CreateDate=\"2019-05-05T05:05:05\"");
  DescriptiveUpdate u;
  u.capture_date = XmpDateTime{"2021-06-07T08:09:10", {}, {}};
  auto out = update_descriptive_xmp(old, u, kUpdateCaptureDate);
  ASSERT_TRUE(out && out->has_value());
  EXPECT_NE((*out)->find("photoshop:DateCreated=\"2021-06-07T08:09:10\""), std::string::npos);
  EXPECT_NE((*out)->find("xmp:CreateDate=\"2019-05-05T05:05:05\""), std::string::npos);
  // A date that does not parse is not written; clearing removes all three.
  u.capture_date = XmpDateTime{"2021-02-30T08:09:10", {}, {}};
  EXPECT_FALSE(update_descriptive_xmp(old, u, kUpdateCaptureDate)->has_value());
  // An unset date removes something only together with kClearCaptureDate, so clearing has to be
  // asked for explicitly.
  u.capture_date.reset();
  auto cleared = update_descriptive_xmp(old, u, kUpdateCaptureDate | kClearCaptureDate);
  ASSERT_TRUE(cleared && cleared->has_value());
  EXPECT_FALSE(read_descriptive_metadata(**cleared)->capture_date);
}

TEST(XmpDescriptive, PositionsWithinToleranceAreNoChange) {
  const std::string old = descriptive_packet(
      " exif:GPSLatitude=\"48,51.500000N\" exif:GPSLongitude=\"2,17.500000E\""
      " exif:GPSAltitude=\"3500/100\" exif:GPSAltitudeRef=\"0\"");
  const double lat = 48.0 + 51.5 / 60;
  const double lon = 2.0 + 17.5 / 60;
  // The extra bits are added to kUpdateGps. A shift of 0.00000005 degree is below the tolerance
  // and writes nothing, so the rounding to six decimals of a minute doesn't cause endless saves,
  // while 2 cm of altitude is a change. An absent position alone leaves the old one in place, and
  // only kClearGps removes it; kEmpty is written as an emptied position.
  const struct {
    const char* name;
    PropertyState<GpsPosition> gps;
    uint32_t extra;
    bool change;
  } cases[] = {
      {"within 0.0000001 degree",
       {PropertyPresence::kValue, {lat + 0.00000005, lon, 35.0}},
       0,
       false},
      {"altitude 0.02 m off", {PropertyPresence::kValue, {lat, lon, 35.02}}, 0, true},
      {"altitude dropped", {PropertyPresence::kValue, {lat, lon, {}}}, 0, true},
      {"empty", {PropertyPresence::kEmpty, {}}, 0, true},
      {"absent", {}, 0, false},
      {"absent and cleared", {}, kClearGps, true},
  };
  for (const auto& c : cases) {
    DescriptiveUpdate u;
    u.gps = c.gps;
    auto out = update_descriptive_xmp(old, u, kUpdateGps | c.extra);
    ASSERT_TRUE(out) << c.name << ": " << out.error().message;
    EXPECT_EQ(out->has_value(), c.change) << c.name;
    if (!out->has_value()) continue;
    auto m = read_descriptive_metadata(**out);
    ASSERT_TRUE(m);
    const PropertyPresence expected =
        c.gps.state == PropertyPresence::kAbsent ? PropertyPresence::kAbsent : c.gps.state;
    EXPECT_EQ(m->gps.state, expected) << c.name;
    if (c.gps.state == PropertyPresence::kValue) {
      EXPECT_EQ(m->gps.value.altitude.has_value(), c.gps.value.altitude.has_value()) << c.name;
    }
  }
}

TEST(XmpDescriptive, ANewNamespaceWhosePrefixIsTakenGetsAFreeOne) {
  // Here the usual prefix for titles belongs to another namespace. Using it again for the new
  // title would either change what their property means or give the element two attributes of one
  // name.
  const std::string old = wrap_xmp_packet(
      "  <rdf:Description rdf:about=\"\" xmlns:dc=\"urn:other\" dc:title=\"theirs\"/>\n");
  DescriptiveUpdate u;
  u.title = {PropertyPresence::kValue, {{"x-default", "Ours"}}};
  auto out = update_descriptive_xmp(old, u, kUpdateTitle);
  ASSERT_TRUE(out && out->has_value()) << (out ? "" : out.error().message);
  EXPECT_NE((*out)->find("xmlns:ns1=\"http://purl.org/dc/elements/1.1/\""), std::string::npos);
  // Properties are identified by namespace and local name together, so a title in another
  // namespace is not the one being replaced.
  EXPECT_NE((*out)->find("dc:title=\"theirs\""), std::string::npos);
  EXPECT_EQ(read_descriptive_metadata(**out)->title.value,
            (std::vector<LangAltItem>{{"x-default", "Ours"}}));
}

// One namespace is never bound to two prefixes (Adobe's XMP Toolkit refuses such a packet), and
// a prefix bound to another namespace anywhere in the document is not reused.
TEST(XmpDescriptive, ANamespaceBoundElsewhereKeepsItsPrefix) {
  // The new properties go into the first Description, but the prefixes that matter are declared on
  // the second: xap for the XMP namespace, and digiKam for something else.
  const std::string old = wrap_xmp_packet(
      "  <rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"/>\n"
      "  <rdf:Description rdf:about=\"\" xmlns:xap=\"http://ns.adobe.com/xap/1.0/\"\n"
      "    xmlns:digiKam=\"urn:other\" xap:CreateDate=\"2005-09-07T15:01:43-07:00\"/>\n");
  DescriptiveUpdate u;
  u.rating = 3;
  u.pick = 1;
  auto out = update_descriptive_xmp(old, u, kUpdateRating | kUpdatePick);
  ASSERT_TRUE(out && out->has_value()) << (out ? "" : out.error().message);
  // The XMP namespace is declared on the first Description as xap, the prefix it has elsewhere,
  // and not as the usual xmp. The digiKam prefix is taken by another namespace, so its properties
  // get ns1. Pick 1 is written as PickLabel "3".
  EXPECT_NE((*out)->find("xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                         "xmlns:xap=\"http://ns.adobe.com/xap/1.0/\" "
                         "xmlns:ns1=\"http://www.digikam.org/ns/1.0/\" rdf:about=\"\"\n"
                         "    xap:Rating=\"3\"\n    ns1:PickLabel=\"3\"/>"),
            std::string::npos)
      << **out;
  EXPECT_EQ((*out)->find("xmlns:xmp="), std::string::npos);
  auto m = read_descriptive_metadata(**out);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rating, 3);
  EXPECT_EQ(m->pick, 1);
}

// exiftool as an independent reader and writer.
class Exiftool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The command exits with 0 only when the tool can be started. Skipping in SetUp keeps the test
    // body from running, so a machine without exiftool reports these tests as skipped and not
    // failed.
    if (std::system("exiftool -ver >/dev/null 2>&1") != 0) GTEST_SKIP() << "no exiftool";
    // The process id keeps two runs of the test binary at the same time apart. Tests within one
    // run use the same folder one after another, and TearDown removes it between them.
    dir_ = fs::temp_directory_path() / ("pelquora-xmp-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The arguments pass through a shell, so a value with a bar, a semicolon or a blank needs
  // quotes. Error output is joined to the normal output, so a warning from the tool breaks an
  // exact comparison and becomes visible.
  std::string run(const std::string& args) {
    std::string out;
    FILE* p = ::popen(("exiftool " + args + " 2>&1").c_str(), "r");
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  }
  fs::path dir_;
};

TEST_F(Exiftool, ReadsWhatWeWrite) {
  DescriptiveUpdate u;
  u.rating = 5;
  u.pick = -1;
  u.label = "Yellow";
  u.metadata_date = xmp_date_from_seconds(1714557600);
  auto out = update_descriptive_xmp(packet(" crs:Exposure2012=\"+0.50\""), u,
                                    kUpdateRating | kUpdatePick | kUpdateLabel);
  ASSERT_TRUE(out && out->has_value());
  const fs::path f = dir_ / "ours.xmp";
  std::ofstream(f, std::ios::binary) << **out;
  // Three -s options print bare values, one to a line, in the order of the tags asked for. A tag
  // that isn't found is left out, which shifts the lines and fails the comparison.
  const std::string tags =
      run("-s -s -s -XMP-xmp:Rating -XMP-xmp:Label -XMP-xmp:MetadataDate "
          "-XMP-crs:Exposure2012 -XMP-digiKam:PickLabel " +
          f.string());
  // The last line is the digiKam code 1 for pick -1, and the line before it is the exposure the
  // packet already had.
  EXPECT_EQ(tags, "5\nYellow\n2024:05:01 10:00:00Z\n+0.50\n1\n");
}

TEST_F(Exiftool, WeReadWhatItWrites) {
  const fs::path f = dir_ / "theirs.xmp";
  run("-o " + f.string() + " -XMP-xmp:Rating=4 -XMP-xmp:Label=Red -XMP-crs:Exposure2012=1.25");
  auto d = read_descriptive_metadata(read_file(f));
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->rating, 4);
  EXPECT_EQ(d->label, "Red");
  auto s = read_xmp_sidecar(f, read_file(f), true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->settings.at("Exposure2012"), "1.25");
}

TEST_F(Exiftool, ReadsTheDescriptiveFieldsWeWrite) {
  DescriptiveUpdate u;
  u.title = {PropertyPresence::kValue, {{"x-default", "Tower & sky"}}};
  u.creator = {PropertyPresence::kValue, {"Ann"}};
  u.keywords = {KeywordPath{{"Places", "France", "Paris"}, {}}};
  u.capture_date = XmpDateTime{"2024-05-01T10:00:00", {}, "+02:00"};
  u.gps = {PropertyPresence::kValue, GpsPosition{48.0 + 51.5 / 60, -(2.0 + 17.5 / 60), -12.5}};
  auto out = update_descriptive_xmp(
      packet(" crs:Exposure2012=\"+0.50\""), u,
      kUpdateTitle | kUpdateCreator | kUpdateKeywords | kUpdateCaptureDate | kUpdateGps);
  ASSERT_TRUE(out && out->has_value());
  const fs::path f = dir_ / "ours.xmp";
  std::ofstream(f, std::ios::binary) << **out;
  // -n prints plain numbers instead of formatted coordinates, and -sep joins the items of a list
  // on one line. The semicolon is quoted because the shell would end the command there.
  const std::string tags = run(
      "-s -s -s -n -sep ';' -XMP-dc:Title -XMP-dc:Creator -XMP-dc:Subject "
      "-XMP-lr:HierarchicalSubject -XMP-digiKam:TagsList -XMP-exif:DateTimeOriginal "
      "-XMP-exif:GPSLatitude -XMP-exif:GPSLongitude -XMP-exif:GPSAltitude -XMP-exif:GPSAltitudeRef "
      "-XMP-crs:Exposure2012 " +
      f.string());
  // The altitude -12.5 comes out as 12.5 with the reference 1, and the western longitude as a
  // negative number, so the sign has to survive in two different notations.
  EXPECT_EQ(tags,
            "Tower & sky\nAnn\nPlaces;France;Paris\nPlaces|France|Paris\nPlaces/France/Paris\n"
            "2024:05:01 10:00:00+02:00\n48.8583333333333\n-2.29166666666667\n12.5\n1\n+0.50\n");
}

TEST_F(Exiftool, WeReadTheDescriptiveFieldsItWrites) {
  const fs::path f = dir_ / "theirs.xmp";
  // Giving the creator twice makes a list of two. The bar in the keyword path is quoted against
  // the shell, and the # after GPSAltitudeRef writes the raw number 1, which makes the altitude
  // negative when read.
  run("-o " + f.string() +
      " -XMP-dc:Title=Tower -XMP-dc:Creator=Ann -XMP-dc:Creator=Bo -XMP-dc:Subject=Paris"
      " -XMP-lr:HierarchicalSubject='Places|Paris' -XMP-exif:DateTimeOriginal='2024:05:01 "
      "10:00:00.5+02:00' -XMP-exif:GPSLatitude=-33.5 -XMP-exif:GPSLongitude=151.25"
      " -XMP-exif:GPSAltitude=12 -XMP-exif:GPSAltitudeRef#=1 -XMP-xmp:Rating=3");
  auto d = read_descriptive_metadata(read_file(f));
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->title.value, (std::vector<LangAltItem>{{"x-default", "Tower"}}));
  EXPECT_EQ(d->creator.value, (std::vector<std::string>{"Ann", "Bo"}));
  // The subject "Paris" is the last part of the path, so it doesn't come back as a second keyword.
  EXPECT_EQ(d->keywords, (std::vector<std::vector<std::string>>{{"Places", "Paris"}}));
  EXPECT_EQ(d->capture_date, (XmpDateTime{"2024-05-01T10:00:00", "5", "+02:00"}));
  ASSERT_EQ(d->gps.state, PropertyPresence::kValue);
  EXPECT_NEAR(d->gps.value.latitude, -33.5, 1e-6);
  EXPECT_NEAR(d->gps.value.longitude, 151.25, 1e-6);
  EXPECT_EQ(d->gps.value.altitude, -12.0);
  // Our update of exiftool's packet keeps its rating and needs nothing a second time.
  DescriptiveUpdate u;
  u.keywords = {KeywordPath{{"Places", "Paris"}, {}}};
  u.rating = 3;
  auto out = update_descriptive_xmp(read_file(f), u, kUpdateKeywords | kUpdateRating);
  // The keywords read back equal, yet this call has to write: the packet made above has no digiKam
  // tag list, and its subjects lack "Places". Once the three lists agree, the next call finds
  // nothing to do.
  ASSERT_TRUE(out && out->has_value());
  EXPECT_FALSE(update_descriptive_xmp(**out, u, kUpdateKeywords | kUpdateRating)->has_value());
}

// The properties a flag, rating and label save owns (with the two stamps), by namespace URI and
// local name, and by the group and tag names exiftool and exiv2 print for them.
const std::set<std::pair<std::string, std::string>> kOwned = {
    {std::string(kNsXmp), "Rating"},
    {std::string(kNsXmp), "Label"},
    {std::string(kNsXmp), "MetadataDate"},
    {std::string(kNsXmp), "CreatorTool"},
    {std::string(kNsDigiKam), "PickLabel"},
    {std::string(kNsDigiKam), "ColorLabel"},
    {std::string(kNsMicrosoftPhoto), "Rating"},
    {std::string(kNsMicrosoftPhotoSlash), "Rating"},
};

// The packet written again by the merge without the owned properties, and, on its first
// top-level Description, without the namespace declarations that `original`'s first one lacks
// (a save declares the namespaces of its new properties there): what a save must keep.
std::string kept_part(const std::string& text, const std::string& original) {
  auto doc = parse_xmp_for_merge(text);
  auto old = parse_xmp_for_merge(original);
  if (!doc || !old) return "unparsable";
  const auto d = top_level_descriptions(doc->root);
  const auto od = top_level_descriptions(old->root);
  if (d.empty() || od.empty()) return "no description";
  // The list hands out const pointers, but they lead into doc, which is a local and not const, so
  // the declarations may be changed here. It has to happen before the merge below writes the tree
  // out.
  auto& decls = const_cast<XmlElement*>(d.front())->ns_decls;
  std::erase_if(decls, [&](const XmlNamespaceDecl& n) {
    return std::none_of(
        od.front()->ns_decls.begin(), od.front()->ns_decls.end(),
        [&](const XmlNamespaceDecl& o) { return o.prefix == n.prefix && o.uri == n.uri; });
  });
  // Each top-level Description is flagged and the owned names are marked as replaced, but no new
  // properties are given. The merge therefore drops them and writes the rest in its own normal
  // form.
  DescriptionMerge m;
  m.flagged_elements.insert(d.begin(), d.end());
  m.replaced_names = kOwned;
  std::string out;
  merge_xmp_description(doc->root, m, out);
  return out;
}

// The tool's lines for each file, without the owned tags and with the folder cut from names.
std::map<std::string, std::vector<std::string>> lines_by_file(const std::string& listing,
                                                              const fs::path& folder, bool exiv2) {
  static const std::set<std::string> kOwnedTags = {"[XMP-xmp] Rating",
                                                   "[XMP-xmp] Label",
                                                   "[XMP-xmp] MetadataDate",
                                                   "[XMP-xmp] CreatorTool",
                                                   "[XMP-digiKam] PickLabel",
                                                   "[XMP-digiKam] ColorLabel",
                                                   "[XMP-microsoft] RatingPercent",
                                                   "Xmp.xmp.Rating",
                                                   "Xmp.xmp.Label",
                                                   "Xmp.xmp.MetadataDate",
                                                   "Xmp.xmp.CreatorTool",
                                                   "Xmp.digiKam.PickLabel",
                                                   "Xmp.digiKam.ColorLabel",
                                                   "Xmp.MicrosoftPhoto.Rating"};
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(listing);
  std::string file;
  const std::string prefix = folder.string() + "/";
  for (std::string line; std::getline(in, line);) {
    // For a folder, exiftool puts a line of eight equals signs, a blank and the file name before
    // the tags of each file. The nine characters are cut, and the lines that follow belong to that
    // file.
    if (!exiv2 && line.starts_with("======== ")) {
      file = fs::path(line.substr(9)).filename().string();
      continue;
    }
    std::istringstream words(line);
    std::string first, second;
    // In exiftool's listing the first two words are the group in brackets and the tag, in exiv2's
    // the file and the full key. The branches below build the tag from them to match the set
    // above.
    words >> first >> second;
    std::string tag;
    if (exiv2) {
      if (!first.starts_with(prefix)) continue;
      file = fs::path(first).filename().string();
      tag = second;
      // The path differs between the two folders, so it is cut from the line. Left in, no line
      // from before a save would equal the one from after it.
      line = line.substr(first.size());
    } else {
      tag = first + " " + second;
    }
    if (file.empty() || kOwnedTags.contains(tag)) continue;
    out[file].push_back(line);
  }
  return out;
}

// A flag, rating and label save of every real sidecar and preset: the values read back in our
// reader, exiftool and exiv2, and everything we do not own stays. What stays is byte for byte
// the document written again (the merge's normalisations only), and exiftool and exiv2 list
// every other property with the same values, in the same order, before and after.
TEST_F(Exiftool, EverySampleRoundTripsKeepingWhatWeDoNotOwn) {
  if (!fs::exists(samples())) GTEST_SKIP() << "no xmpsamples";
  // exiv2 is optional. Without it the test still compares the readers and exiftool, and stops
  // before the last part.
  const bool have_exiv2 = std::system("exiv2 --version >/dev/null 2>&1") == 0;
  const fs::path before = dir_ / "before";
  const fs::path after = dir_ / "after";
  fs::create_directories(before);
  fs::create_directories(after);
  DescriptiveUpdate u;
  u.rating = 3;
  u.pick = 1;
  u.label = "Purple";
  u.creator_tool = "Pelquora AI Editor 0.3.0";
  u.metadata_date = "2024-05-01T10:00:00Z";
  int written = 0;
  for (const char* folder : {"sidecars", "presets", "other-tools"}) {
    for (const auto& entry : fs::directory_iterator(samples() / folder)) {
      const std::string name = entry.path().filename().string();
      const std::string text = read_file(entry.path());
      if (!read_descriptive_metadata(text)) continue;
      auto out = update_descriptive_xmp(text, u, kUpdateRating | kUpdatePick | kUpdateLabel);
      ASSERT_TRUE(out) << name << ": " << out.error().message;
      ASSERT_TRUE(out->has_value()) << name;
      const std::string& result = **out;
      EXPECT_TRUE(result.starts_with(std::string(kXpacketHeader) + "\n<")) << name;
      EXPECT_TRUE(result.ends_with(">\n" + std::string(kXpacketTrailer))) << name;
      auto m = read_descriptive_metadata(result);
      ASSERT_TRUE(m) << name;
      EXPECT_EQ(m->rating, 3) << name;
      EXPECT_EQ(m->pick, 1) << name;
      EXPECT_EQ(m->label, "Purple") << name;
      // The original goes through the same rewriting as the result, with itself as the reference,
      // so the merge's normal form cancels out. What can still differ is content that the save
      // lost, added or moved.
      EXPECT_EQ(kept_part(result, text), kept_part(text, text)) << name;
      auto s1 = read_xmp_sidecar("x.xmp", text, true);
      auto s2 = read_xmp_sidecar("x.xmp", result, true);
      // Some samples have no Camera Raw settings and fail in the sidecar reader. A save must not
      // change that in either direction, so the two outcomes are compared before the settings are.
      ASSERT_EQ(s1.has_value(), s2.has_value()) << name;
      if (s1) {
        EXPECT_EQ(s1->settings, s2->settings) << name;
      }
      // Files are numbered in the order they are written, because samples in different folders may
      // share a name. The same number in both folders pairs the packet before a save with the one
      // after it.
      const std::string file = std::to_string(written++) + ".xmp";
      std::ofstream(before / file, std::ios::binary) << text;
      std::ofstream(after / file, std::ios::binary) << result;
    }
  }
  // Unreadable samples are skipped in the loop, so without a lower bound the test would pass with
  // nothing checked.
  EXPECT_GE(written, 25);

  // -a keeps repeated tags, -G1 names the exact group and -struct leaves nested structures whole,
  // so a structure that is flattened or reordered shows up as a different line.
  const std::string kExiftool = "-XMP:all -a -G1 -s -struct ";
  const auto et_before = lines_by_file(run(kExiftool + before.string()), before, false);
  const auto et_after = lines_by_file(run(kExiftool + after.string()), after, false);
  // Each written file has to appear in the listing with something left after the owned tags are
  // removed, or the comparison below would have less to compare than it seems.
  EXPECT_EQ(et_before.size(), static_cast<std::size_t>(written));
  EXPECT_EQ(et_before, et_after);
  const std::string ratings =
      run("-s -s -s -XMP-xmp:Rating -XMP-xmp:Label -XMP-digiKam:PickLabel " + after.string() +
          "/0.xmp");
  EXPECT_EQ(ratings, "3\nPurple\n3\n");
  if (!have_exiv2) return;
  // The shell expands the file pattern, and error output is thrown away, because exiv2 refuses
  // some packets and its messages aren't part of the listing.
  auto exiv2 = [](const fs::path& folder) {
    std::string out;
    FILE* p = ::popen(("exiv2 -px " + folder.string() + "/*.xmp 2>/dev/null").c_str(), "r");
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  };
  const std::string seen_after = exiv2(after);
  const auto ex_before = lines_by_file(exiv2(before), before, true);
  const auto ex_after = lines_by_file(seen_after, after, true);
  for (const auto& [file, lines] : ex_before) {
    auto it = ex_after.find(file);
    ASSERT_NE(it, ex_after.end()) << file << "\n" << read_file(after / file);
    // exiv2 lists the properties schema by schema; a save moves the XMP basic schema forward.
    std::vector<std::string> a = lines, b = it->second;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    // The lines are joined into one text, so a failure shows where the two listings differ and not
    // just two long vectors.
    EXPECT_EQ(fmt::format("{}", fmt::join(a, "\n")), fmt::format("{}", fmt::join(b, "\n"))) << file;
  }
  // Every result of a packet exiv2 reads (it refuses two odd samples) reads with the rating.
  std::set<std::string> rated;
  std::istringstream listing(seen_after);
  for (std::string line; std::getline(listing, line);) {
    std::istringstream words(line);
    std::string file, key, type, size, value;
    // exiv2 prints the file, key, type, size and value in columns. The value is the fifth word,
    // and the rating is a single one, so splitting at blanks is enough.
    words >> file >> key >> type >> size >> value;
    if (key == "Xmp.xmp.Rating" && value == "3") rated.insert(fs::path(file).filename().string());
  }
  EXPECT_GE(ex_before.size(), 25u);
  for (const auto& [file, lines] : ex_before) EXPECT_TRUE(rated.contains(file)) << file;
}

}  // namespace
}  // namespace trevanoke::interop

namespace trevanoke::interop {
namespace {

// Declares crs alone, so the packets of the tests below have no descriptive properties unless they
// are added. As in packet(), attributes have to start with a space.
std::string crs_packet(const std::string& attributes, const std::string& children) {
  return wrap_xmp_packet(
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"" +
      attributes + ">\n" + children + "  </rdf:Description>\n");
}

// The name is used for the opening and the closing tag, and the items go in unescaped as
// ready-made rdf:li elements. An empty string gives a sequence without points.
std::string curve(const char* name, const std::string& items) {
  return fmt::format("<crs:{0}><rdf:Seq>{1}</rdf:Seq></crs:{0}>\n", name, items);
}

TEST(XmpStructured, CurvesAreCheckedWhenRead) {
  // The last argument chooses between two ways of handling damage. A preset is refused as a whole
  // with the reason, while a photo's own sidecar drops the broken curve and keeps the rest. The
  // exposure is there so that something is left to keep.
  auto read = [](const std::string& children, bool sidecar = false) {
    return read_xmp_sidecar("a.xmp", crs_packet(" crs:Exposure2012=\"1\"", children), sidecar);
  };
  std::string many;
  // 33 points are one more than allowed. The values run from 0 to 224 in equal steps, so each
  // point is valid by itself and the count is the sole reason for the refusal.
  for (int i = 0; i < 33; ++i) many += fmt::format("<rdf:li>{}, {}</rdf:li>", i * 7, i * 7);
  const std::pair<std::string, const char*> cases[] = {
      {curve("ToneCurvePV2012", "<rdf:li>0, 0, 0</rdf:li><rdf:li>255, 255</rdf:li>"),
       "Invalid curve point"},
      {curve("ToneCurvePV2012", "<rdf:li/><rdf:li>255, 255</rdf:li>"), "Empty curve point"},
      {curve("ToneCurvePV2012Red", many), "Curve needs 2–32 points"},
      {curve("ToneCurve", "<rdf:li>0, x</rdf:li><rdf:li>255, 255</rdf:li>"),
       "invalid float literal"},
  };
  for (const auto& [children, message] : cases) {
    auto r = read(children);
    ASSERT_FALSE(r) << children;
    EXPECT_EQ(r.error().message, message);
    // A photo's own edit loses that curve alone, with a note naming it and its text.
    auto edit = read(children, true);
    ASSERT_TRUE(edit) << children;
    EXPECT_TRUE(edit->curves.empty()) << children;
    EXPECT_EQ(edit->settings.at("Exposure2012"), "1");
    ASSERT_EQ(edit->warnings.size(), 1u) << children;
    EXPECT_TRUE(edit->warnings[0].starts_with("ToneCurve")) << edit->warnings[0];
    EXPECT_TRUE(edit->warnings[0].ends_with("can't be read; that setting is left out"));
  }
  EXPECT_EQ(
      read(curve("ToneCurve", "<rdf:li>Standard</rdf:li>"), true)->warnings,
      std::vector<std::string>{"ToneCurve \"Standard\" can't be read; that setting is left out"});
  // The same curve stands twice, with first points 0, 0 and 0, 10. The lists aren't joined or
  // refused as repeated; the second one wins.
  auto twice = read(curve("ToneCurve", "<rdf:li>0, 0</rdf:li><rdf:li>255, 255</rdf:li>") +
                    curve("ToneCurve", "<rdf:li>0, 10</rdf:li><rdf:li>255, 255</rdf:li>"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->curves.at("ToneCurve")[0][1], 10 / 255.0f);  // the later list replaces
  // The packet writer writes a curve the recipe lacks as an empty sequence: no curve, not a
  // damaged packet. One point is still too few.
  auto empty = read(curve("ToneCurvePV2012", "") + curve("ToneCurvePV2012Red", ""));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->curves.empty());
  EXPECT_EQ(read(curve("ToneCurvePV2012", "<rdf:li>0, 0</rdf:li>")).error().message,
            "Curve needs 2–32 points");
}

TEST(XmpStructured, LooksListsAndStructuredValues) {
  // The look's own name, amount and identifier are attributes of the inner Description, and its
  // greyscale switch sits one level deeper, in crs:Parameters.
  const std::string look =
      "<crs:Look><rdf:Description crs:Name=\"Vivid\" crs:Amount=\"0.5\" crs:UUID=\"ABC\">"
      "<crs:Parameters><rdf:Description crs:ConvertToGrayscale=\"True\"/></crs:Parameters>"
      "</rdf:Description></crs:Look>\n";
  const std::string minus =
      "-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1";
  // The path matters here. The packet has no crs:Name or crs:Group at its top level, so the name
  // "Soft" comes from the file name and the group "Portraits" from its folder.
  auto s = read_xmp_sidecar(
      "Portraits/Soft.xmp",
      crs_packet("", look + "<crs:PointColors><rdf:Seq><rdf:li>" + minus +
                         "</rdf:li></rdf:Seq></crs:PointColors>\n"
                         "<crs:ColorVariance><rdf:Seq><rdf:li>1</rdf:li><rdf:li>2</rdf:li>"
                         "</rdf:Seq></crs:ColorVariance>\n"
                         "<crs:RetouchAreas><rdf:Seq><rdf:li rdf:parseType=\"Resource\">"
                         "<crs:SpotType>heal</crs:SpotType><crs:Masks><rdf:Seq><rdf:li "
                         "crs:What=\"Mask/Circle\" crs:X=\"0.5\"/></rdf:Seq></crs:Masks>"
                         "</rdf:li></rdf:Seq></crs:RetouchAreas>\n"
                         "<crs:RedEyeInfo><rdf:Seq/></crs:RedEyeInfo>\n"),
      false);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->look_name, "Vivid");
  // The look's values share one map with the ordinary settings, and their prefixed keys keep them
  // from being mixed up with a setting of the packet itself.
  EXPECT_EQ(s->settings.at("TrevanokeLookAmount"), "0.5");
  EXPECT_EQ(s->settings.at("TrevanokeLookUUID"), "ABC");
  EXPECT_EQ(s->settings.at("TrevanokeLookGrayscale"), "True");
  EXPECT_EQ(s->settings.at("PointColors"), "");  // the empty placeholder
  // A list of plain values is flattened into one string with "; " between the items, whereas a
  // list of structures, such as RetouchAreas, is kept as a tree.
  EXPECT_EQ(s->settings.at("ColorVariance"), "1; 2");
  EXPECT_EQ(s->name, "Soft");
  EXPECT_EQ(s->group, "Portraits");
  ASSERT_TRUE(s->structured.contains("RetouchAreas"));
  EXPECT_FALSE(s->structured.contains("RedEyeInfo"));  // an empty list is dropped
  const CrsValue& areas = s->structured.at("RetouchAreas");
  ASSERT_EQ(areas.kind, CrsValue::Kind::kList);
  ASSERT_EQ(areas.list.size(), 1u);
  // Fields of a structure may be written as child elements, like SpotType, or as attributes, like
  // What on the mask. Both are found through field(), so code using the tree doesn't depend on the
  // form.
  EXPECT_EQ(areas.list[0].field("SpotType")->text, "heal");
  EXPECT_EQ(areas.list[0].field("Masks")->list[0].field("What")->text, "Mask/Circle");

  // The amount is a factor and the limits are given in percent: 3 would be 300% and is beyond
  // 200%. The message quotes the number as it stands in the packet.
  auto bad = read_xmp_sidecar(
      "a.xmp",
      crs_packet("", "<crs:Look><rdf:Description crs:Name=\"L\" crs:Amount=\"3\"/></crs:Look>"),
      false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Profile Amount 3 is outside 0–200%");
  // A look alone is no preset; read as a sidecar it is a record.
  const std::string only_look =
      crs_packet("", "<crs:Look><rdf:Description crs:Name=\"L\"/></crs:Look>");
  EXPECT_EQ(read_xmp_sidecar("a.xmp", only_look, false).error().message, "No camera settings");
  EXPECT_TRUE(read_xmp_sidecar("a.xmp", only_look, true));
}

TEST(XmpStructured, TheGroupRepairIsNoted) {
  // The Group element is closed twice, so the text isn't well-formed and an XML parser would
  // refuse it. The reader has to remove the extra line before parsing, and the warning tells the
  // user that what was read differs from the file.
  const std::string text = crs_packet(
      " crs:Exposure2012=\"1\"",
      "   <crs:Group>\n    <rdf:Alt><rdf:li xml:lang=\"x-default\">G</rdf:li></rdf:Alt>\n"
      "   </crs:Group>\n   </crs:Group>\n");
  auto s = read_xmp_sidecar("a.xmp", text, false);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->group, "G");
  EXPECT_EQ(s->warnings,
            std::vector<std::string>{
                "Recovered duplicated XML Group closing tag; original file unchanged"});
}

TEST(XmpSidecar, ReadsOnlyTheRdfBlockHoldingTheCameraRawDescription) {
  constexpr std::string_view kDecl =
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
      "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"";
  // The first block has nothing of Camera Raw, the second holds the settings, the third repeats
  // the same rdf:about with settings of its own that must not leak in.
  const std::string text = fmt::format(
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      " <rdf:RDF {0}><rdf:Description rdf:about=\"\"/></rdf:RDF>\n"
      " <rdf:RDF {0}>\n"
      "  <rdf:Description rdf:about=\"\" crs:Exposure2012=\"+1.00\"/>\n"
      "  <rdf:Description rdf:about=\"\"><crs:Contrast2012>5</crs:Contrast2012>"
      "</rdf:Description>\n"
      " </rdf:RDF>\n"
      " <rdf:RDF {0}><rdf:Description rdf:about=\"\" crs:Shadows2012=\"9\"/></rdf:RDF>\n"
      "</x:xmpmeta>",
      kDecl);
  auto s = read_xmp_sidecar("a.xmp", text, true);
  ASSERT_TRUE(s) << s.error().message;
  // Settings from two Descriptions of the same block are joined, one an attribute and the other an
  // element. Comparing the whole map also shows that the third block's Shadows2012 stayed out,
  // which looking up single keys would not.
  EXPECT_EQ(s->settings, (std::map<std::string, std::string, std::less<>>{
                             {"Contrast2012", "5"}, {"Exposure2012", "+1.00"}}));
}

TEST(XmpSidecar, GroupRepairEndsEveryKeptLineWithALineFeed) {
  struct Case {
    std::string_view in;
    std::string_view out;
    bool repaired;
  };
  // Line ends become single line feeds, and one is added after a last line without any; blank
  // lines and indentation stay. Closing Group lines that directly follow another are all dropped,
  // whatever blanks surround them. In the last row the second tag shares its line with <x/>, so
  // the line is kept and nothing is reported.
  const Case cases[] = {
      {"<a>\n</a>", "<a>\n</a>\n", false},
      {"<a>\r\n</a>\r\n", "<a>\n</a>\n", false},
      {"  <b/>  \n\n", "  <b/>  \n\n", false},
      {" </crs:Group>\n\t</crs:Group> \n</crs:Group>", " </crs:Group>\n", true},
      {"</crs:Group>\n<x/></crs:Group>", "</crs:Group>\n<x/></crs:Group>\n", false},
  };
  for (const Case& c : cases) {
    // Reset for each row, so a repair reported for one input can't carry over to the next.
    bool repaired = false;
    EXPECT_EQ(repair_group_lines(c.in, &repaired), c.out) << c.in;
    EXPECT_EQ(repaired, c.repaired) << c.in;
  }
}

}  // namespace
}  // namespace trevanoke::interop

namespace trevanoke::interop {
namespace {

// A crafted packet of many namespace declarations and many elements below them is updated in
// one pass (the prefix search and the merge's scopes are hash lookups, not rescans).
TEST(XmpDescriptive, ManyDeclarationsAndElementsStayLinear) {
  std::string decls;
  std::string children;
  // Each of the 30000 children uses a prefix of its own, so each one needs a lookup among 30000
  // declarations. Searching the list every time would take up to 900 million steps, and a lost
  // hash lookup shows as a far longer run.
  for (int i = 0; i < 30000; ++i) {
    decls += fmt::format(" xmlns:p{}=\"urn:n{}\"", i, i);
    children += fmt::format("<p{}:e/>", i);
  }
  std::string more;
  // These are further top-level Descriptions, each with its own declaration. The update has to
  // visit them all for old ratings and free prefixes, and the merge opens and closes a scope for
  // each.
  for (int i = 0; i < 30000; ++i) more += "<rdf:Description xmlns:q=\"urn:q\"/>";
  const std::string text = wrap_xmp_packet("  <rdf:Description rdf:about=\"\"" + decls + ">" +
                                           children + "</rdf:Description>\n" + more + "\n");
  DescriptiveUpdate u;
  u.rating = 3;
  auto out = update_descriptive_xmp(text, u, kUpdateRating);
  ASSERT_TRUE(out && out->has_value()) << (out ? "" : out.error().message);
  // The rating has to be found again in the same large packet, so the reader goes over all its
  // declarations and elements once more.
  EXPECT_EQ(read_descriptive_metadata(**out)->rating, 3);
}

}  // namespace
}  // namespace trevanoke::interop

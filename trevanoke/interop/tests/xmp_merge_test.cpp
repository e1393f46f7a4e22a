// The Description merge: a packet written again keeps its elements, attributes, comments and
// processing instructions; replaced properties leave no empty lines; new properties land on the
// target in the fixed layout.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "trevanoke/interop/xmp_descriptive.h"
#include "trevanoke/interop/xmp_document.h"
#include "trevanoke/interop/xmp_merge.h"
#include "trevanoke/interop/xmp_sidecar.h"

namespace trevanoke::interop {
namespace {

// The head and tail wrap the Descriptions of a test. Their line breaks and indents matter, because
// the expected strings below include the whitespace that the merge keeps.
const std::string kHead =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
const std::string kTail = " </rdf:RDF>\n</x:xmpmeta>";

// Parses the text, fills in the parts of the merge that refer to elements of the parsed tree, and
// returns the written result. The merge is taken by value, so a caller can use the same one again
// without the flags and target of an earlier document.
std::string merged(const std::string& text, DescriptionMerge m, bool flag_all = true,
                   bool target_first = true) {
  auto doc = parse_xmp_for_merge(text);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().message);
  // The failed expectation above does not end the function, so this keeps the code below from
  // using an absent document.
  if (!doc) return {};
  const auto d = top_level_descriptions(doc->root);
  // Flagging comes after parsing because the flags refer to elements of this very tree. Replaced
  // names are removed from flagged elements; the target alone receives the new properties.
  if (flag_all) m.flagged_elements.insert(d.begin(), d.end());
  if (target_first && !d.empty()) m.target = d.front();
  // New lists are written with rdf:Bag, rdf:Seq, rdf:Alt and rdf:li, so the writer needs a prefix
  // for that namespace.
  m.prefixes.emplace_back(std::string(kNsRdf), "rdf");
  std::string out;
  merge_xmp_description(doc->root, m, out);
  EXPECT_TRUE(parse_xml(out)) << out;
  return out;
}

TEST(XmpMerge, NothingReplacedKeepsTheDocumentWithItsNormalisations) {
  const std::string text =
      kHead +
      "  <!-- kept -->\n"
      "  <rdf:Description rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/' "
      "xmp:Label='a&#9;b'>\n"
      "   <?app data?>\n"
      "   <xmp:Note><![CDATA[1 < 2]]> &gt; done</xmp:Note>\n"
      "   <xmp:Title xml:lang=\"en\">T</xmp:Title>\n"
      "   <xmp:Empty></xmp:Empty>\n"
      "  </rdf:Description>\n" +
      kTail;
  // With no flags and no target the merge is a plain rewrite, so the differences checked below
  // come from the writer alone.
  const std::string out = merged(text, {}, false, false);
  EXPECT_NE(out.find("<!-- kept -->"), std::string::npos);
  // Declarations first, then the attributes in double quotes, re-escaped.
  EXPECT_NE(out.find("<rdf:Description xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" rdf:about=\"\" "
                     "xmp:Label=\"a&#x9;b\">"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<?app data?>"), std::string::npos);
  // The CDATA section comes back as ordinary text, with its less-than sign escaped. The content is
  // the same, the spelling is not.
  EXPECT_NE(out.find("<xmp:Note>1 &lt; 2 &gt; done</xmp:Note>"), std::string::npos);
  // The xml prefix is predefined, so it is kept although the document has no declaration for it.
  EXPECT_NE(out.find("<xmp:Title xml:lang=\"en\">T</xmp:Title>"), std::string::npos);
  EXPECT_NE(out.find("<xmp:Empty/>"), std::string::npos);
  // The rdf binding is declared once, on the element that declared it.
  EXPECT_EQ(out.find("xmlns:rdf", out.find("xmlns:rdf") + 1), std::string::npos);
}

TEST(XmpMerge, ReplacedPropertiesGoWithTheirLineAndNewOnesLandOnTheTarget) {
  const std::string text =
      kHead +
      "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmp:Rating=\"2\" xmp:Label=\"Red\">\n"
      "   <dc:subject>\n    <rdf:Bag>\n     <rdf:li>old</rdf:li>\n    </rdf:Bag>\n   "
      "</dc:subject>\n"
      "   <dc:rights>kept</dc:rights>\n"
      "  </rdf:Description>\n"
      "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
      "xmp:Rating=\"4\"/>\n" +
      kTail;
  DescriptionMerge m;
  // Rating is both replaced and new. Removal covers the two flagged Descriptions, with ratings 2
  // and 4, while the new value 5 goes to the first one, so the packet ends up with a single
  // rating.
  m.replaced_names = {{std::string(kNsXmp), "Rating"},
                      {"http://purl.org/dc/elements/1.1/", "subject"}};
  m.new_attributes = {{std::string(kNsXmp), "Rating", "5"}};
  // The three new elements cover a filled list, a language alternative without entries and an
  // empty list. The ampersand has to come out escaped.
  m.new_elements.push_back(
      ListElement{"http://purl.org/dc/elements/1.1/", "subject", "Bag", {"new & shiny"}});
  m.new_elements.push_back(LangAltElement{"http://purl.org/dc/elements/1.1/", "title", {}});
  m.new_elements.push_back(ListElement{"http://purl.org/dc/elements/1.1/", "creator", "Seq", {}});
  m.prefixes = {{std::string(kNsXmp), "xmp"}, {"http://purl.org/dc/elements/1.1/", "dc"}};
  const std::string out = merged(text, m);
  // A kept attribute stays where it was, and the new one follows on a line of its own.
  EXPECT_NE(out.find("xmp:Label=\"Red\"\n    xmp:Rating=\"5\">"), std::string::npos) << out;
  EXPECT_EQ(out.find("xmp:Rating=\"2\""), std::string::npos);
  EXPECT_EQ(out.find("xmp:Rating=\"4\""), std::string::npos);  // flagged, so gone there too
  EXPECT_EQ(out.find("<rdf:li>old</rdf:li>"), std::string::npos);
  // The old subject takes the whitespace before it along, so rights follows the start tag
  // directly. The indent that stood before the end tag is kept, which is why a line of two spaces
  // precedes the new elements. An alternative without entries still gets an empty x-default item,
  // whereas the empty list becomes a self-closed Seq.
  EXPECT_NE(out.find(">\n   <dc:rights>kept</dc:rights>\n  \n"
                     "   <dc:subject>\n    <rdf:Bag>\n     <rdf:li>new &amp; shiny</rdf:li>\n"
                     "    </rdf:Bag>\n   </dc:subject>\n"
                     "   <dc:title>\n    <rdf:Alt>\n     <rdf:li xml:lang=\"x-default\"></rdf:li>\n"
                     "    </rdf:Alt>\n   </dc:title>\n"
                     "   <dc:creator>\n    <rdf:Seq/>\n   </dc:creator>\n  </rdf:Description>"),
            std::string::npos)
      << out;
}

TEST(XmpMerge, UnflaggedElementsKeepReplacedNamesAndEmptyTargetsOpen) {
  const std::string text = kHead +
                           "  <rdf:Description rdf:about=\"\" "
                           "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"2\"/>\n" +
                           kTail;
  DescriptionMerge m;
  m.replaced_names = {{std::string(kNsXmp), "Rating"}};
  // The name is listed as replaced, but the element is not flagged, so its rating stays.
  EXPECT_NE(merged(text, m, false, false).find("xmp:Rating=\"2\""), std::string::npos);
  m.new_elements.push_back(ListElement{std::string(kNsXmp), "Tags", "Bag", {"a"}});
  m.prefixes = {{std::string(kNsXmp), "xmp"}};
  // The target was self-closed. It has to be opened with a start and an end tag to hold the new
  // child.
  const std::string out = merged(text, m);
  EXPECT_NE(out.find("rdf:about=\"\">\n   <xmp:Tags>"), std::string::npos) << out;
  EXPECT_NE(out.find("   </xmp:Tags>\n  </rdf:Description>"), std::string::npos);
}

// Without the empty xmlns on b, a reader would place b and c in the default namespace of a. One
// undeclaration is enough, since c inherits it from b.
TEST(XmpMerge, UnqualifiedElementsUnderADefaultNamespaceGetAnUndeclaration) {
  const std::string text = "<a xmlns=\"urn:one\"><b xmlns=\"\"><c/></b></a>";
  auto doc = parse_xmp_for_merge(text);
  ASSERT_TRUE(doc);
  std::string out;
  merge_xmp_description(doc->root, {}, out);
  EXPECT_EQ(out, "<a xmlns=\"urn:one\"><b xmlns=\"\"><c/></b></a>");
  auto again = parse_xml(out);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->root.elements[0].ns.empty());
}

// Every real sidecar written again without a change reads back with the same settings and
// descriptive values.
TEST(XmpMerge, RealSidecarsReadTheSameAfterAMerge) {
  const std::filesystem::path root = "../shared/xmpsamples";
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "no xmpsamples";
  int seen = 0;
  for (const char* folder : {"sidecars", "other-tools", "presets"}) {
    for (const auto& entry : std::filesystem::directory_iterator(root / folder)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      const std::string text = s.str();
      auto doc = parse_xmp_for_merge(text);
      // A sample that does not parse is passed over and not counted in seen.
      if (!doc) continue;
      std::string out;
      merge_xmp_description(doc->root, {}, out);
      ASSERT_TRUE(parse_xml(out)) << entry.path();
      auto a = read_xmp_sidecar("x", text, true);
      // Both reads get the same name and flag, so a difference can come only from the rewritten
      // text.
      auto b = read_xmp_sidecar("x", out, true);
      // A sample that the reader rejects must be rejected after the merge too; the settings are
      // compared only where both reads succeed.
      ASSERT_EQ(a.has_value(), b.has_value()) << entry.path();
      if (a) {
        EXPECT_EQ(a->settings, b->settings) << entry.path();
      }
      auto da = read_descriptive_metadata(text);
      auto db = read_descriptive_metadata(out);
      ASSERT_EQ(da.has_value(), db.has_value()) << entry.path();
      if (da) {
        EXPECT_EQ(da->rating, db->rating);
        EXPECT_EQ(da->label, db->label);
        EXPECT_EQ(da->pick, db->pick);
      }
      ++seen;
    }
  }
  // Guards against a pass that compared nothing, for example with almost empty folders.
  EXPECT_GE(seen, 20);
}

}  // namespace
}  // namespace trevanoke::interop

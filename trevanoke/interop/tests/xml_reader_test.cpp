/*
 * Feeds short XML texts to parse_xml and checks the tree it builds, the input it refuses and its
 * resource limits. The first test goes down from the root by find_first_element, child_elements
 * and attribute, matching names by namespace and local part. The others check for an error in
 * place of a tree, with a few accepted texts as a contrast.
 */
#include "trevanoke/interop/xml_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace trevanoke::interop {
namespace {

constexpr std::string_view kRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

TEST(XmlReader, ReadsNamespacesAttributesAndTextInOrder) {
  const std::string xml =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='" + std::string(kRdf) +
      "'><rdf:Description xmlns:h='http://ns.adobe.com/hdr-gain-map/1.0/' h:Version='1.0'>"
      "<h:GainMapMax>a<!-- c -->b</h:GainMapMax><plain>t</plain></rdf:Description></rdf:RDF>"
      "</x:xmpmeta>";
  auto doc = parse_xml(xml);
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_TRUE(doc->root.is("adobe:ns:meta/", "xmpmeta"));
  const XmlElement* rdf = find_first_element(doc->root, kRdf, "RDF");
  ASSERT_NE(rdf, nullptr);
  const XmlElement& desc = rdf->child_elements().at(0);
  const XmlAttribute* v = desc.attribute("http://ns.adobe.com/hdr-gain-map/1.0/", "Version");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->value, "1.0");
  ASSERT_EQ(desc.child_elements().size(), 2u);
  // The comment between the two letters splits the text but is not part of it.
  EXPECT_EQ(desc.child_elements()[0].text(), "ab");
  // An element without a prefix has an empty namespace here, as no default one is declared.
  EXPECT_EQ(desc.child_elements()[1].ns, "");
  EXPECT_EQ(desc.child_elements()[1].local, "plain");
}

TEST(XmlReader, RefusesDoctypeEntitiesAndMalformedText) {
  // The first text shows that a document type is refused even when it declares nothing.
  const char* refused[] = {
      "<!DOCTYPE a><a/>",
      "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
      "<!DOCTYPE a [<!ENTITY l0 'ha'><!ENTITY l1 '&l0;&l0;&l0;&l0;'>]><a>&l1;</a>",
      "<!DOCTYPE a SYSTEM 'file:///etc/passwd'><a/>",
      "<a>&undeclared;</a>",
      "<a><b></a>",
      "",
      "text only",
  };
  for (const char* text : refused) {
    auto doc = parse_xml(text);
    EXPECT_FALSE(doc) << text;
  }
  // The predefined entities and character references are ordinary XML.
  auto ok = parse_xml("<a>&lt;&amp;&#65;</a>");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->root.text(), "<&A");
}

TEST(XmlReader, BoundsDepthSizeAndNodes) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  for (int i = 0; i < 300; ++i) deep += "</a>";
  auto r = parse_xml(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::ErrorKind::kTooLarge);
  // The same 300 levels pass once max_depth is 300, so the bound is inclusive and the default lies
  // below it.
  XmlLimits small;
  small.max_depth = 300;
  EXPECT_TRUE(parse_xml(deep, small));

  small.max_bytes = 10;
  EXPECT_FALSE(parse_xml("<a>0123456789</a>", small));

  // Four elements exceed three nodes; three just fit.
  XmlLimits few;
  few.max_nodes = 3;
  EXPECT_FALSE(parse_xml("<a><b/><c/><d/></a>", few));
  EXPECT_TRUE(parse_xml("<a><b/><c/></a>", few));
}

}  // namespace
}  // namespace trevanoke::interop

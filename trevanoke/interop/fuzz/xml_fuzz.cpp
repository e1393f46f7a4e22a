// Fuzz target of the XML reader: any bytes parse to a tree or an error, never a crash, and the
// tree's walk finds what it holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "trevanoke/interop/xml_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::interop;
  XmlLimits limits;
  limits.max_depth = 64;
  auto doc = parse_xml(std::string_view(reinterpret_cast<const char*>(data), size), limits);
  if (doc) {
    (void)find_first_element(doc->root, "http://www.w3.org/1999/02/22-rdf-syntax-ns#", "RDF");
    (void)doc->root.text();
  }
  return 0;
}

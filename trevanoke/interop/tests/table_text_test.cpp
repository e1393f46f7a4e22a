// Adobe table texts (base85 around a zlib stream) and the Lightroom Enhance filter lists whose
// settings they carry: real RGB tables of a Camera Raw preset, checked against Python's zlib,
// and filter tables compressed here with zlib.
#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "trevanoke/interop/table_text.h"
#include "trevanoke/interop/xmp_sidecar.h"

namespace trevanoke::interop {
namespace {

namespace fs = std::filesystem;

// A character's position is its digit value, from 0 for '0' to 84 for '#'. The set has no double
// quote, ampersand or angle bracket, so the encoded text can stand in an XML attribute without
// escaping.
constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?`'|()[]{}@%$#";

// Base85 of raw bytes as Adobe writes it: little-endian groups of four, least significant digit
// first, a final group of n bytes as n + 1 digits.
std::string base85(const std::vector<uint8_t>& bytes) {
  // A trace: the single byte 'a' is 97, so the digits are 97 % 85 = 12 and then 1, written "c1".
  // The bytes 1, 2, 3 form 0x030201 and give four digits, "6or0".
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::size_t n = std::min<std::size_t>(4, bytes.size() - i);
    uint32_t x = 0;
    for (std::size_t k = 0; k < n; ++k) x |= static_cast<uint32_t>(bytes[i + k]) << (8 * k);
    for (std::size_t k = 0; k < (n == 4 ? 5 : n + 1); ++k) {
      out += kAlphabet[x % 85];
      x /= 85;
    }
  }
  return out;
}

// The length is a parameter of its own rather than rest.size(), so a test can store a length that
// disagrees with the stream behind it.
std::vector<uint8_t> with_length(uint32_t length, const std::vector<uint8_t>& rest) {
  std::vector<uint8_t> out;
  out.reserve(rest.size() + 4);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  for (uint8_t b : rest) out.push_back(b);
  return out;
}

// compressBound gives the worst-case size for the buffer; compress then overwrites size with the
// number of bytes it used. The failure check is an EXPECT because gtest's ASSERT macros return
// void and would not compile in a function with a result.
std::vector<uint8_t> deflate(std::string_view data) {
  uLongf size = compressBound(data.size());
  std::vector<uint8_t> out(size);
  EXPECT_EQ(compress(out.data(), &size, reinterpret_cast<const Bytef*>(data.data()), data.size()),
            Z_OK);
  // Cuts off the unused tail, which would otherwise be encoded as extra bytes after the stream.
  out.resize(size);
  return out;
}

// The stored length is that of the data before compression, not of the zlib stream. The decoder
// needs it to bound the inflated size.
std::string table_text(std::string_view data) {
  return base85(with_length(static_cast<uint32_t>(data.size()), deflate(data)));
}

TEST(TableText, DecodesRealRgbTablesOfAPreset) {
  // The path is relative, so the test finds its sample only when run from a directory beside
  // shared; elsewhere it is skipped, not failed.
  const fs::path file = "../shared/xmpsamples/presets/pk_example-preset2_v13.2_rgbtable.xmp";
  if (!fs::exists(file)) GTEST_SKIP() << "no xmpsamples";
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string xmp = s.str();
  // Sizes and CRC-32 of the inflated tables as Python's zlib gives them.
  const std::vector<std::tuple<std::string, std::size_t, uLong>> expected = {
      {"Table_E1095149FDB39D7A057BAB208837E2E1", 110616, 0xfd547c12},
      {"Table_7022379D5973F88118109B1C15250BF3", 196652, 0x8b9b3ee4}};
  for (const auto& [key, size, crc] : expected) {
    // Searching for the name together with the equals sign and opening quote finds the attribute
    // itself and not a mention of the name elsewhere. The + 2 below steps over those two
    // characters.
    const std::size_t at = xmp.find(key + "=\"");
    ASSERT_NE(at, std::string::npos) << key;
    const std::size_t begin = at + key.size() + 2;
    // The value ends at the next double quote, which cannot be a base85 digit.
    const std::string text = xmp.substr(begin, xmp.find('"', begin) - begin);
    auto bytes = decode_table_text(text);
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(bytes->size(), size) << key;
    // The size alone would not show wrong bytes of the right count, so the checksum covers the
    // content.
    EXPECT_EQ(crc32(0, bytes->data(), static_cast<uInt>(bytes->size())), crc) << key;
  }
}

// Each added letter lengthens the short zlib streams by one byte, so the data from "" to "abcd"
// takes the last base85 group through its possible lengths. Empty data is valid too: it decodes to
// an empty table, not to an error.
TEST(TableText, IgnoresWhiteSpaceAndRoundTripsEveryTailLength) {
  for (std::string data : {"", "a", "ab", "abc", "abcd", "Lightroom filter table"}) {
    std::string text = table_text(data);
    // Works from the end to the front so that an insertion does not shift the positions still to
    // come. A step of seven does not line up with the five-digit groups, so breaks fall inside
    // groups as well as between them. The min stops the unsigned index at 0 instead of letting it
    // wrap.
    for (std::size_t i = text.size(); i > 0; i -= std::min<std::size_t>(i, 7))
      text.insert(i, "\n ");
    auto bytes = decode_table_text(text);
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), data);
  }
}

TEST(TableText, NamesEachFault) {
  // A thousand equal characters give a known inflated length, 1000, and the cases below store 999,
  // 1000 or 1001 against it.
  const std::string good = table_text(std::string(1000, 'x'));
  std::vector<uint8_t> stream = deflate(std::string(1000, 'x'));
  std::vector<uint8_t> cut = stream;
  // Half the stream with the true length in front: the input runs out before inflation is done.
  cut.resize(cut.size() / 2);
  std::vector<uint8_t> garbage = {0x78, 0x9c, 0xff, 0xff, 0xff, 0xff};
  // Each text breaks one rule of the format. The lone digit follows whole groups, as good.size() %
  // 5 digits are dropped first, and one digit is too few for even one byte. "#####" is five times
  // digit 84, which is 85^5 - 1 = 4437053124 and above the 32-bit maximum of 4294967295. Three
  // bytes cannot hold the four-byte length. A length of 1001 leaves the stream one byte short, and
  // 999 leaves it one byte over.
  const struct {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"character outside the alphabet", good.substr(0, 10) + "~" + good.substr(10),
       "Invalid base85 character in table text"},
      {"final group of one digit", good.substr(0, good.size() - good.size() % 5) + "0",
       "Truncated base85 table text"},
      {"group above 32 bits", "#####", "Base85 table text overflows 32 bits"},
      {"no room for the length", base85({1, 2, 3}), "Truncated table data"},
      {"stream cut short", base85(with_length(1000, cut)), "Truncated compressed table data"},
      {"stream shorter than its length", base85(with_length(1001, stream)),
       "Truncated compressed table data"},
      {"stream longer than its length", base85(with_length(999, stream)),
       "Compressed table data is oversized"},
      {"length above the table bound", base85(with_length(0xffffffff, stream)),
       "Compressed table data is oversized"},
      {"not a zlib stream", base85(with_length(10, garbage)), "Corrupt compressed table data"},
      {"text above 16,000,000 bytes", std::string(16'000'001, ' '), "Table text is too large"},
  };
  for (const auto& c : cases) {
    auto r = decode_table_text(c.text);
    ASSERT_FALSE(r) << c.name;
    // The prefix comparison leaves room for detail after the fixed part of the message.
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.name << ": " << r.error().message;
  }
  // Exactly 16,000,000 characters are accepted, one more is refused above. The limit applies to
  // the text as given, spaces included, not to the digits left after skipping them.
  EXPECT_TRUE(decode_table_text(std::string(16'000'000 - good.size(), ' ') + good));
}

TEST(TableText, ABombStopsAtTheStoredLength) {
  // 50 MB of zeros claimed as 1 KB: inflation stops at the bound, not at the end of the stream.
  const std::vector<uint8_t> bomb = deflate(std::string(50'000'000, '\0'));
  // The four-byte length says 1024 while the stream would give 50,000,000 bytes. The error must be
  // of the size kind, not a report of corrupt data.
  auto r = decode_table_text(base85(with_length(1024, bomb)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::ErrorKind::kTooLarge);
}

// A decoded Lightroom filter table: 12 bytes, the length of the text, then the text.
std::string raw_table(const std::string& xml, int length_delta = 0) {
  // The first 12 bytes are plain filler, and the tables built on them still read correctly, so the
  // reader takes nothing from their values.
  std::string raw(12, 'h');
  // The sum is made in signed arithmetic so that length_delta may be negative, then turned
  // unsigned for the byte shifts.
  const uint32_t n = static_cast<uint32_t>(static_cast<int>(xml.size()) + length_delta);
  for (int i = 0; i < 4; ++i) raw += static_cast<char>(n >> (8 * i));
  // The result carries two lengths. For an XML text of 100 bytes the inner one is 100, and the one
  // that table_text puts in front is 116, as it counts the 12 bytes and the inner length too.
  return table_text(raw + xml);
}

// A filter table of Camera Raw attributes, its XMP text followed by NULs.
std::string filter_table(std::string_view pairs, int nuls = 2, int length_delta = 0) {
  // The NULs are part of the string handed on, so the inner length counts them and the reader has
  // to drop them before parsing. The pairs are spliced in unescaped and must already be valid
  // attributes.
  std::string xml =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
      "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" " +
      std::string(pairs) + "/></rdf:RDF></x:xmpmeta>" + std::string(nuls, '\0');
  return raw_table(xml, length_delta);
}

// Builds a document with each table as an attribute Table_ plus its name, and the filter entries
// that refer to those names. With sidecar_for false the SidecarForExtension attribute is left out,
// which is how the tests make a preset. Exposure2012 is written each time, so a test can check
// that ordinary settings survive beside the filters.
std::string sidecar_with_filters(const std::vector<std::pair<std::string, std::string>>& tables,
                                 std::string_view entries, bool sidecar_for = true) {
  std::string attrs;
  for (const auto& [name, text] : tables)
    attrs += fmt::format("\n crs:Table_{}=\"{}\"", name, text);
  return fmt::format(
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "<rdf:Description rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
      " xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\" {} crs:Exposure2012=\"+0.50\"{}>\n"
      "<crs:FilterList><crs:Filters>{}</crs:Filters></crs:FilterList>\n"
      "</rdf:Description></rdf:RDF></x:xmpmeta>",
      sidecar_for ? "photoshop:SidecarForExtension=\"NEF\"" : "", attrs, entries);
}

// Takes the bare name: entry("A1") refers to the attribute Table_A1.
std::string entry(std::string_view name) {
  return fmt::format("<crs:Filter crs:CompressedSettings=\"{}\"/>", name);
}

// Two entries name the same table here, and the result is still one amount with no note. The
// spaces around 35 are trimmed. The table attribute itself must not remain among the settings once
// it has been read.
TEST(FilterList, CarriesAnAiDenoiseAmountAndDropsItsTable) {
  const std::string t = filter_table(R"(crs:Denoise="True" crs:DenoiseLumaAmount=" 35 ")");
  auto r =
      read_xmp_sidecar("a.xmp", sidecar_with_filters({{"A1", t}}, entry("A1") + entry("A1")), true);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->settings.at("TrevanokeAiDenoise"), "35");
  EXPECT_FALSE(r->settings.contains("Table_A1"));
  EXPECT_EQ(r->settings.at("Exposure2012"), "+0.50");
  EXPECT_TRUE(r->unsupported.empty());

  // A preset does not carry the amount.
  auto preset =
      read_xmp_sidecar("p.xmp", sidecar_with_filters({{"A1", t}}, entry("A1"), false), false);
  ASSERT_TRUE(preset) << preset.error().message;
  EXPECT_FALSE(preset->settings.contains("TrevanokeAiDenoise"));
  EXPECT_FALSE(preset->settings.contains("Table_A1"));
  // The preset is read without an error, but the loss of the amount is reported.
  EXPECT_EQ(preset->unsupported,
            std::vector<std::string>{"Enhance (Denoise) is not carried by presets"});
}

// The whole list is compared, so a case gives exactly one note and no second one. The "other pair"
// and "flattened" cases hold a valid amount of 30, yet it is not carried: one pair that is not
// understood rules out the entire filter.
TEST(FilterList, NotesWhatItCannotCarry) {
  const struct {
    const char* name;
    std::string pairs;
    std::string note;
  } cases[] = {
      {"amount above 100", R"(crs:Denoise="True" crs:DenoiseLumaAmount="120")",
       "Enhance (Denoise) without a valid amount"},
      {"no amount", R"(crs:Denoise="True")", "Enhance (Denoise) without a valid amount"},
      {"denoise and details", R"(crs:Denoise="True" crs:Details="True")",
       "Enhance (Denoise, Raw Details) is not supported"},
      {"super resolution", R"(crs:SuperResolution="2/1" crs:Denoise="FALSE")",
       "Enhance (Super Resolution) is not supported"},
      {"other pair", R"(crs:Denoise="True" crs:DenoiseLumaAmount="30" crs:Version="2")",
       "Unsupported Lightroom filter settings: Version"},
      {"flattened", R"(crs:Denoise="True" crs:DenoiseLumaAmount="30" crs:UpstreamWasBaked="yes")",
       "Enhance with flattened AI settings is not supported"},
      {"no enhance pair", R"(crs:Version="2")",
       "Unreadable Lightroom filter settings: no Enhance settings"},
  };
  for (const auto& c : cases) {
    auto r = read_xmp_sidecar(
        "a.xmp", sidecar_with_filters({{"B", filter_table(c.pairs)}}, entry("B")), true);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->unsupported, std::vector<std::string>{c.note}) << c.name;
    EXPECT_FALSE(r->settings.contains("TrevanokeAiDenoise")) << c.name;
    EXPECT_FALSE(r->settings.contains("Table_B")) << c.name;
  }
  // Both off: nothing enabled, no note.
  auto off = read_xmp_sidecar(
      "a.xmp", sidecar_with_filters({{"C", filter_table(R"(crs:Denoise="false")")}}, entry("C")),
      true);
  // Compare this with the "no enhance pair" case: a table whose Denoise is off is understood and
  // silent, while one without an Enhance setting earns a note. The values are matched without
  // regard to case, as "FALSE" above and "false" here show.
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->unsupported.empty());
}

// A damaged filter costs its own settings and leaves one note; the sidecar as a whole still has to
// read.
TEST(FilterList, BrokenTablesAndEntriesAreNotesNotFailures) {
  const std::string denoise = R"(crs:Denoise="True" crs:DenoiseLumaAmount="30")";
  // The short header has 10 bytes where 12 plus a four-byte length are needed. The length that is
  // off by one points past the end of the data. The byte 0xff never occurs in UTF-8. The document
  // type note stops at its prefix because the parser's own message follows.
  const struct {
    const char* name;
    std::string table;
    std::string entries;
    std::string note;
  } cases[] = {
      {"missing table", "", entry("Z"), "Lightroom filter settings Table_Z are missing"},
      {"no settings name", "", "<crs:Filter><rdf:Description/></crs:Filter>",
       "Lightroom filter without settings is not supported"},
      {"bad base85", "abc~", entry("T"),
       "Unreadable Lightroom filter settings: Invalid base85 character in table text"},
      {"short header", table_text("0123456789"), entry("T"),
       "Unreadable Lightroom filter settings: truncated header"},
      {"length field off by one", filter_table(denoise, 2, 1), entry("T"),
       "Unreadable Lightroom filter settings: invalid length"},
      {"document type", raw_table("<!DOCTYPE x><x/>"), entry("T"),
       "Unreadable Lightroom filter settings: "},
      {"not UTF-8", raw_table("<x a=\"\xff\"/>"), entry("T"),
       "Unreadable Lightroom filter settings: invalid UTF-8"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> tables;
    // An empty table string means that no attribute is written, which is how the first two cases
    // leave the table out.
    if (!c.table.empty()) tables.emplace_back("T", c.table);
    auto r = read_xmp_sidecar("a.xmp", sidecar_with_filters(tables, c.entries), true);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    // Fatal on a mismatch, since the next line reads element 0.
    ASSERT_EQ(r->unsupported.size(), 1u) << c.name;
    EXPECT_TRUE(r->unsupported[0].starts_with(c.note)) << c.name << ": " << r->unsupported[0];
    EXPECT_FALSE(r->settings.contains("Table_T")) << c.name;
  }
  // The settings name may sit on the entry's Description.
  auto nested = read_xmp_sidecar(
      "a.xmp",
      sidecar_with_filters(
          {{"N", filter_table(denoise)}},
          "<crs:Filter><rdf:Description crs:CompressedSettings=\"N\"/></crs:Filter>"),
      true);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->settings.at("TrevanokeAiDenoise"), "30");

  // A list entry other than Filters is named; the filters beside it are still read.
  std::string extra = sidecar_with_filters({{"N", filter_table(denoise)}}, entry("N"));
  // Replacing zero characters inserts the new element just before the closing tag, so it becomes a
  // sibling of Filters.
  extra.replace(extra.find("</crs:FilterList>"), 0, "<crs:Extra/>");
  auto r = read_xmp_sidecar("a.xmp", extra, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->unsupported,
            std::vector<std::string>{"Unsupported Lightroom filter list entry: Extra"});
  EXPECT_EQ(r->settings.at("TrevanokeAiDenoise"), "30");
}

}  // namespace
}  // namespace trevanoke::interop

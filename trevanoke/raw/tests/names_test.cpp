/*
 * Checks how the make and model strings written in a raw file become short, uniform names. The
 * tests build up in steps: the make alone, then the model given its make, then a whole RawInfo,
 * which also keeps the strings as written and gains a canonical pair. The last test covers two
 * helpers that form model names from a number. Inputs are literals, and the tests share no state.
 */
#include <gtest/gtest.h>

#include "trevanoke/raw/names.h"

namespace trevanoke::raw {
namespace {

// Matching ignores case and outer spaces. NIKO is one letter short of a listed maker, so it must
// come back unchanged.
TEST(NormalizeMake, PrefixesInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"NIKON CORPORATION", "Nikon"},
      {"  nikon corporation  ", "Nikon"},
      {"SONY", "Sony"},
      {"FUJIFILM", "Fujifilm"},
      {"OLYMPUS IMAGING CORP.", "Olympus"},
      {"OM Digital Solutions", "OM Digital"},
      {"EASTMAN KODAK COMPANY", "Kodak"},
      {"Konica Minolta Camera, Inc.", "Minolta"},
      {"LG Mobile", "LG"},
      {"LGE", "LG"},
      {"SEIKO EPSON CORP.", "Epson"},
      {"XIAOYI", "YI"},
      {"HMD Global", "Nokia"},
      {"Canon", "Canon"},
      {"RICOH IMAGING COMPANY, LTD.", "Ricoh"},
      {"PENTAX Corporation", "Pentax"},
      {" Leaf ", "Leaf"},
      {"NIKO", "NIKO"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_make(in), out) << in;
}

// The arguments are the cleaned make, the make as written and the model. RICOH GR III loses its
// first word although the cleaned make is Pentax, so stripping cannot rest on the cleaned make
// alone. FinePix goes only when a name follows it; otherwise the model would end up empty.
TEST(NormalizeModelName, SuffixesAndLeadingMake) {
  EXPECT_EQ(normalize_model_name("Canon", "Canon", "Canon EOS 350D DIGITAL"), "EOS 350D");
  EXPECT_EQ(normalize_model_name("Canon", "Canon", " Canon PowerShot G9 digital "), "PowerShot G9");
  EXPECT_EQ(normalize_model_name("Nikon", "NIKON CORPORATION", "NIKON D3"), "D3");
  EXPECT_EQ(normalize_model_name("Nikon", "NIKON", "E5400 DIGITAL CAMERA"), "E5400");
  EXPECT_EQ(normalize_model_name("Fujifilm", "FUJIFILM", "FinePix S2Pro"), "S2Pro");
  EXPECT_EQ(normalize_model_name("Fujifilm", "FUJIFILM", "FinePix"), "FinePix");
  EXPECT_EQ(normalize_model_name("Pentax", "RICOH IMAGING COMPANY, LTD.", "RICOH GR III"),
            "GR III");
  EXPECT_EQ(normalize_model_name("Sony", "SONY", "ILCE-7M3"), "ILCE-7M3");
  // Only Canon models lose " DIGITAL".
  EXPECT_EQ(normalize_model_name("Sony", "SONY", "X DIGITAL"), "X DIGITAL");
}

TEST(NormalizeRawNames, NameAndCanonicalRows) {
  struct Case {
    const char* make;
    const char* model;
    const char* out_make;
    const char* out_model;
    const char* canonical_make;
    const char* canonical_model;
  };
  // Rows match by case: REBEL T7i and Rebel T7i become EOS 800D, while rebel t7i loses nothing but
  // its make. Lunar keeps its own name and gets Sony NEX-7 as its canonical pair. An unknown make
  // leaves the canonical make empty but still fills the canonical model.
  const Case cases[] = {
      {"Canon", "Canon EOS DIGITAL REBEL", "Canon", "EOS 300D", "Canon", "EOS 300D"},
      {"Canon", "Canon EOS Kiss F", "Canon", "EOS 1000D", "Canon", "EOS 1000D"},
      {"Canon", "Canon EOS REBEL T7i", "Canon", "EOS 800D", "Canon", "EOS 800D"},
      {"Canon", "Canon EOS Rebel T7i", "Canon", "EOS 800D", "Canon", "EOS 800D"},
      {"Canon", "Canon EOS rebel t7i", "Canon", "EOS rebel t7i", "Canon", "EOS rebel t7i"},
      {"LEICA", "C (Typ 112)", "Leica", "C (Typ 112)", "Panasonic", "DMC-LF1"},
      {"SAMSUNG", "GX10", "Samsung", "GX10", "Pentax", "K10D"},
      {"RICOH", "PENTAX K-3 Mark III", "Pentax", "K-3 Mark III", "Pentax", "K-3 Mark III"},
      {"Hasselblad", "Lunar", "Hasselblad", "Lunar", "Sony", "NEX-7"},
      {"Leaf", "back type 13", "Leaf", "Aptus 75", "Leaf", "Aptus 75"},
      {"ACME Optics", "Model 1", "ACME Optics", "Model 1", "", "Model 1"},
  };
  for (const Case& c : cases) {
    RawInfo info;
    info.make = c.make;
    info.model = c.model;
    normalize_raw_names(info);
    EXPECT_EQ(info.make, c.out_make) << c.model;
    EXPECT_EQ(info.model, c.out_model) << c.model;
    EXPECT_EQ(info.canonical_make, c.canonical_make) << c.model;
    EXPECT_EQ(info.canonical_model, c.canonical_model) << c.model;
    EXPECT_EQ(info.make_as_written, c.make);
    EXPECT_EQ(info.model_as_written, c.model);
  }
}

TEST(NormalizeRawNames, ParserCanonicalPairStandsWithoutARow) {
  RawInfo info;
  info.make = "Canon";
  info.model = "Canon EOS 30D";
  info.canonical_make = "Canon";
  info.canonical_model = "EOS 30D (parser)";
  normalize_raw_names(info);
  EXPECT_EQ(info.canonical_model, "EOS 30D (parser)");
}

TEST(NormalizeRawNames, EmptyTablesKeepTheCleanedNames) {
  RawInfo info;
  info.make = "Canon";
  info.model = "Canon EOS DIGITAL REBEL";
  // With no rows to apply, only the cleaning runs: the leading Canon goes, and DIGITAL stays
  // because it is not at the end.
  normalize_raw_names_with(info, {}, {});
  EXPECT_EQ(info.model, "EOS DIGITAL REBEL");
}

TEST(ModelHelpers, HasselbladAndLeaf) {
  EXPECT_EQ(hasselblad_model_alias("Hasselblad", "H3D", 39), "H3DII-39");
  EXPECT_EQ(hasselblad_model_alias("Hasselblad", "500 mech.", 16), "CFV-16");
  // The make is compared with case, and 40 has no alias, so neither call gives a value.
  EXPECT_FALSE(hasselblad_model_alias("HASSELBLAD", "H3D", 39));
  EXPECT_FALSE(hasselblad_model_alias("Hasselblad", "H3D", 40));
  EXPECT_EQ(leaf_back_type_model(12), "back type 12");
  EXPECT_EQ(leaf_back_type_model(std::nullopt), "");
}

}  // namespace
}  // namespace trevanoke::raw

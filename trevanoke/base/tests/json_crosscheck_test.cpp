// Cross-checks the parser against nlohmann-json, an independent strict parser: both accept and
// refuse the same texts (within the limits where they agree by design), and accepted texts give
// the same values.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "trevanoke/base/fuzz/fuzz_mutator.h"
#include "trevanoke/base/json.h"

namespace trevanoke::base::json {
namespace {

// Compares our value tree (value-tree style: sorted keys, last value wins, as nlohmann keeps
// objects) with nlohmann's.
::testing::AssertionResult same(const Value& ours, const nlohmann::json& theirs) {
  switch (ours.type()) {
    case Type::kNull:
      if (theirs.is_null()) return ::testing::AssertionSuccess();
      break;
    case Type::kBool:
      if (theirs.is_boolean() && theirs.get<bool>() == ours.as_bool()) {
        return ::testing::AssertionSuccess();
      }
      break;
    case Type::kNumber:
      if (!theirs.is_number()) break;
      switch (ours.number_kind()) {
        case NumberKind::kUnsigned:
          if (theirs.is_number_unsigned() && theirs.get<uint64_t>() == ours.as_unsigned()) {
            return ::testing::AssertionSuccess();
          }
          break;
        case NumberKind::kSigned:
          if (theirs.is_number_integer() && theirs.get<int64_t>() == ours.as_signed()) {
            return ::testing::AssertionSuccess();
          }
          break;
        case NumberKind::kFloat:
          // "-0" is a float here and an integer there; both are zero.
          if (theirs.get<double>() == ours.as_double()) return ::testing::AssertionSuccess();
          break;
      }
      break;
    case Type::kString:
      if (theirs.is_string() && theirs.get<std::string>() == ours.as_string()) {
        return ::testing::AssertionSuccess();
      }
      break;
    case Type::kArray: {
      if (!theirs.is_array() || theirs.size() != ours.as_array().size()) break;
      for (std::size_t i = 0; i < theirs.size(); ++i) {
        auto r = same(ours.as_array()[i], theirs[i]);
        if (!r) return r;
      }
      return ::testing::AssertionSuccess();
    }
    case Type::kObject: {
      if (!theirs.is_object() || theirs.size() != ours.as_object().size()) break;
      std::size_t i = 0;
      for (auto it = theirs.begin(); it != theirs.end(); ++it, ++i) {
        const Member& m = ours.as_object()[i];
        if (m.key != it.key()) return ::testing::AssertionFailure() << "key " << m.key;
        auto r = same(m.value, it.value());
        if (!r) return r;
      }
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << write(ours) << " vs " << theirs.dump();
}

// Texts where nlohmann-json's rules differ from ours by design: a leading byte-order mark
// (which it skips), a zero byte (where it stops reading; we refuse what follows) and nesting
// beyond our limit (it has none).
bool comparable(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  if (text.find('\0') != std::string_view::npos) return false;
  int depth = 0, max_depth = 0;
  for (char c : text) {
    if (c == '[' || c == '{') max_depth = std::max(max_depth, ++depth);
    if (c == ']' || c == '}') --depth;
  }
  return max_depth < 100;
}

// Returns whether the text was compared and accepted.
bool cross_check(std::string_view text) {
  if (!comparable(text)) return false;
  ParseOptions tree;
  tree.style = ReadStyle::kTree;
  auto ours = parse(text, tree);
  auto ours_stream = parse(text);
  EXPECT_EQ(ours.has_value(), ours_stream.has_value()) << text;
  nlohmann::json theirs = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (ours.has_value() != !theirs.is_discarded()) {
    ADD_FAILURE() << "text: " << text
                  << "\nours: " << (ours ? "accepted" : ours.error().to_string());
    return false;
  }
  if (ours) {
    EXPECT_TRUE(same(*ours, theirs)) << text;
  }
  return ours.has_value();
}

TEST(JsonCrossCheck, AgreesOnTrickyTexts) {
  const char* texts[] = {
      "0",
      "-0",
      "-0.0",
      "1E2",
      "1e+2",
      "1e-2",
      "0.5e1",
      "123456789012345678901234567890",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1e400",
      "-1e400",
      "1e-400",
      "01",
      "-01",
      "1.",
      ".5",
      "+1",
      "1e",
      "0x10",
      "Infinity",
      "NaN",
      "-",
      "--1",
      "\"\\u0000\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"\\x\"",
      "\"\t\"",
      "\"\x7f\"",
      "\"\xC3\xA9\"",
      "\"\xC3\"",
      "\"\xC0\x80\"",
      "\"\xE0\x80\x80\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x8F\xBF\xBF\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xF8\x88\x80\x80\x80\"",
      "\"\xFF\"",
      "[]",
      "[,]",
      "[1,]",
      "[1 2]",
      "{}",
      "{,}",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1,}",
      "{1:1}",
      "{\"a\":1}{}",
      "[1] x",
      " \n[1]\n ",
      "\f[1]",
      "[1]\v",
      "nul",
      "null",
      "nulll",
      "true",
      "True",
      "[true,false,null]",
      R"({"b":1,"a":2,"b":3})",
      R"({"a":{"c":[1,{"d":null}],"b":"x"}})",
      "\"a\\/b\"",
      "\"",
      "[\"a\"",
      "{\"a\":1",
      "",
      " ",
      "[1e5, -1E-5, 0.000001]",
  };
  for (const char* t : texts) cross_check(t);
}

TEST(JsonCrossCheck, AgreesOnMutatedTexts) {
  std::vector<fuzz::CorpusEntry> corpus;
  for (std::string_view s :
       {R"({"schema":11,"recipe":{"exposure":0.35,"wb":[1.0,0.5,2],"name":"Sky \"upper\"",
           "masks":[{"op":"Add","shape":{"Radial":{"center":[0.5,-0.5e-3]}}}]}})",
        R"([0,-0,1e39,18446744073709551616,"\u00e9\ud83d\ude00",true,null,{"a":{"a":[]}}])",
        "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\", -12.5E+3, {}]"}) {
    corpus.push_back(fuzz::CorpusEntry{"", fuzz::Bytes(s.begin(), s.end())});
  }
  fuzz::Mutator mutator(2024, 512);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    fuzz::Bytes input = mutator.next(corpus);
    accepted +=
        cross_check(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
    if (HasFailure()) return;
  }
  EXPECT_GT(accepted, 500);  // the mutations keep enough well-formed texts to compare values
}

}  // namespace
}  // namespace trevanoke::base::json

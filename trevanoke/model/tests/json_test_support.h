// Helpers for the tests of the model's JSON forms: parsing test texts, the outcome of a reader as
// one string, and the text a writer produces.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "trevanoke/base/json.h"

namespace trevanoke::model::testing {

namespace json = base::json;

// The text parsed as a stream (repeated keys kept in order); a null value, and a failed
// expectation, when it is not JSON.
inline json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// The text parsed as a tree (entries sorted by key, a repeated key keeps its last value).
inline json::Value tree(std::string_view text) {
  json::ParseOptions options;
  options.style = json::ReadStyle::kTree;
  auto v = json::parse(text, options);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// "ok" when `read` accepts the text, else the full error text.
template <class F>
std::string error_of(F&& read, std::string_view text) {
  auto r = read(parse(text));
  return r ? std::string("ok") : r.error().to_string();
}

// The text `write(w, value)` produces.
template <class Write, class T>
std::string written(Write&& write, const T& value) {
  json::Writer w;
  write(w, value);
  return w.take();
}

}  // namespace trevanoke::model::testing

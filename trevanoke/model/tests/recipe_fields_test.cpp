// Tests of the recipe's field declarations: every declared range is enforced by validation
// under its own message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "trevanoke/model/adjustments.h"
#include "trevanoke/model/recipe.h"
#include "trevanoke/model/recipe_validation.h"

namespace trevanoke::model {
namespace {

template <class T>
void poison(T& x) {
  if constexpr (std::is_floating_point_v<T>) {
    x = std::numeric_limits<T>::quiet_NaN();
  } else if constexpr (std::is_arithmetic_v<T>) {
    x = std::numeric_limits<T>::max();
  } else {
    poison(x[x.size() - 1]);  // the last number of a (nested) array
  }
}

template <class T>
constexpr bool kNumeric = std::is_arithmetic_v<T>;
template <class T, std::size_t N>
constexpr bool kNumeric<std::array<T, N>> = kNumeric<T>;

// Calls f(descriptor) for every numeric field of r and of its nested records, in declaration
// order.
template <class R, class F>
void walk_numeric_fields(R& r, F&& f) {
  base::json::visit_descriptors(r, [&](const auto& d) {
    using V = typename std::remove_cvref_t<decltype(d)>::value_type;
    if constexpr (base::json::DescribedRecord<V>) {
      walk_numeric_fields(d.ref(), f);
    } else if constexpr (kNumeric<V>) {
      f(d);
    }
  });
}

// Puts an out-of-range number into the ranged field number `target` (counted through the
// nested records in declaration order) and gives the field's key and range message.
struct Poisoner {
  std::size_t target;
  std::size_t seen = 0;
  std::string key;
  std::string message;

  template <class R>
  void walk(R& r) {
    walk_numeric_fields(r, [&](const auto& d) {
      if (d.range_message.empty() || seen++ != target) return;
      poison(d.ref());
      key = d.key;
      message = std::string(d.range_message);
    });
  }
};

TEST(RecipeFields, EveryDeclaredRangeIsValidatedUnderItsMessage) {
  ASSERT_TRUE(validate_recipe(default_recipe()));
  std::set<std::string> checked;
  for (std::size_t i = 0;; ++i) {
    Recipe r = default_recipe();
    Poisoner p{i};
    p.walk(r);
    if (p.key.empty()) break;
    auto status = validate_recipe(r);
    ASSERT_FALSE(status) << p.key;
    EXPECT_EQ(status.error().message, p.message) << p.key;
    checked.insert(p.key);
  }
  // The recipe's own ranges and those of its nested records are all reached.
  for (const char* key : {"sharpening_masking", "rotation", "crop", "grain", "defringe_ranges",
                          "sensitivity", "amount", "limit", "blend", "scale"}) {
    EXPECT_TRUE(checked.contains(key)) << key;
  }
}

// The declared range of every numeric field, by the bytes it covers (an array's range holds for
// each of its numbers).
struct DeclaredRange {
  std::string key;
  std::uintptr_t begin = 0, end = 0;
  double lo = 0, hi = 0;
  bool ranged = false;
};

struct RangeCollector {
  std::vector<DeclaredRange> out;
  template <class R>
  void walk(R& r) {
    walk_numeric_fields(r, [&](const auto& d) {
      using V = typename std::remove_cvref_t<decltype(d)>::value_type;
      const auto at = reinterpret_cast<std::uintptr_t>(&d.ref());
      out.push_back({d.key, at, at + sizeof(V), d.range_lo, d.range_hi, !d.range_message.empty()});
    });
  }
};

// The range a recipe field declares for each develop setting is the settings table's range, so
// validation and the sliders never disagree about what a setting may hold.
TEST(RecipeFields, EverySettingsTableFieldDeclaresTheTablesRange) {
  Recipe r = default_recipe();
  RangeCollector c;
  c.walk(r);
  for (const AdjustmentInfo& s : kAdjustments) {
    const auto at = reinterpret_cast<std::uintptr_t>(&s.value(r));
    const DeclaredRange* found = nullptr;
    for (const DeclaredRange& d : c.out) {
      if (at >= d.begin && at < d.end) found = &d;
    }
    ASSERT_NE(found, nullptr) << s.name << " is no field the recipe declares";
    EXPECT_TRUE(found->ranged) << s.name << " (" << found->key << ") declares no range";
    EXPECT_EQ(found->lo, static_cast<double>(s.min)) << s.name << " (" << found->key << ")";
    EXPECT_EQ(found->hi, static_cast<double>(s.max)) << s.name << " (" << found->key << ")";
  }
}

}  // namespace
}  // namespace trevanoke::model

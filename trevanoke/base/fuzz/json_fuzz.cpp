// Fuzz target of the strict JSON parser, the writers and the typed readers: parsing must not
// crash; what parses must write and re-parse to an equal tree in both layouts; every typed
// reader must return a value or an error with a message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "trevanoke/base/json.h"

namespace json = trevanoke::base::json;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json_fuzz: %s\n", what);
    std::abort();
  }
}

// Typed errors of stream trees carry the place where reading stopped; those of value trees
// never do.
bool g_stream = false;

void check_error(const json::JsonError& e) {
  check(!e.message.empty(), "typed error without a message");
  check(e.position.known() == g_stream, "typed error place does not match the read style");
}

template <class T>
void check_result(const json::JsonResult<T>& r) {
  if (!r) check_error(r.error());
}

void check_status(const json::JsonStatus& r) {
  if (!r) check_error(r.error());
}

// Runs the typed readers over every value of the tree.
void exercise(const json::Value& v, int depth) {
  check_result(json::read_f32(v));
  check_result(json::read_f64(v));
  check_result(json::read_u8(v));
  check_result(json::read_u32(v));
  check_result(json::read_i32(v));
  check_result(json::read_u64(v));
  check_result(json::read_i64(v));
  check_result(json::read_bool(v));
  check_result(json::read_string(v));
  check_result(json::read_f32_list(v));
  check_result(json::read_f32_array<3>(v));
  check_result(json::read_fixed_array(v, 2, json::TooLong::kElementsInSequence));
  check_result(json::read_unit_enum(v, {"a", "b", "Custom"}));
  static constexpr json::VariantSpec kVariants[] = {{"a", json::VariantKind::kUnit},
                                                    {"b", json::VariantKind::kStruct},
                                                    {"c", json::VariantKind::kNewtype}};
  check_result(json::read_tagged_enum(v, kVariants));
  constexpr std::string_view kTags[] = {"x", "y"};
  check_result(json::read_internally_tagged(v, "type", kTags, "T"));
  static constexpr json::FieldSpec kFields[] = {
      {"a"}, {"b", json::Presence::kDefaulted}, {"c", json::Presence::kOptional}};
  auto on_field = [](std::size_t, const json::Value& x) -> json::JsonStatus {
    TREVANOKE_TRY(json::read_f32(x));
    return {};
  };
  check_status(json::read_record(v, json::RecordSpec{"R", kFields}, on_field));
  check_status(
      json::read_record(v, json::RecordSpec{"R", kFields, json::UnknownKeys::kRefuse}, on_field));
  auto untagged = json::read_untagged<int>(
      v, "U",
      [](const json::Value& x) -> json::JsonResult<int> {
        TREVANOKE_TRY(json::read_f32_array<2>(x));
        return 1;
      },
      [](const json::Value& x) -> json::JsonResult<int> {
        TREVANOKE_TRY(json::read_bool(x));
        return 2;
      });
  check_result(untagged);
  (void)json::describe_found(v);
  if (depth > 16) return;  // the readers above already saw the deeper values through lists
  if (v.is_array()) {
    for (const json::Value& item : v.as_array()) exercise(item, depth + 1);
  } else if (v.is_object()) {
    for (const json::Member& m : v.as_object()) exercise(m.value, depth + 1);
  }
}

void run(std::string_view text, json::ReadStyle style) {
  json::ParseOptions options;
  options.style = style;
  auto parsed = json::parse(text, options);
  if (!parsed) {
    check(!parsed.error().message.empty(), "syntax error without a message");
    check(parsed.error().position.line >= 1, "syntax error without a line");
    return;
  }
  for (json::Style layout : {json::Style::kCompact, json::Style::kPretty}) {
    std::string written = json::write(*parsed, layout);
    auto again = json::parse(written, options);
    check(again.has_value(), "written text does not parse");
    check(*again == *parsed, "written text parses to another tree");
  }
  g_stream = style == json::ReadStyle::kStream;
  exercise(*parsed, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  run(text, json::ReadStyle::kStream);
  run(text, json::ReadStyle::kTree);
  return 0;
}

// Fuzz target of the saved forms of masks, spot removals and red-eye corrections: reading any
// JSON must give a value or an error; a value that passes its check must write and read back
// equal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "trevanoke/base/json.h"
#include "trevanoke/model/mask_json.h"
#include "trevanoke/model/retouch_json.h"

namespace json = trevanoke::base::json;
namespace model = trevanoke::model;

namespace {

// Aborting makes the fuzzer record a crash and, unlike assert, still works when NDEBUG is defined.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mask_json_fuzz: %s\n", what);
    std::abort();
  }
}

template <class T, class Read, class Write, class Validate>
void round_trip(const json::Value& v, Read read, Write write, Validate validate) {
  auto r = read(v);
  if (!r) {
    check(!r.error().message.empty(), "error without a message");
    return;
  }
  // A value can be read and still break the rules of its type; only values that pass are held to
  // the round trip.
  if (!validate(*r)) return;
  json::Writer w;
  write(w, *r);
  // Goes through the text and the parser again, so a fault in the writer's output shows up as well
  // as one in the reader.
  auto again = json::parse(w.text());
  check(again.has_value(), "written text does not parse");
  auto back = read(*again);
  check(back.has_value(), "written value does not read back");
  check(*back == *r, "value changed on a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  const json::Array single{*doc};
  // A document that is not an array is treated as an array of one, so {..} and [{..}] take the
  // same path. An empty array tests nothing beyond the parser.
  const json::Array& items = doc->is_array() ? doc->as_array() : single;
  for (const json::Value& v : items) {
    // Each value goes to all three readers whatever its kind, so their handling of the wrong kind
    // of JSON is exercised too.
    round_trip<model::MaskGroup>(
        v, model::deserialize_mask_group, model::write_mask_group,
        [](const model::MaskGroup& g) { return model::validate_mask_group(g).has_value(); });
    round_trip<model::RetouchOp>(
        v, model::deserialize_retouch_op, model::write_retouch_op,
        [](const model::RetouchOp& op) { return model::validate_retouch_op(op).has_value(); });
    round_trip<model::RedEyeOp>(
        v, model::deserialize_red_eye_op, model::write_red_eye_op,
        [](const model::RedEyeOp& op) { return model::validate_red_eye(op).has_value(); });
  }
  return 0;
}

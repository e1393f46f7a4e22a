/*
 * Turns a JSON value into a shared, read-only calibration or camera profile. Both public readers
 * hand one template their own resolver and error text, so the two kinds of value go through the
 * same branches. A string depends on the catalog context in force on the calling thread, so that
 * context must be pushed before the call.
 */
#include "trevanoke/model/recipe_assets_json.h"

#include "trevanoke/model/camera_profile.h"
#include "trevanoke/model/lensfun_records.h"

namespace trevanoke::model {
namespace {

template <class T, class Resolve>
json::JsonResult<std::shared_ptr<const T>> stored_or_inline(const json::Value& v,
                                                            const InlineReader<T>& read_inline,
                                                            Resolve&& resolve,
                                                            std::string_view expected) {
  // Success can carry an empty pointer, so callers must test the pointer as well as the result.
  if (v.is_null()) return std::shared_ptr<const T>();
  if (v.is_string()) {
    auto r = resolve(v.as_string());
    if (!r) return std::unexpected(json::custom_error(describe_catalog_asset_error(r.error()), v));
    return std::move(*r);
  }
  // Calling an empty std::function would throw, so an object with no inline reader falls through
  // to the type error.
  if (v.is_object() && read_inline) {
    TREVANOKE_ASSIGN_OR_RETURN(T value, read_inline(v));
    return std::make_shared<const T>(std::move(value));
  }
  return std::unexpected(json::invalid_type(v, expected));
}

}  // namespace

json::JsonResult<std::shared_ptr<const LensfunCalibration>> deserialize_stored_calibration(
    const json::Value& v, const InlineReader<LensfunCalibration>& read_inline) {
  return stored_or_inline<LensfunCalibration>(
      v, read_inline, resolve_stored_calibration,
      "a Lensfun calibration, a stored calibration's id or null");
}

json::JsonResult<std::shared_ptr<const CameraProfile>> deserialize_stored_profile(
    const json::Value& v, const InlineReader<CameraProfile>& read_inline) {
  return stored_or_inline<CameraProfile>(v, read_inline, resolve_stored_camera_profile,
                                         "a camera profile, a stored profile's id or null");
}

}  // namespace trevanoke::model

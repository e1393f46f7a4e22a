/*
 * Adds a look's group to a registry, creating the map on first use.
 */
#include "trevanoke/model/look_groups.h"

namespace trevanoke::model {

void insert_look_group(std::shared_ptr<LookGroupMap>& map, std::string_view profile_name,
                       std::string_view look_uuid, std::string_view group) {
  if (!map) {
    map = std::make_shared<LookGroupMap>();
  } else if (map.use_count() > 1) {
    map = std::make_shared<LookGroupMap>(*map);
  }
  std::string uuid(look_uuid);
  // Changing only a to z keeps the key independent of the locale: ab-1f and AB-1F share one entry.
  for (char& c : uuid) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  map->try_emplace({std::string(profile_name), std::move(uuid)}, group);
}

}  // namespace trevanoke::model

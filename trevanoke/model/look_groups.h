// The look group registry: which group (the built-in "Fuji-ish", or the group a look source
// names) each look belongs to, keyed by the look profile's own name and its UUID in ASCII upper
// case. The map is shared by reference count and copied before a write while others hold it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace trevanoke::model {

// (profile name, look UUID in ASCII upper case) → group.
using LookGroupMap = std::map<std::pair<std::string, std::string>, std::string>;

// Records the look's group; the first registration of a key wins. A map that others share is
// copied first, so they keep seeing what they had.
void insert_look_group(std::shared_ptr<LookGroupMap>& map, std::string_view profile_name,
                       std::string_view look_uuid, std::string_view group);

}  // namespace trevanoke::model

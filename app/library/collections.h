// The collection records: creating or re-linking a collection for a folder, reading, listing,
// changing, relocating and deleting collections, and recording the last tab and last opening.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/library/library_database.h"
#include "app/payloads.h"

namespace pelquora::app::library {

template <class T>
using Outcome = std::expected<T, std::string>;

Outcome<CollectionEntry> create_collection_row(Library& library,
                                               const CreateCollectionInput& input);
Outcome<std::optional<CollectionEntry>> read_collection_row(Library& library, std::string_view id);
Outcome<std::optional<CollectionEntry>> find_collection_row_by_folder(Library& library,
                                                                      std::string_view path);
Outcome<std::vector<CollectionEntry>> list_collection_rows(Library& library);
Outcome<CollectionEntry> update_collection_fields(Library& library,
                                                  const UpdateCollectionInput& input);
Outcome<CollectionEntry> relocate_collection_row(Library& library, std::string_view id,
                                                 std::string_view new_folder_path);
Outcome<void> delete_collection_row(Library& library, std::string_view id);
Outcome<void> set_collection_last_tab_row(Library& library, std::string_view id,
                                          std::string_view tab);
void touch_collection_opened(Library& library, std::string_view id);

bool is_collection_tab(std::string_view tab);

// The two flags of a collection that come from the file system, not from its row: its folder
// is online, its cover file exists.
void fill_collection_probes(Library& library, CollectionEntry& entry);

}  // namespace pelquora::app::library

# The photo library (collections, folder scan, session, image protocol): its own library over the
# application core, with the raw layer's file extensions.
find_package(SQLite3 REQUIRED)
find_package(JPEG REQUIRED)
add_library(pelquora_library STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sqlite.cpp
  ${CMAKE_CURRENT_LIST_DIR}/library_database.cpp
  ${CMAKE_CURRENT_LIST_DIR}/collections.cpp
  ${CMAKE_CURRENT_LIST_DIR}/photo_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/collection_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/library_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folder_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/library_commands.cpp
)
target_link_libraries(pelquora_library PUBLIC pelquora_app trevanoke_raw
  PRIVATE SQLite::SQLite3 JPEG::JPEG)

pelquora_test(pelquora_library_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/library/library_database_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/library/collections_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/library/photo_cache_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/library/collection_status_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/library/folder_scan_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/library/image_protocol_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/library/library_commands_test.cpp
  LIBS pelquora_library pelquora_commands SQLite::SQLite3)
if(TARGET pelquora_library_tests)
  # Designated initializers leave the other fields at their defaults on purpose.
  target_compile_options(pelquora_library_tests PRIVATE -Wno-missing-field-initializers)
endif()

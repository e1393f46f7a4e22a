# The photo library (collections, folder scan, session, image protocol), added to pelquora_app.
find_package(SQLite3 REQUIRED)
find_package(JPEG REQUIRED)
target_sources(pelquora_app PRIVATE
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
target_link_libraries(pelquora_app PRIVATE SQLite::SQLite3 JPEG::JPEG)

pelquora_test(pelquora_library_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/library/library_database_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/library/collections_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/library/photo_cache_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/library/collection_status_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/library/folder_scan_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/library/image_protocol_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/library/library_commands_test.cpp
  LIBS pelquora_app SQLite::SQLite3)
if(TARGET pelquora_library_tests)
  # Designated initializers leave the other fields at their defaults on purpose.
  target_compile_options(pelquora_library_tests PRIVATE -Wno-missing-field-initializers)
endif()

# The engine bridge (app/raw_engine): its own library over the application core and the engine
# facade.
find_package(JPEG REQUIRED)
add_library(pelquora_raw_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/startup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/photo_facts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/photo_recipe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/images.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thumbnail_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_metadata.cpp
  ${CMAKE_CURRENT_LIST_DIR}/photo_exporter.cpp
)
target_link_libraries(pelquora_raw_engine PUBLIC pelquora_app pelquora_metadata trevanoke_core
  trevanoke_lens
  PRIVATE JPEG::JPEG)

pelquora_test(pelquora_raw_engine_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/raw_engine/file_kinds_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/raw_engine/photo_facts_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/raw_engine/photo_recipe_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/raw_engine/images_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/raw_engine/renders_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/raw_engine/thumbnail_files_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/raw_engine/exports_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/raw_engine/engine_metadata_test.cpp
  LIBS pelquora_raw_engine JPEG::JPEG)

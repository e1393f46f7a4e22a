# Gallery publishing in the application (app/galleries): the commands over the gallery client of
# extensions/galleries, with the photo library and the engine's JPEG header reader.
add_library(pelquora_gallery_commands STATIC ${CMAKE_CURRENT_LIST_DIR}/gallery_commands.cpp)
target_link_libraries(pelquora_gallery_commands PUBLIC pelquora_app pelquora_library
  pelquora_galleries trevanoke_decode)

# Against the gallery service of extensions/galleries' tests, with a Secret Service of the
# test's own (a target's emulator is taken from this variable when it is made).
set(CMAKE_CROSSCOMPILING_EMULATOR
  ${PROJECT_SOURCE_DIR}/extensions/galleries/tests/with_secret_service.sh)
pelquora_test(pelquora_gallery_commands_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/galleries/gallery_commands_test.cpp
  LIBS pelquora_gallery_commands pelquora_galleries_test_service
  LABELS integration)
unset(CMAKE_CROSSCOMPILING_EMULATOR)

# The raster half of trevanoke/decode: its sources, libraries, tests, fuzz targets and fixtures.
# Included by trevanoke/decode/CMakeLists.txt, which defines the library from these lists.
set(TREVANOKE_DECODE_RASTER_SOURCES
  raster/avif_decoder.cpp
  raster/colour_management.cpp
  raster/decoded_image.cpp
  raster/gain_map.cpp
  raster/gain_map_metadata.cpp
  raster/general_decoders.cpp
  raster/heif_container.cpp
  raster/isobmff.cpp
  raster/jpeg_decoder.cpp
  raster/jxl_decoder.cpp
  raster/pixel_decoder.cpp
  raster/raster_colour.cpp
  raster/raster_image.cpp
  raster/raster_preview.cpp
  raster/rendered_photo.cpp
  raster/sniff.cpp
  raster/working_space.cpp
)

find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(TREVANOKE_RASTER_LIBS REQUIRED IMPORTED_TARGET
  libjpeg libpng libtiff-4 libwebp libwebpdemux libjxl libjxl_threads libheif dav1d lcms2)
set(TREVANOKE_DECODE_RASTER_LIBS PkgConfig::TREVANOKE_RASTER_LIBS ZLIB::ZLIB)

# The tests and fuzz targets (added by trevanoke_decode_raster_tests() once the library exists).
function(trevanoke_decode_raster_tests)
  pelquora_test(trevanoke_decode_raster_tests
    SOURCES
      raster/tests/colour_test.cpp
      raster/tests/container_test.cpp
      raster/tests/decoded_image_test.cpp
      raster/tests/gain_map_test.cpp
      raster/tests/raster_image_test.cpp
    LIBS trevanoke_decode ${TREVANOKE_DECODE_RASTER_LIBS} ZLIB::ZLIB
    LABELS sanitize)
  # Real files against the formats' own tools (skipped where a tool is missing).
  pelquora_test(trevanoke_decode_raster_peer_tests
    SOURCES raster/tests/raster_peer_test.cpp
    LIBS trevanoke_decode)

  foreach(target sniff heif_box gain_map)
    string(REPLACE "_box" "" corpus ${target})
    pelquora_fuzz(trevanoke_decode_raster_${target}_fuzz
      SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/raster/fuzz/raster_${target}_fuzz.cpp
      CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/raster/fuzz/corpus/${corpus}
      LIBS trevanoke_decode
      RUNS 3000)
  endforeach()
endfunction()

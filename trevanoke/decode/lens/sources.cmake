# trevanoke/decode/lens: the makers' own lens-correction data (Fujifilm, Canon CR3, Sony, Nikon,
# Olympus and OM System, Samsung, Panasonic and Leica), the sampling of maker models into radial
# tables and the dispatch by file header and Make. Included by trevanoke/decode/CMakeLists.txt.
set(TREVANOKE_DECODE_LENS_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(trevanoke_decode PRIVATE
  ${TREVANOKE_DECODE_LENS_DIR}/canon_lens.cpp
  ${TREVANOKE_DECODE_LENS_DIR}/fujifilm_lens.cpp
  ${TREVANOKE_DECODE_LENS_DIR}/lens_dispatch.cpp
  ${TREVANOKE_DECODE_LENS_DIR}/lens_sampling.cpp
  ${TREVANOKE_DECODE_LENS_DIR}/nikon_lens.cpp
  ${TREVANOKE_DECODE_LENS_DIR}/olympus_lens.cpp
  ${TREVANOKE_DECODE_LENS_DIR}/panasonic_lens.cpp
  ${TREVANOKE_DECODE_LENS_DIR}/samsung_lens.cpp
  ${TREVANOKE_DECODE_LENS_DIR}/sony_lens.cpp
)

pelquora_test(trevanoke_decode_lens_tests
  SOURCES
    ${TREVANOKE_DECODE_LENS_DIR}/tests/lens_sampling_test.cpp
    ${TREVANOKE_DECODE_LENS_DIR}/tests/maker_readers_test.cpp
    ${TREVANOKE_DECODE_LENS_DIR}/tests/lens_dispatch_test.cpp
  LIBS trevanoke_decode
  LABELS sanitize)

pelquora_fuzz(trevanoke_decode_lens_fuzz
  SOURCE ${TREVANOKE_DECODE_LENS_DIR}/fuzz/lens_fuzz.cpp
  CORPUS ${TREVANOKE_DECODE_LENS_DIR}/fuzz/corpus
  LIBS trevanoke_decode
  RUNS 3000)

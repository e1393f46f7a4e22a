# The AI cull: the job over a shoot's photos, the vision review's verdicts and the cull commands.
add_library(pelquora_cull STATIC
  ${CMAKE_CURRENT_LIST_DIR}/cull_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cull_job.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vision_verdicts.cpp
)
target_link_libraries(pelquora_cull PUBLIC pelquora_app pelquora_library pelquora_metadata
  pelquora_raw_engine pelquora_vision trevanoke_cull trevanoke_faces trevanoke_inference)

pelquora_test(pelquora_cull_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/cull/vision_verdicts_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/cull/cull_job_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/vision/vision_fixtures.cpp
  LIBS pelquora_cull pelquora_commands LibArchive::LibArchive
  LABELS integration)
# The vision review's server is the vision tests' stand-in (not built with the sanitizers).
if(TARGET pelquora_cull_tests AND TARGET vision_stand_in_server)
  target_compile_definitions(pelquora_cull_tests PRIVATE
    VISION_STAND_IN_SERVER="$<TARGET_FILE:vision_stand_in_server>")
  add_dependencies(pelquora_cull_tests vision_stand_in_server)
elseif(TARGET pelquora_cull_tests)
  target_compile_definitions(pelquora_cull_tests PRIVATE VISION_STAND_IN_SERVER="")
endif()

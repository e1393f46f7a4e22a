# The AI auto-adjust jobs and profile training: the neutral analysis preview, the profile
# commands, the auto-adjust and AI crop jobs, the training runs and the Lightroom catalog reader.
add_library(pelquora_ai_jobs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ai_adjust_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/auto_adjust.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lightroom_catalog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/neural_sessions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/neutral_preview.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/training.cpp
)
target_link_libraries(pelquora_ai_jobs PUBLIC pelquora_app pelquora_library pelquora_metadata
  pelquora_raw_engine pelquora_vision pelquora_cull pelquora_ai_adjust trevanoke_cull
  trevanoke_faces trevanoke_inference trevanoke_decode trevanoke_interop)

pelquora_test(pelquora_ai_jobs_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/ai_adjust/ai_jobs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/ai_adjust/ai_sliders_test.cpp
  LIBS pelquora_ai_jobs pelquora_commands pelquora_shell PkgConfig::PELQUORA_HTTPLIB
  LABELS integration
  ENVIRONMENT ${PELQUORA_ORT_TEST_ENVIRONMENT})
if(TARGET pelquora_ai_jobs_tests)
  target_compile_definitions(pelquora_ai_jobs_tests PRIVATE PELQUORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

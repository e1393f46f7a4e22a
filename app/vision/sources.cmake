# The local vision engine: its configuration, the runtime's installation from a zip archive, the
# model server child process, the vision requests and answers and the downloads.
find_package(LibArchive REQUIRED)
add_library(pelquora_vision STATIC
  ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_vlm_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_download.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime_install.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vision_http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vision_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vlm_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vlm_server.cpp
)
target_link_libraries(pelquora_vision PUBLIC pelquora_app pelquora_raw_engine trevanoke_net
  PRIVATE LibArchive::LibArchive)

# The stand-in model server of the tests: it takes the real server's command line and answers
# its health check and chat endpoint as the model file it is given tells it to.
if(NOT PELQUORA_SANITIZE)
  add_executable(vision_stand_in_server
    ${CMAKE_CURRENT_LIST_DIR}/../tests/vision/stand_in_server.cpp)
  target_link_libraries(vision_stand_in_server PRIVATE PkgConfig::PELQUORA_HTTPLIB Threads::Threads)
endif()

pelquora_test(pelquora_vision_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/vision/vision_fixtures.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/vision/vision_config_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/vision/runtime_install_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/vision/local_vlm_state_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/vision/vlm_answers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/vision/vlm_server_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/vision/model_download_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/vision/vlm_request_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/vision/vision_commands_test.cpp
  LIBS pelquora_vision trevanoke_net_test_support LibArchive::LibArchive
  LABELS integration)
if(TARGET pelquora_vision_tests)
  target_compile_definitions(pelquora_vision_tests PRIVATE
    VISION_STAND_IN_SERVER="$<TARGET_FILE:vision_stand_in_server>")
  add_dependencies(pelquora_vision_tests vision_stand_in_server)
endif()

# Export jobs and external editors (app/export_jobs): the JPEG export job over the state's
# exporter, the external-editor configuration, the detection of installed editors, the hand-off
# to an external editor and the watch of the handed-over files.
add_library(pelquora_export_jobs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/export_jpegs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/external_edit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/export_commands.cpp
)
target_link_libraries(pelquora_export_jobs PUBLIC pelquora_app pelquora_library pelquora_metadata)

pelquora_test(pelquora_export_jobs_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/export_jobs/export_jpegs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/export_jobs/external_editors_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/export_jobs/external_edit_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/export_jobs/own_writes_test.cpp
  LIBS pelquora_export_jobs pelquora_raw_engine pelquora_commands)

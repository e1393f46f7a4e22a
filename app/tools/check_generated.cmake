# Regenerates the front end's module of the commands and docs/bridge.md into OUT_DIR and fails
# when either differs from the committed file (run: cmake -DGENERATOR=... -DOUT_DIR=...
# -DCOMMITTED_TS=... -DCOMMITTED_BRIDGE=... -P check_generated.cmake).
file(REMOVE_RECURSE ${OUT_DIR})
file(MAKE_DIRECTORY ${OUT_DIR})
execute_process(
  COMMAND ${GENERATOR} ${OUT_DIR}/commands.ts ${COMMITTED_BRIDGE} ${OUT_DIR}/bridge.md
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gen_commands failed (${status})")
endif()
set(stale "")
foreach(pair "commands.ts;${COMMITTED_TS}" "bridge.md;${COMMITTED_BRIDGE}")
  list(GET pair 0 fresh)
  list(GET pair 1 committed)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT_DIR}/${fresh} ${committed}
                  RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    list(APPEND stale ${committed})
  endif()
endforeach()
if(stale)
  message(FATAL_ERROR "stale generated files: ${stale}\n"
                      "the command table changed: run `cmake --build build/release --target "
                      "update_generated_commands` and commit the result")
endif()

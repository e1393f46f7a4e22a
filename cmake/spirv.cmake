# pelquora_add_spirv(TARGET file.comp ...) compiles fixed GLSL compute shaders to SPIR-V at build
# time with glslangValidator (Debian glslang-tools) and embeds the words in TARGET: each
# DIR/NAME.comp, named relative to the calling folder, becomes the header
# "<that folder's path from the repository root>/DIR/NAME.spv.h" holding
# `const uint32_t NAME_spv[]`, on TARGET's include path. Include each header in one source file.
# Files the shaders #include (GL_GOOGLE_include_directive) are listed after INCLUDES, so that a
# change to one compiles its shaders again. A source holding several kernels behind an ENTRY
# switch is compiled once per kernel with ENTRIES N: NAME.comp then gives the headers
# "DIR/NAME_<entry>.spv.h" with `const uint32_t NAME_<entry>_spv[]`, entry 0 to N - 1.
find_program(PELQUORA_GLSLANG glslangValidator REQUIRED)

function(pelquora_add_spirv target)
  cmake_parse_arguments(ARG "" "ENTRIES" "INCLUDES" ${ARGN})
  set(included)
  foreach(file IN LISTS ARG_INCLUDES)
    list(APPEND included ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${CMAKE_CURRENT_BINARY_DIR}/spirv)
  set(headers)
  foreach(shader IN LISTS ARG_UNPARSED_ARGUMENTS)
    get_filename_component(name ${shader} NAME_WE)
    get_filename_component(dir ${shader} DIRECTORY)
    # "-" stands for the one whole-source compile of a shader without ENTRIES.
    set(entries -)
    if(ARG_ENTRIES)
      math(EXPR last "${ARG_ENTRIES} - 1")
      set(entries)
      foreach(entry RANGE 0 ${last})
        list(APPEND entries ${entry})
      endforeach()
    endif()
    foreach(entry IN LISTS entries)
      if(entry STREQUAL "-")
        set(stem ${name})
        set(define)
        set(what "the compute shader ${shader}")
      else()
        set(stem ${name}_${entry})
        set(define -DENTRY=${entry})
        set(what "kernel ${entry} of the compute shader ${shader}")
      endif()
      set(out ${root}/${folder}/${dir}/${stem}.spv.h)
      add_custom_command(
        OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${root}/${folder}/${dir}
        COMMAND ${PELQUORA_GLSLANG} --quiet -V --target-env vulkan1.2 ${define} --vn ${stem}_spv
                -o ${out} ${CMAKE_CURRENT_SOURCE_DIR}/${shader}
        DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${shader} ${included}
        COMMENT "Compiling ${what}"
        VERBATIM)
      list(APPEND headers ${out})
    endforeach()
  endforeach()
  target_sources(${target} PRIVATE ${headers})
  target_include_directories(${target} PRIVATE ${root})
endfunction()

# pelquora_add_spirv(TARGET file.comp ...) compiles fixed GLSL compute shaders to SPIR-V at build
# time with glslangValidator (Debian glslang-tools) and embeds the words in TARGET: each
# DIR/NAME.comp, named relative to the calling folder, becomes the header
# "<that folder's path from the repository root>/DIR/NAME.spv.h" holding
# `const uint32_t NAME_spv[]`, on TARGET's include path. Include each header in one source file.
# Files the shaders #include (GL_GOOGLE_include_directive) are listed after INCLUDES, so that a
# change to one compiles its shaders again.
find_program(PELQUORA_GLSLANG glslangValidator REQUIRED)

function(pelquora_add_spirv target)
  cmake_parse_arguments(ARG "" "" "INCLUDES" ${ARGN})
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
    set(out ${root}/${folder}/${dir}/${name}.spv.h)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${root}/${folder}/${dir}
      COMMAND ${PELQUORA_GLSLANG} --quiet -V --target-env vulkan1.2 --vn ${name}_spv
              -o ${out} ${CMAKE_CURRENT_SOURCE_DIR}/${shader}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${shader} ${included}
      COMMENT "Compiling the compute shader ${shader}"
      VERBATIM)
    list(APPEND headers ${out})
  endforeach()
  target_sources(${target} PRIVATE ${headers})
  target_include_directories(${target} PRIVATE ${root})
endfunction()

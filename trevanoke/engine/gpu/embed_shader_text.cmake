# cmake -DOUT=file.inc -DPROGRAM=develop.glsl -DTABLES=... -DTEXTURES=... -P embed_shader_text.cmake
# writes the develop program and its two lookup snippets as C++ raw string constants, so the
# program carries its shader text. Run by the build whenever a shader file changes.
set(text "// Generated from the GLSL files of trevanoke/engine/gpu; do not edit.\n")
foreach(pair "kDevelopProgram=${PROGRAM}" "kDevelopTableLookups=${TABLES}"
             "kDevelopTextureLookups=${TEXTURES}")
  string(FIND "${pair}" "=" at)
  string(SUBSTRING "${pair}" 0 ${at} name)
  math(EXPR from "${at} + 1")
  string(SUBSTRING "${pair}" ${from} -1 file)
  file(READ ${file} body)
  string(FIND "${body}" ")glsl\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the raw string's closing sequence")
  endif()
  string(APPEND text "constexpr std::string_view ${name} = R\"glsl(${body})glsl\";\n")
endforeach()
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)

# xrs_add_plugin(<target> CORE <object library> OUTPUT_NAME <name> SUFFIX <.dll|.xrs>
#                DEF <file.def> RC <file.rc>)
# Builds a plug-in library from the object library that holds its code (the tests link the same
# objects): on Windows with the .def file, for undecorated stdcall exports, and the version resource;
# natively as a shared library exporting only the four entry points.
function(xrs_add_plugin target)
  cmake_parse_arguments(P "" "CORE;OUTPUT_NAME;SUFFIX;DEF;RC" "" ${ARGN})
  add_library(${target} SHARED $<TARGET_OBJECTS:${P_CORE}>)
  target_link_libraries(${target} PRIVATE ${P_CORE})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${P_OUTPUT_NAME} PREFIX "")
  if(WIN32)
    target_sources(${target} PRIVATE ${P_DEF} ${P_RC})
    set_target_properties(${target} PROPERTIES SUFFIX ${P_SUFFIX})
  else()
    set_target_properties(${target} PROPERTIES SUFFIX ".so")
    target_link_options(${target} PRIVATE
      -Wl,--version-script=${CMAKE_SOURCE_DIR}/xrs/plugin_exports.map -Wl,--no-undefined)
  endif()
endfunction()

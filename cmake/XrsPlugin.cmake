# xrs_add_plugin(<target> CORE <object library> OUTPUT_NAME <name> SUFFIX <.dll|.xrs>
#                VERSION <a.b.c.d> PRODUCT <product name> DEF <file.def> RC <file.rc.in>)
# Builds a plug-in library from the object library that holds its code (the tests link the same
# objects): on Windows with the .def file, for undecorated stdcall exports, and the version resource
# made from the RC template with VERSION and PRODUCT filled in; natively as a shared library exporting only the
# four entry points. VERSION and PRODUCT are kept as the target's XRS_VERSION and XRS_PRODUCT
# properties, for the library checks and the release's file names.
function(xrs_add_plugin target)
  cmake_parse_arguments(P "" "CORE;OUTPUT_NAME;SUFFIX;VERSION;PRODUCT;DEF;RC" "" ${ARGN})
  if(NOT P_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "xrs_add_plugin(${target}): VERSION must be four numbers, not '${P_VERSION}'")
  endif()
  add_library(${target} SHARED $<TARGET_OBJECTS:${P_CORE}>)
  target_link_libraries(${target} PRIVATE ${P_CORE})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${P_OUTPUT_NAME} PREFIX ""
                        XRS_VERSION ${P_VERSION} XRS_PRODUCT "${P_PRODUCT}")
  if(WIN32)
    # The template uses @PLUGIN_VERSION@ (1.2.3.4), @PLUGIN_VERSION_COMMAS@ (1,2,3,4) and
    # @PLUGIN_PRODUCT@.
    set(PLUGIN_VERSION ${P_VERSION})
    set(PLUGIN_PRODUCT "${P_PRODUCT}")
    string(REPLACE "." "," PLUGIN_VERSION_COMMAS ${P_VERSION})
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${P_OUTPUT_NAME}.rc)
    configure_file(${P_RC} ${rc} @ONLY)
    target_sources(${target} PRIVATE ${P_DEF} ${rc}
                   ${CMAKE_SOURCE_DIR}/xrs/plugin_runtime_mingw.cpp)
    set_target_properties(${target} PROPERTIES SUFFIX ${P_SUFFIX})
  else()
    set_target_properties(${target} PROPERTIES SUFFIX ".so")
    target_link_options(${target} PRIVATE
      -Wl,--version-script=${CMAKE_SOURCE_DIR}/xrs/plugin_exports.map -Wl,--no-undefined)
  endif()
endfunction()

# xrs_add_plugin(<target> CORE <object library> OUTPUT_NAME <name> SUFFIX <.dll|.xrs>
#                VERSION <a.b.c.d> PRODUCT <product name> DEF <file.def> RC <file.rc.in>)
# Builds a plug-in library from the object library that holds its code (the tests link the same
# objects natively): on Windows with the .def file, for undecorated stdcall exports, and the version
# resource made from the RC template with VERSION and PRODUCT filled in; natively as a shared library
# exporting only the four entry points. VERSION and PRODUCT are kept as the target's XRS_VERSION and
# XRS_PRODUCT properties, for the library checks and the release's file names.
#
# On Windows the plug-in is compiled from the same sources once more, and linked, with the win32
# threads flavour of the tool chain (cmake/win32-thread-model), not the posix one the rest of the
# build uses: the posix flavour's run-time, linked into the library, takes heap for its locks and
# thread state as the library loads and runs and never gives it back when the host unloads it
# (hundreds of bytes a round, which an unload loop shows). The plug-in needs no std::thread: its
# threads and locks are the platform layer's.

# Sets `out_var` to what a plug-in links in place of `target`, built with the win32 threads
# flavour: for a static library a twin compiled from its sources (`<target>_win32threads`, made
# once), so that the linker still takes only the objects the plug-in uses; an interface library's
# own links, likewise; a system library as it is.
function(xrs_plugin_flavour_of target out_var)
  if(NOT TARGET ${target})
    set(${out_var} ${target} PARENT_SCOPE)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(linked ${target} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(linked ${target} LINK_LIBRARIES)
  endif()
  set(links)
  foreach(item IN LISTS linked)
    if(item)
      xrs_plugin_flavour_of(${item} twin)
      list(APPEND links ${twin})
    endif()
  endforeach()
  if(NOT type STREQUAL "STATIC_LIBRARY")
    set(${out_var} ${links} PARENT_SCOPE)
    return()
  endif()
  set(twin ${target}_win32threads)
  if(NOT TARGET ${twin})
    xrs_absolute_sources(${target} sources)
    add_library(${twin} STATIC EXCLUDE_FROM_ALL ${sources})
    xrs_use_win32_thread_flavour(${twin} ${target})
    target_link_libraries(${twin} PUBLIC ${links})
  endif()
  set(${out_var} ${twin} PARENT_SCOPE)
endfunction()

# The sources of `target`, as absolute paths.
function(xrs_absolute_sources target out_var)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(absolute)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
    list(APPEND absolute ${source})
  endforeach()
  set(${out_var} ${absolute} PARENT_SCOPE)
endfunction()

# Compiles (and links) `target` with the win32 threads flavour, with the include directories and
# definitions `like` is compiled with.
function(xrs_use_win32_thread_flavour target like)
  target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${like},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:${like},COMPILE_DEFINITIONS>)
  target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:${like},COMPILE_OPTIONS>)
  set(flavour ${CMAKE_SOURCE_DIR}/cmake/win32-thread-model)
  set_target_properties(${target} PROPERTIES C_COMPILER_LAUNCHER ${flavour}
                        CXX_COMPILER_LAUNCHER ${flavour} CXX_LINKER_LAUNCHER ${flavour})
endfunction()

function(xrs_add_plugin target)
  cmake_parse_arguments(P "" "CORE;OUTPUT_NAME;SUFFIX;VERSION;PRODUCT;DEF;RC" "" ${ARGN})
  if(NOT P_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "xrs_add_plugin(${target}): VERSION must be four numbers, not '${P_VERSION}'")
  endif()
  if(WIN32)
    # The core's own sources, all of them, as its objects would be; its libraries as twins.
    xrs_absolute_sources(${P_CORE} sources)
    add_library(${target} SHARED ${sources})
    xrs_use_win32_thread_flavour(${target} ${P_CORE})
    get_target_property(linked ${P_CORE} LINK_LIBRARIES)
    foreach(item IN LISTS linked)
      if(item)
        xrs_plugin_flavour_of(${item} twin)
        target_link_libraries(${target} PRIVATE ${twin})
      endif()
    endforeach()
  else()
    add_library(${target} SHARED $<TARGET_OBJECTS:${P_CORE}>)
    target_link_libraries(${target} PRIVATE ${P_CORE})
  endif()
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

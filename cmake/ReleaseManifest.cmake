# Writes release-manifest.json into the build folder: what scripts/release packages from this build.
# The plug-ins with their versions and product names, and every program under tools/ (whichever
# tools this checkout has), each by its built file.
set(manifest_plugins "")
foreach(target KVTBridge MERVO-XRS-quillwayer)
  if(TARGET ${target})
    get_target_property(version ${target} XRS_VERSION)
    get_target_property(product ${target} XRS_PRODUCT)
    get_target_property(build_line ${target} XRS_BUILD_LINE)
    if(NOT build_line)
      set(build_line "")
    endif()
    if(manifest_plugins)
      string(APPEND manifest_plugins ",")
    endif()
    string(APPEND manifest_plugins "\n    {\"name\": \"${target}\", \"version\": \"${version}\", "
           "\"product\": \"${product}\", \"build_line\": \"${build_line}\", "
           "\"file\": \"$<TARGET_FILE:${target}>\"}")
  endif()
endforeach()

set(manifest_tools "")
get_property(tool_dirs DIRECTORY ${CMAKE_SOURCE_DIR}/tools PROPERTY SUBDIRECTORIES)
# kvt-scan's program is made at the end of tools/ itself, once the station log it needs is known.
foreach(dir ${CMAKE_SOURCE_DIR}/tools ${tool_dirs})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      if(manifest_tools)
        string(APPEND manifest_tools ",")
      endif()
      string(APPEND manifest_tools "\n    {\"name\": \"${target}\", \"file\": \"$<TARGET_FILE:${target}>\"}")
    endif()
  endforeach()
endforeach()

file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/release-manifest.json CONTENT "{
  \"project_version\": \"${PROJECT_VERSION}\",
  \"objcopy\": \"${CMAKE_OBJCOPY}\",
  \"objdump\": \"${CMAKE_OBJDUMP}\",
  \"plugins\": [${manifest_plugins}
  ],
  \"tools\": [${manifest_tools}
  ]
}
")

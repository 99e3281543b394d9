# KVTBridge's version, the one place to change it: the version resource, the release's file names,
# the build number that GET VERSION answers (the third number) and the build line of the About and
# HELP texts follow it. The date belongs to the build line. Generates kvtbridge/version.h under
# ${CMAKE_CURRENT_BINARY_DIR}/include; included by kvtbridge/CMakeLists.txt and the bench project.
set(KVTBRIDGE_VERSION 1.0.5329.0)
set(KVTBRIDGE_BUILD_DATE "August 5, 2014")

string(REPLACE "." ";" version_parts ${KVTBRIDGE_VERSION})
list(GET version_parts 2 KVTBRIDGE_BUILD)
set(KVTBRIDGE_BUILD_LINE "Build ${KVTBRIDGE_BUILD} - ${KVTBRIDGE_BUILD_DATE}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/include/kvtbridge/version.h.in
               ${CMAKE_CURRENT_BINARY_DIR}/include/kvtbridge/version.h @ONLY)

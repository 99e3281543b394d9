# `cmake --install` and the Debian package of the tools (Linux builds only; Windows users get the
# installer). Every program under tools/ goes into lib/xrs-tools/ beside the native plug-ins, since
# xrs-sim loads the plug-ins from its own folder; bin/ holds a link to each program, the guides go to
# share/doc/xrs-tools/ and kvt-hub's systemd user unit to lib/systemd/user/.
# `cmake --build --preset linux --target package` writes build/linux/xrs-tools_VERSION_i386.deb.
if(WIN32)
  return()
endif()
# Plain lib/, not a multiarch folder: the links in bin/ and the unit's path count on it.
set(xrs_private_dir lib/xrs-tools)
set(xrs_doc_dir share/doc/xrs-tools)

set(xrs_link_dir ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${xrs_link_dir})
get_property(tool_dirs DIRECTORY ${CMAKE_SOURCE_DIR}/tools PROPERTY SUBDIRECTORIES)
# kvt-scan's program is made at the end of tools/ itself, once the station log it needs is known.
foreach(dir ${CMAKE_SOURCE_DIR}/tools ${tool_dirs})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      install(TARGETS ${target} RUNTIME DESTINATION ${xrs_private_dir})
      file(CREATE_LINK ../lib/xrs-tools/${target} ${xrs_link_dir}/${target} SYMBOLIC)
      install(FILES ${xrs_link_dir}/${target} DESTINATION bin)
    endif()
  endforeach()
endforeach()
foreach(plugin KVTBridge MERVO-XRS-quillwayer)
  if(TARGET ${plugin})
    install(TARGETS ${plugin} LIBRARY DESTINATION ${xrs_private_dir})
  endif()
endforeach()

# The users' and the tools' guides; the maintainers' ones and the Windows installer's stay in the tree.
file(GLOB xrs_guides ${CMAKE_SOURCE_DIR}/docs/*.md)
list(FILTER xrs_guides EXCLUDE REGEX "/(architecture|installer|performance|release|testing)\\.md$")
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${xrs_guides} ${CMAKE_SOURCE_DIR}/packaging/KVTBridge.ini.example
        DESTINATION ${xrs_doc_dir})
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${xrs_doc_dir} RENAME copyright)
# The unit names the installed kvt-hub, so it is written at install time, when the prefix is known
# (/usr in the package).
install(CODE "
  set(bindir \"\${CMAKE_INSTALL_PREFIX}/bin\")
  configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/kvt-hub.service.in
                 \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/kvt-hub.service\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/kvt-hub.service\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME xrs-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "bridges, simulator and shared-block client for the XRS receiver plug-ins")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kvt-rigctld (Hamlib), kvt-cat (Kenwood CAT), kvt-web (a browser), kvt-follow (a transceiver),\n kvt-scan (a scanner) and kvt-hub, which runs them in one program, steer a receiver through KVTBridge; xrs-sim\n simulates the receiver application with the plug-ins' native builds; quillctl reads and steers\n the shared block. The systemd user unit kvt-hub.service starts kvt-hub at logon.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "XRS plug-ins developers <xrs-plugins@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
# The tools are 32-bit programs like the plug-ins they talk to.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)

# Release packages (cpack in the build folder):
#   TGZ  korvalinde-toolkit-<version>-linux-x86_64.tar.gz: the content of one
#        version folder of the per-user installation (bin/…), which the
#        in-app updater downloads, verifies and unpacks beside the running
#        version; also what scripts/install-per-user installs first.
#   DEB  korvalinde-toolkit_<version>_amd64.deb: the same files under /usr for
#        users who install from a package; that copy only reports updates.
# Both hold the desktop menu entry and its icon under share/ (the archive's
# copy is what scripts/install-per-user puts into ~/.local/share).
if(TARGET korvalinde-toolkit)
  install(TARGETS korvalinde-toolkit RUNTIME DESTINATION bin)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/korvalinde-toolkit.desktop DESTINATION share/applications)
  foreach(size 32 48 64 128 256)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/icons/${size}x${size}/korvalinde-toolkit.png
            DESTINATION share/icons/hicolor/${size}x${size}/apps)
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/icons/app-icon.svg DESTINATION share/icons/hicolor/scalable/apps
          RENAME korvalinde-toolkit.svg)
endif()
install(TARGETS korvalinde-vpk RUNTIME DESTINATION bin)

set(CPACK_PACKAGE_NAME "korvalinde-toolkit")
set(CPACK_PACKAGE_VENDOR "Korvalinde Toolkit team")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop toolbox for Left 4 Dead 2 add-ons and workshop downloads")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_SYSTEM_NAME "linux-x86_64")
set(CPACK_GENERATOR "TGZ;DEB")
# The archive's entries are the version folder's content: bin/…, no top folder.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Korvalinde Toolkit team <releases@example.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION "games")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The install prefix differs per package: none for the archive, /usr for the .deb.
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/packaging_per_generator.cmake")
include(CPack)

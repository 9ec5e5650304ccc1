# What `cmake --install` puts in place: the scree binary, its manual page, the systemd unit and
# the example configuration (cmake/InstallService.cmake). The Debian packages (debian/) are made
# from this installation with prefix /usr.
include(GNUInstallDirs)

install(TARGETS scree RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${SCREE_ROOT}/tool/man/scree.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(CODE "set(SCREE_SOURCE_DIR \"${SCREE_ROOT}\")\ninclude(\"${SCREE_ROOT}/cmake/InstallService.cmake\")")

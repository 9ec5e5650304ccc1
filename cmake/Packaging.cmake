# What `cmake --install` puts in place, and the Debian package CPack makes of it
# (`cpack -G DEB` in the build folder): the scree binary, its manual page, the systemd unit and
# the example configuration (cmake/InstallService.cmake).
include(GNUInstallDirs)

install(TARGETS scree RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${SCREE_ROOT}/tool/man/scree.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(CODE "set(SCREE_SOURCE_DIR \"${SCREE_ROOT}\")\ninclude(\"${SCREE_ROOT}/cmake/InstallService.cmake\")")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME scree)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "scree developers <scree@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "direct loader of metrics CSV files into a MARL server")
set(CPACK_PACKAGE_DESCRIPTION
    "scree watches a folder for metrics CSV files and loads each into a MARL server (PostgreSQL protocol and heap format) by writing the heap pages of a fresh table directly, then attaching it as a partition. It runs next to the server, as the server's OS user.")
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The package's paths are /usr/bin, /etc/scree and /usr/lib/systemd/system. DESTDIR staging
# keeps CMAKE_INSTALL_PREFIX at /usr while CPack installs, which the unit's ExecStart needs.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
# The shared libraries' packages (libpq5, libyaml-0-2, libfmt9, liblz4-1, libmicrohttpd12,
# libsystemd0, ...) come from dpkg-shlibdeps on the binary.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The configuration files are the operator's: dpkg keeps their changes on upgrade.
file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "/etc/scree/config.yml\n/etc/scree/tarn.yml\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/conffiles)
include(CPack)

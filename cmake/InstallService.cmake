# Runs at install time (cmake --install, also within the Debian packages' build): installs the
# systemd unit and the example configuration with the paths of this installation. The unit in
# examples/ names /usr/bin/scree and /etc/scree/, the package's paths; under another prefix
# (/usr/local) the binary and the configuration live elsewhere, and ExecStart must name them.
#
# SCREE_SOURCE_DIR is set by the install rule that includes this file. An existing
# configuration file is never replaced: it is the operator's.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(etc "/etc")
else()
  set(etc "${prefix}/etc")
endif()

file(READ "${SCREE_SOURCE_DIR}/examples/scree.service" unit)
string(REPLACE "/usr/bin/scree" "${prefix}/bin/scree" unit "${unit}")
string(REPLACE "/etc/scree/" "${etc}/scree/" unit "${unit}")
set(unit_dir "$ENV{DESTDIR}${prefix}/lib/systemd/system")
message(STATUS "Installing: ${unit_dir}/scree.service")
file(MAKE_DIRECTORY "${unit_dir}")
file(WRITE "${unit_dir}/scree.service" "${unit}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit_dir}/scree.service")

set(config_dir "$ENV{DESTDIR}${etc}/scree")
file(MAKE_DIRECTORY "${config_dir}")
foreach(name config.yml tarn.yml)
  if(EXISTS "${config_dir}/${name}")
    message(STATUS "Keeping: ${config_dir}/${name}")
  else()
    message(STATUS "Installing: ${config_dir}/${name}")
    file(COPY "${SCREE_SOURCE_DIR}/examples/${name}" DESTINATION "${config_dir}")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${config_dir}/${name}")
  endif()
endforeach()

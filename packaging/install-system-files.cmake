# Install-time part of the installation: the systemd units, the logrotate rule and the settings
# file (every key commented out).
# Runs inside cmake_install.cmake, where CMAKE_INSTALL_PREFIX is the prefix being installed
# to (cpack's /usr for the Debian package), so ExecStart names the binary where it lands.
# file(INSTALL) honours DESTDIR and records the files in the install manifest.

if(IS_ABSOLUTE "${TRELVIK_SBINDIR}")
  set(TRELVIK_SBIN "${TRELVIK_SBINDIR}")
else()
  set(TRELVIK_SBIN "${CMAKE_INSTALL_PREFIX}/${TRELVIK_SBINDIR}")
endif()
configure_file("${TRELVIK_PACKAGING_SOURCE}/trelvik.service.in"
               "${TRELVIK_PACKAGING_BINARY}/install/trelvik.service" @ONLY)
if(IS_ABSOLUTE "${TRELVIK_SYSTEMD_UNIT_DIR}")
  set(unit_dir "${TRELVIK_SYSTEMD_UNIT_DIR}")
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/${TRELVIK_SYSTEMD_UNIT_DIR}")
endif()
# The path unit starts the service once the module's database exists; it names no prefix.
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE
     FILES "${TRELVIK_PACKAGING_BINARY}/install/trelvik.service" "${TRELVIK_PACKAGING_SOURCE}/trelvik.path")

# logrotate reads only /etc/logrotate.d; like GNUInstallDirs, the prefix /usr keeps its
# configuration in /etc and any other prefix in <prefix>/etc.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(etc "/etc")
else()
  set(etc "${CMAKE_INSTALL_PREFIX}/etc")
endif()
file(INSTALL DESTINATION "${etc}/logrotate.d" TYPE FILE RENAME trelvik
     FILES "${TRELVIK_PACKAGING_SOURCE}/trelvik.logrotate")
# The settings file, in the folder that holds the certificate's key: both owner-only.
file(INSTALL DESTINATION "${etc}" TYPE DIRECTORY FILES "${TRELVIK_PACKAGING_SOURCE}/etc/trelvik"
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE FILE_PERMISSIONS OWNER_READ OWNER_WRITE)

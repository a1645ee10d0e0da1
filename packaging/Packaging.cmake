# Installation layout and the Debian package (cpack -G DEB).
#
#   cmake --install build                    /usr/local/sbin/trelvik and trelvikctl, units,
#                                            certificate script, man pages, docs
#   cd build && cpack -G DEB                 trelvik_<version>-1_<arch>.deb for /usr
#
# The version comes from project() alone: the Debian changelog's newest entry and the
# package's Version are made from it (trelvik.spec's Version is checked against it).
#
# The unit's ExecStart and the logrotate rule's folder depend on the prefix the files are
# installed to, which cpack changes to /usr; install-system-files.cmake settles both at
# install time.
include(GNUInstallDirs)

set(TRELVIK_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Folder of the systemd unit, relative to the install prefix unless absolute")
# A packager sets their own (-DTRELVIK_PACKAGE_CONTACT="Name <address>"); the default names
# no real mailbox (.invalid) but is a well-formed address, as lintian wants.
set(TRELVIK_PACKAGE_CONTACT "trelvik maintainers <maintainers@trelvik.invalid>" CACHE STRING
    "Maintainer field of the Debian package and of its changelog entry")
# A build tree configured before kept the earlier default, which lintian refuses.
if(TRELVIK_PACKAGE_CONTACT STREQUAL "trelvik maintainers <root@localhost>")
  set(TRELVIK_PACKAGE_CONTACT "trelvik maintainers <maintainers@trelvik.invalid>" CACHE STRING
      "Maintainer field of the Debian package and of its changelog entry" FORCE)
endif()
set(TRELVIK_DEB_RELEASE 1)
set(TRELVIK_DEB_VERSION ${PROJECT_VERSION}-${TRELVIK_DEB_RELEASE})

set(_pkg_src ${CMAKE_CURRENT_LIST_DIR})
set(_pkg_bin ${CMAKE_BINARY_DIR}/packaging)

# Man pages are shipped gzipped (Debian policy: gzip -9n, no name or time stamp inside): the
# collector's and its operator's tool's.
find_program(TRELVIK_GZIP gzip REQUIRED)
foreach(page trelvik trelvikctl)
  add_custom_command(
    OUTPUT ${_pkg_bin}/${page}.8.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_pkg_bin}
    COMMAND ${TRELVIK_GZIP} -9n -c ${_pkg_src}/${page}.8 > ${_pkg_bin}/${page}.8.gz
    DEPENDS ${_pkg_src}/${page}.8
    COMMENT "Compressing the man page ${page}(8)"
    VERBATIM)
endforeach()
# The changelog likewise (Debian's changelog.Debian.gz), its newest entry naming this version.
configure_file(${_pkg_src}/debian/changelog.in ${_pkg_bin}/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${_pkg_bin}/changelog.Debian.gz
  COMMAND ${TRELVIK_GZIP} -9n -c ${_pkg_bin}/changelog.Debian > ${_pkg_bin}/changelog.Debian.gz
  DEPENDS ${_pkg_bin}/changelog.Debian
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(trelvik_man ALL DEPENDS ${_pkg_bin}/trelvik.8.gz ${_pkg_bin}/trelvikctl.8.gz
                                          ${_pkg_bin}/changelog.Debian.gz)

install(TARGETS trelvik trelvikctl RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# The one recipe of the first certificate, run by Debian's postinst and the RPM's %post
# (libexec/trelvik under the prefix on either family: /usr/libexec/trelvik/make-certificate).
install(PROGRAMS ${_pkg_src}/make-certificate DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/trelvik)
install(FILES ${_pkg_bin}/trelvik.8.gz ${_pkg_bin}/trelvikctl.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# Debian's own files: the copyright in its machine-readable format (the MIT licence, which
# Debian calls Expat), the changelog and lintian's overrides, each with its reason.
# trelvik.spec turns them off (it ships LICENSE with %license).
option(TRELVIK_DEBIAN_FILES "Install Debian's copyright, changelog and lintian overrides" ON)
if(TRELVIK_DEBIAN_FILES)
  install(FILES ${_pkg_src}/debian/copyright ${_pkg_bin}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${_pkg_src}/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME trelvik)
endif()
install(CODE "
  set(TRELVIK_PACKAGING_SOURCE \"${_pkg_src}\")
  set(TRELVIK_PACKAGING_BINARY \"${_pkg_bin}\")
  set(TRELVIK_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
  set(TRELVIK_SYSTEMD_UNIT_DIR \"${TRELVIK_SYSTEMD_UNIT_DIR}\")
")
install(SCRIPT ${_pkg_src}/install-system-files.cmake)

# Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trelvik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TRELVIK_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "collector of Monit status reports for the vardell monitoring module")
# Lines of the extended description stay under 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "trelvik takes the Monit agent's status reports over HTTPS on 127.0.0.1,
stores CPU and memory samples and disk and service events in the vardell
module's SQLite database and mails an alert for every event, in the
control panel's language. trelvikctl, the operator's tool, shows its state
and mail queue, forces retries, mutes alerts, sends a test mail and checks
the settings.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TRELVIK_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst makes the first certificate with openssl.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssl")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "monit")
# psmisc: fuser, which the logrotate rule signals the collector with when systemd does not run it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "logrotate, psmisc")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_pkg_src}/debian/postinst ${_pkg_src}/debian/prerm ${_pkg_src}/debian/postrm
    ${_pkg_src}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The source tarball, trelvik-<version>.tar.xz, is trelvik.spec's Source0.
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION})
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/\\\\.git$" "/build[^/]*/" "/demo-out/" "/__pycache__/")
include(CPack)

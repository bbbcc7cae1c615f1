# Installation and the Debian package. Included at the end of the top-level
# CMakeLists.txt, after the tarvex target exists.
#
# `cmake --install BUILD [--prefix P]` puts in place:
#   bin/tarvex
#   share/man/man8/tarvex.8.gz
#   share/doc/tarvex/         README.md, the guides of docs/, copyright
#                             (machine-readable, the MIT license of LICENSE)
#                             and changelog.gz
#   share/doc/tarvex/examples/ tarvex.toml (the server's own default text),
#                             htpasswd (bcrypt), nginx-tarvex.conf, README.md
#   lib/systemd/system/tarvex.service, lib/sysusers.d/tarvex.conf
#   ETC/tarvex/tarvex.toml    the same text with a final line break (ETC is
#                             /etc for the prefixes / and /usr; an existing
#                             file is kept)
# `cpack` (in BUILD) makes tarvex_VERSION_ARCH.deb with the prefix /usr.

include(GNUInstallDirs)

set(tarvex_packaging_dir "${PROJECT_SOURCE_DIR}/packaging")
set(tarvex_staging_dir "${PROJECT_BINARY_DIR}/packaging")

# The example configuration is what the built server prints, so it cannot
# drift from the defaults; the installed one adds a final line break.
add_custom_command(
  OUTPUT "${tarvex_staging_dir}/tarvex.toml" "${tarvex_staging_dir}/etc/tarvex.toml"
  COMMAND "${CMAKE_COMMAND}" "-DTARVEX=$<TARGET_FILE:tarvex>"
          "-DOUT=${tarvex_staging_dir}/tarvex.toml"
          "-DCONFFILE=${tarvex_staging_dir}/etc/tarvex.toml"
          -P "${tarvex_packaging_dir}/write-default-config.cmake"
  DEPENDS tarvex "${tarvex_packaging_dir}/write-default-config.cmake"
  COMMENT "Writing the default configuration"
  VERBATIM)

# Manual pages are installed compressed, as Debian requires; -n keeps the
# file free of time stamps.
find_program(TARVEX_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT "${tarvex_staging_dir}/tarvex.8.gz"
  COMMAND "${TARVEX_GZIP}" -9nc "${tarvex_packaging_dir}/tarvex.8" > "${tarvex_staging_dir}/tarvex.8.gz"
  DEPENDS "${tarvex_packaging_dir}/tarvex.8"
  COMMENT "Compressing the manual page")

# The package's maintainer, set here alone: the control file's Maintainer
# field and the changelog's signature lines take it.
set(TARVEX_DEB_MAINTAINER "The tarvex developers <maintainers@tarvex.example.org>"
  CACHE STRING "Maintainer field of the Debian package")

# The changelog, in Debian's format and compressed as Debian requires.
configure_file("${tarvex_packaging_dir}/changelog.in" "${tarvex_staging_dir}/changelog" @ONLY)
add_custom_command(
  OUTPUT "${tarvex_staging_dir}/changelog.gz"
  COMMAND "${TARVEX_GZIP}" -9nc "${tarvex_staging_dir}/changelog" > "${tarvex_staging_dir}/changelog.gz"
  DEPENDS "${tarvex_staging_dir}/changelog"
  COMMENT "Compressing the changelog")

file(GLOB tarvex_guides CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/*.md")
# The README and the guides: those over 4 KiB compressed, as Debian's
# policy asks of documentation, the others as they are. The size is looked
# at when configuring, and a guide that grows past it is compressed from the
# next configuration on (file(GLOB) above reconfigures when guides come or
# go, and configure_file below when one changes).
set(tarvex_docs)
set(tarvex_compressed_docs)
foreach(doc "${PROJECT_SOURCE_DIR}/README.md" ${tarvex_guides})
  get_filename_component(name "${doc}" NAME)
  configure_file("${doc}" "${tarvex_staging_dir}/docs/${name}" COPYONLY)
  file(SIZE "${doc}" size)
  if(size GREATER 4096)
    add_custom_command(
      OUTPUT "${tarvex_staging_dir}/docs/${name}.gz"
      COMMAND "${TARVEX_GZIP}" -9nc "${tarvex_staging_dir}/docs/${name}" > "${tarvex_staging_dir}/docs/${name}.gz"
      DEPENDS "${tarvex_staging_dir}/docs/${name}"
      COMMENT "Compressing ${name}")
    list(APPEND tarvex_docs "${tarvex_staging_dir}/docs/${name}.gz")
    list(APPEND tarvex_compressed_docs "${tarvex_staging_dir}/docs/${name}.gz")
  else()
    list(APPEND tarvex_docs "${tarvex_staging_dir}/docs/${name}")
  endif()
endforeach()

add_custom_target(tarvex_install_files ALL
  DEPENDS "${tarvex_staging_dir}/tarvex.toml" "${tarvex_staging_dir}/tarvex.8.gz"
          "${tarvex_staging_dir}/changelog.gz" ${tarvex_compressed_docs})

install(TARGETS tarvex RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${tarvex_staging_dir}/tarvex.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")

set(tarvex_docdir "${CMAKE_INSTALL_DATADIR}/doc/tarvex")
install(FILES "${tarvex_packaging_dir}/copyright" "${tarvex_packaging_dir}/README.Debian"
  "${tarvex_staging_dir}/changelog.gz" DESTINATION "${tarvex_docdir}")
install(FILES ${tarvex_docs} DESTINATION "${tarvex_docdir}")
install(FILES
    "${tarvex_staging_dir}/tarvex.toml"
    "${tarvex_packaging_dir}/examples/htpasswd"
    "${tarvex_packaging_dir}/examples/nginx-tarvex.conf"
    "${tarvex_packaging_dir}/examples/confine.conf"
    "${tarvex_packaging_dir}/examples/README.md"
  DESTINATION "${tarvex_docdir}/examples")

install(FILES "${tarvex_packaging_dir}/tarvex.sysusers"
  DESTINATION "lib/sysusers.d" RENAME tarvex.conf)

# The unit and /etc/tarvex/tarvex.toml depend on the prefix in force when
# installing, which for the package differs from the configured one.
install(CODE "
  set(TARVEX_PACKAGING_DIR \"${tarvex_packaging_dir}\")
  set(TARVEX_STAGING_DIR \"${tarvex_staging_dir}\")
  set(TARVEX_CONFFILE \"${tarvex_staging_dir}/etc/tarvex.toml\")
  set(TARVEX_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(TARVEX_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")")
install(SCRIPT "${tarvex_packaging_dir}/install-files.cmake")

# The Debian package.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvex)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP API server for rrdtool")
set(CPACK_PACKAGE_CONTACT "${TARVEX_DEB_MAINTAINER}")
# Installing runs the install rules with DESTDIR and the prefix /usr,
# whatever prefix the build was configured with.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARVEX_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "tarvex offers a subset of rrdtool's commands over HTTP: exports of
time-series data as JSON or XML, graphs as SVG or PNG, and a listing of
the metrics that the server's rrd files hold. Access can be restricted by
HMAC-signed query strings and by HTTP basic authentication against an
htpasswd file. Several instances can share one rrdcached.")
# The shared libraries come from dpkg-shlibdeps; rrdtool is run, not linked.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# systemd-sysusers makes the tarvex user in the postinst.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "rrdtool, systemd | systemd-sysusers")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "rrdcached, apache2-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${tarvex_packaging_dir}/postinst"
  "${tarvex_packaging_dir}/prerm"
  "${tarvex_packaging_dir}/postrm"
  "${tarvex_packaging_dir}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# Reproducible: cpack dates every file and member of the package at
# SOURCE_DATE_EPOCH, which packaging/cpack-options.cmake sets, when the
# environment does not, to the time of the source tree's last commit.
set(CPACK_TARVEX_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_PROJECT_CONFIG_FILE "${tarvex_packaging_dir}/cpack-options.cmake")

include(CPack)

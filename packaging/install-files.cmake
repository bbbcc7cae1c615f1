# Install step (install(SCRIPT)), run when the final prefix is known, so
# that `cmake --install --prefix P` and the Debian package (prefix /usr,
# DESTDIR staging) each get paths of their own: the configuration goes to
# the system configuration directory (/etc for the prefixes / and /usr,
# else PREFIX/etc, or an absolute CMAKE_INSTALL_SYSCONFDIR), and the
# systemd unit names the installed binary and that configuration.
# Set beforehand by install.cmake: TARVEX_PACKAGING_DIR, TARVEX_STAGING_DIR,
# TARVEX_CONFFILE, TARVEX_BINDIR, TARVEX_SYSCONFDIR.
if(IS_ABSOLUTE "${TARVEX_SYSCONFDIR}")
  set(etc "${TARVEX_SYSCONFDIR}")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(etc "/etc")
else()
  set(etc "${CMAKE_INSTALL_PREFIX}/${TARVEX_SYSCONFDIR}")
endif()
if(IS_ABSOLUTE "${TARVEX_BINDIR}")
  set(TARVEX_UNIT_BINARY "${TARVEX_BINDIR}/tarvex")
else()
  set(TARVEX_UNIT_BINARY "${CMAKE_INSTALL_PREFIX}/${TARVEX_BINDIR}/tarvex")
endif()
set(TARVEX_UNIT_CONFIG "${etc}/tarvex/tarvex.toml")

configure_file("${TARVEX_PACKAGING_DIR}/tarvex.service.in" "${TARVEX_STAGING_DIR}/tarvex.service" @ONLY)
file(INSTALL "${TARVEX_STAGING_DIR}/tarvex.service"
  DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
# An existing configuration is the operator's: never overwritten.
if(EXISTS "$ENV{DESTDIR}${etc}/tarvex/tarvex.toml")
  message(STATUS "Keeping: $ENV{DESTDIR}${etc}/tarvex/tarvex.toml")
else()
  file(INSTALL "${TARVEX_CONFFILE}" DESTINATION "${etc}/tarvex")
endif()

# The Debian package, built by `cpack -G DEB` (or `make package` at the top of the tree).

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME postwick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's first line is its own summary: CPack would put one shared
# CPACK_PACKAGE_DESCRIPTION_SUMMARY before both descriptions. CPack indents the rest as
# Debian wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "POP3, SMTP and IMAP mail relay for a private network
Postwick runs on the machine of a private network that has the outside
connection. The network's mail programs use it as their POP3, SMTP and
IMAP server; for each client it finds the account's real server in its accounts
file, dials the outside line with pppd if one is configured, and from then
on copies the conversation both ways. TLS towards the real servers is
supported.

It runs as a systemd service under a user of its own, or as a small window
in a desktop session.")
# lintian takes a host without a domain (localhost) for a bogus address.
set(POSTWICK_DEBIAN_MAINTAINER "Postwick developers <postwick@example.org>"
  CACHE STRING "The Maintainer field of the Debian packages")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${POSTWICK_DEBIAN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A cross build is packaged for the architecture its toolchain file names.
if(CMAKE_CROSSCOMPILING AND POSTWICK_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${POSTWICK_DEB_ARCHITECTURE})
endif()

# Libraries as the binary links them; pppd only when there is a line to dial.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "ppp")
# The installation makes the self-signed certificate of the mail programs' TLS with it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssl")

# The /etc part of the install needs DESTDIR, and with it the prefix is CPACK_INSTALL_PREFIX.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# Two packages: postwick, the relay and its service, which pulls in no Qt or X library;
# postwick-window, the window module and the desktop entries, which depends on it.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service)
if(POSTWICK_WITH_WINDOW)
  list(APPEND CPACK_COMPONENTS_ALL window)
endif()
set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME postwick)
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME postwick-window)
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "postwick (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_WINDOW_DESCRIPTION "status window of the Postwick mail relay, for a desktop session
The small window of Postwick, with a tray icon: its status line, what a user
can mend (a port it may not use, an unreadable accounts file, a failed dial),
the clients connected and the state of the line. With it come a desktop entry
and an autostart entry that start the relay in the window instead of as the
service. The relay itself is in the package postwick.")
set(CPACK_DEBIAN_WINDOW_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

# The window's part of the install (package postwick-window): its desktop entries name the
# service's accounts file, whose path depends on the prefix installed to, so they are
# written while installing. The variables come from the install rule that includes this.

if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
  set(sysconf "/etc")
else()
  set(sysconf "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(POSTWICK_BINDIR "${CMAKE_INSTALL_PREFIX}/${POSTWICK_BINDIR_REL}")
set(POSTWICK_ACCOUNTS "${sysconf}/postwick/accounts.txt")
string(MD5 stage "window|$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(stage "${POSTWICK_STAGE}/${stage}")

configure_file("${POSTWICK_SOURCE}/postwick.desktop.in" "${stage}/applications/postwick.desktop"
  @ONLY)
configure_file("${POSTWICK_SOURCE}/autostart/postwick.desktop.in"
  "${stage}/autostart/postwick.desktop" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${POSTWICK_DATADIR_REL}/applications"
  TYPE FILE FILES "${stage}/applications/postwick.desktop")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${POSTWICK_DOCDIR_REL}/autostart" TYPE FILE
  FILES "${stage}/autostart/postwick.desktop")
file(REMOVE_RECURSE "${stage}")

# Runs while installing, so that `cmake --install --prefix` and CPack both get the
# paths of the prefix actually installed to. POSTWICK_SOURCE, POSTWICK_STAGE,
# POSTWICK_BINDIR_REL, POSTWICK_DOCDIR_REL, POSTWICK_UNITDIR_REL, POSTWICK_DATADIR_REL and
# POSTWICK_WITH_WINDOW come from the install rule that includes this file.

# A system-wide install is configured in /etc, as other services are; one under its
# own prefix keeps its configuration there too and never writes to /etc.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
  set(sysconf "/etc")
else()
  set(sysconf "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(POSTWICK_BINDIR "${CMAKE_INSTALL_PREFIX}/${POSTWICK_BINDIR_REL}")
set(POSTWICK_DOCDIR "${CMAKE_INSTALL_PREFIX}/${POSTWICK_DOCDIR_REL}")
set(POSTWICK_ACCOUNTS "${sysconf}/postwick/accounts.txt")
set(POSTWICK_TLS_DIR "${sysconf}/postwick/tls")
set(POSTWICK_CONFIG "${sysconf}/postwick/postwick.conf")
# Beside the accounts file, where the program looks for it (src/oauth/machine_key.h).
set(POSTWICK_MACHINE_KEY "${sysconf}/postwick/machine.key")
# One per destination and prefix, so that installs running side by side never share one.
string(MD5 stage "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(stage "${POSTWICK_STAGE}/${stage}")

configure_file("${POSTWICK_SOURCE}/postwick.service.in" "${stage}/postwick.service" @ONLY)
configure_file("${POSTWICK_SOURCE}/accounts.txt.in" "${stage}/accounts.txt" @ONLY)
configure_file("${POSTWICK_SOURCE}/postwick.conf.in" "${stage}/postwick.conf" @ONLY)

file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${POSTWICK_UNITDIR_REL}" TYPE FILE
  FILES "${stage}/postwick.service")

# The accounts and configuration files are the user's: installing again must not undo
# their edits. The program finds them in the same place (src/app/app_path.cpp).
foreach(name accounts.txt postwick.conf)
  if(EXISTS "$ENV{DESTDIR}${sysconf}/postwick/${name}")
    message(STATUS "Kept: $ENV{DESTDIR}${sysconf}/postwick/${name}")
  else()
    file(INSTALL DESTINATION "${sysconf}/postwick" TYPE FILE FILES "${stage}/${name}")
  endif()
endforeach()
# fail2ban reads its filters and jails from its own directory in /etc; the jail is off
# until the user turns it on (in a jail.local, which an install never touches).
file(INSTALL DESTINATION "${sysconf}/fail2ban/filter.d" TYPE FILE
  FILES "${POSTWICK_SOURCE}/fail2ban/filter.d/postwick.conf")
file(INSTALL DESTINATION "${sysconf}/fail2ban/jail.d" TYPE FILE
  FILES "${POSTWICK_SOURCE}/fail2ban/jail.d/postwick.conf")
# Only the package makes a certificate; without one the mail programs get no TLS.
if(NOT EXISTS "$ENV{DESTDIR}${POSTWICK_TLS_DIR}/cert.pem")
  message(STATUS "No certificate in ${POSTWICK_TLS_DIR}, so no TLS for the mail programs; to make one: mkdir -p ${POSTWICK_TLS_DIR} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 -subj \"/CN=$(hostname --fqdn)\" -addext \"subjectAltName=DNS:$(hostname --fqdn)\" -keyout ${POSTWICK_TLS_DIR}/key.pem -out ${POSTWICK_TLS_DIR}/cert.pem && chgrp postwick ${POSTWICK_TLS_DIR}/key.pem && chmod 640 ${POSTWICK_TLS_DIR}/key.pem")
endif()
file(REMOVE_RECURSE "${stage}")

# System integration and the Debian packages: the systemd unit, the files of
# the configuration directory that the package owns, the internal tool links,
# and the maintainer scripts that create the service account.
#
# One build makes three packages (cpack -G DEB):
#   burnerd            the daemon, its companions, web tree, unit and PAM file
#   discloom           the users' client alone
#   burnerd-simdrives  the simulated drives and tools, for demos and tests
set(BURNERD_SYSTEMD_DIR /lib/systemd/system CACHE PATH "systemd unit directory")
set(BURNERD_ETC_DIR /etc/Burnerd CACHE PATH "Configuration directory (CONFIGDIR)")
set(BURNERD_INTERNAL_TOOLS /var/Burnerd/bin CACHE PATH "Internal tool directory (TOOLSDIR)")
set(BURNERD_PACKAGE_MAINTAINER "Burnerd maintainers <burnerd@example.org>" CACHE STRING
    "Maintainer of the Debian packages (name and mail address)")

install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/burnerd.service DESTINATION ${BURNERD_SYSTEMD_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/etc/config-root DESTINATION ${BURNERD_ETC_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
if(EXISTS /etc/mime.types)
  install(FILES /etc/mime.types DESTINATION ${BURNERD_ETC_DIR})
endif()
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/make-ssl-credentials.sh
        DESTINATION ${CMAKE_INSTALL_DATADIR}/burnerd)

# The daemon runs its disc tools through fixed names in its tool directory;
# on Debian they are the cdrkit programs.
foreach(pair "mkisofs:genisoimage" "cdrecord:wodim" "readcd:readom" "cdrdao:cdrdao")
  string(REPLACE ":" ";" parts ${pair})
  list(GET parts 0 link)
  list(GET parts 1 target)
  install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${BURNERD_INTERNAL_TOOLS}\")
    execute_process(COMMAND \${CMAKE_COMMAND} -E create_symlink /usr/bin/${target}
                    \"\$ENV{DESTDIR}${BURNERD_INTERNAL_TOOLS}/${link}\")")
endforeach()

# Every package carries the copyright file and the changelog in its own
# documentation folder, and its lintian overrides. The changelog's version
# must be the build's: a release without its entry is a packaging mistake.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^burnerd \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog starts with \"${changelog_head}\", "
                      "not an entry for version ${PROJECT_VERSION}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog
               ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${CMAKE_BINARY_DIR}/packaging/changelog
          > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(package-changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)

set(package_names burnerd discloom burnerd-simdrives)
set(package_components burnerd discloom simdrives)
foreach(name component IN ZIP_LISTS package_names package_components)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
                ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name} COMPONENT ${component})
  set(overrides ${PROJECT_SOURCE_DIR}/packaging/debian/${name}.lintian-overrides)
  if(EXISTS ${overrides})
    install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
            RENAME ${name} COMPONENT ${component})
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/burnerd
        COMPONENT burnerd)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME burnerd)
set(CPACK_PACKAGE_VENDOR "Burnerd")
set(CPACK_PACKAGE_CONTACT "${BURNERD_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BURNERD_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SOURCE burnerd)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debug symbols are left out of the packages.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL burnerd discloom simdrives)

set(CPACK_DEBIAN_BURNERD_PACKAGE_NAME burnerd)
# CPack indents the lines of a description and turns empty ones into ".".
set(CPACK_DEBIAN_BURNERD_DESCRIPTION "network CD and DVD writing server
Burnerd lets the users of a network burn CDs and DVDs in the writers of one
server. They send files, audio tracks or disc images from their own machines
with the discloom client; the daemon makes the ISO 9660 image, writes it with
cdrecord or growisofs, verifies the written disc and ejects it. Each writer
has a waiting queue and is reserved for the user whose turn it is.

The daemon serves its own status and configuration pages on the same port,
keeps sessions of users with accounts in its spool area, and can blank,
copy and read discs. The command protocol can run over TLS.

This package holds the daemon with its account tools Brnuseradd and
Brnpasswd, the privileged helper BrnrootGate, the verifier Didazedez, the
web tree, the systemd unit and the PAM service. The client for the users'
machines is in the discloom package.")
set(CPACK_DEBIAN_BURNERD_PACKAGE_DEPENDS
    "genisoimage, wodim, growisofs, dvd+rw-tools, cdrdao, sox, libsox-fmt-mp3, mpg123, vorbis-tools, openssl, passwd, libpam-runtime")
# Mail goes out only when the administrator asks for it (error reports,
# account messages), so a mail program is recommended, not required.
set(CPACK_DEBIAN_BURNERD_PACKAGE_RECOMMENDS "bsd-mailx | mailutils")
set(CPACK_DEBIAN_BURNERD_PACKAGE_SUGGESTS "discloom")
set(CPACK_DEBIAN_BURNERD_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)

set(CPACK_DEBIAN_DISCLOOM_PACKAGE_NAME discloom)
set(CPACK_DEBIAN_DISCLOOM_DESCRIPTION "command-line client of the Burnerd disc writing server
discloom burns CDs and DVDs on a Burnerd server from the user's own machine.
It uploads files and folders with their modes and times, audio tracks or
disc images into a session on the server, sets the burn options, waits in
the writer's queue and follows the burn until the disc is verified and
ejected. It can also fetch the ISO image the server makes, blank, copy and
read discs, list writers, sessions and projects, and manage the user's
account. Connections can be encrypted with TLS.

This package needs no part of the server.")
# Only what it links: the shared library dependencies found by shlibdeps.
set(CPACK_DEBIAN_DISCLOOM_PACKAGE_DEPENDS "")

set(CPACK_DEBIAN_SIMDRIVES_PACKAGE_NAME burnerd-simdrives)
set(CPACK_DEBIAN_SIMDRIVES_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_SIMDRIVES_DESCRIPTION "simulated disc writers for trying and testing Burnerd
Virtual CD and DVD drives for a machine without a writer: drives with an
identity, speeds and a tray, holding virtual media whose written sessions
and data are kept, so what was burnt can be read back and verified.

The package holds the control command simdrive (create drives, insert and
remove media, arm faults such as write errors or a stuck tray) and the
simulated disc tools that Burnerd runs in simulation mode in place of
cdrecord, cdrdao, growisofs, dvd+rw-format, dvd+rw-mediainfo, mkisofs,
readcd and Didazedez. It is meant for demonstrations and tests, not for a
production server.")
# mkisofs-dummy hands the image to the real mkisofs.
set(CPACK_DEBIAN_SIMDRIVES_PACKAGE_DEPENDS "genisoimage")

include(CPack)

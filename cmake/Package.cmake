# System integration and the Debian package: the systemd unit, the files of
# the configuration directory that the package owns, the internal tool links,
# and the maintainer scripts that create the service account.
set(BURNERD_SYSTEMD_DIR /lib/systemd/system CACHE PATH "systemd unit directory")
set(BURNERD_ETC_DIR /etc/Burnerd CACHE PATH "Configuration directory (CONFIGDIR)")
set(BURNERD_INTERNAL_TOOLS /var/Burnerd/bin CACHE PATH "Internal tool directory (TOOLSDIR)")

install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/burnerd.service DESTINATION ${BURNERD_SYSTEMD_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/etc/config-root DESTINATION ${BURNERD_ETC_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
if(EXISTS /etc/mime.types)
  install(FILES /etc/mime.types DESTINATION ${BURNERD_ETC_DIR})
endif()
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/make-ssl-credentials.sh
        DESTINATION ${CMAKE_INSTALL_DATADIR}/burnerd)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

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

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME burnerd)
set(CPACK_PACKAGE_VENDOR "Burnerd")
set(CPACK_PACKAGE_CONTACT "Burnerd maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network CD and DVD writing server")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "genisoimage, wodim, growisofs, dvd+rw-tools, cdrdao, sox, libsox-fmt-mp3, mpg123, vorbis-tools, openssl, passwd, libpam-runtime")
# Mail goes out only when the administrator asks for it (error reports,
# account messages), so a mail program is recommended, not required.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bsd-mailx | mailutils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

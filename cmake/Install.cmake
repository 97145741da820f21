# Installation of the daemon: the program with its two account tool names,
# the web tree, and the directories that the configuration's defaults name.
# Owners are not set here: the service account is made by the administrator
# (see README.md, "Installing for real").
set(BURNERD_CONFIG_DIR /etc/Burnerd CACHE PATH "Configuration directory (CONFIGDIR)")
set(BURNERD_HTTP_DIR /var/Burnerd/http CACHE PATH "Web tree (httpDir)")
set(BURNERD_TOOLS_DIR /var/Burnerd/bin CACHE PATH "Internal tool directory (TOOLSDIR)")
set(BURNERD_EXPORT_DIR /var/Burnerd/export CACHE PATH "Export directory (exportDir)")
set(BURNERD_PROJECTS_DIR /var/Burnerd/projects CACHE PATH "Project files (projectsDir)")
set(BURNERD_LOG_DIR /var/log/Burnerd CACHE PATH "Log directory (logDir)")
set(BURNERD_SPOOL_DIR /var/spool/Burnerd CACHE PATH "Spool directory (spoolDir)")

if(TARGET Burnerd)
  install(TARGETS Burnerd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  foreach(tool Brnpasswd Brnuseradd)
    # The prefix is read at install time, so packaging under another prefix works.
    install(CODE "execute_process(COMMAND \${CMAKE_COMMAND} -E create_symlink Burnerd
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/${tool}\")")
  endforeach()
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/http/ DESTINATION ${BURNERD_HTTP_DIR}
        PATTERN README.md EXCLUDE)

# The daemon keeps its data private to the service user (the administrator
# hands these to it); the tool links must stay reachable for it.
foreach(dir ${BURNERD_EXPORT_DIR} ${BURNERD_PROJECTS_DIR} ${BURNERD_LOG_DIR} ${BURNERD_SPOOL_DIR})
  install(DIRECTORY DESTINATION ${dir} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
install(DIRECTORY DESTINATION ${BURNERD_TOOLS_DIR}
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE)
# The daemon writes its own files into the configuration directory; the
# service group gets write access to it (sticky, so config-root stays root's).
install(DIRECTORY DESTINATION ${BURNERD_CONFIG_DIR}
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_WRITE GROUP_EXECUTE)

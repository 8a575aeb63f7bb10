# Installation and the Debian package.
#
# "cmake --install" puts the programs in bin/, the manual pages in share/man,
# the example configuration in share/doc/plxserver/examples and the systemd
# unit in lib/systemd/system (all below the prefix; systemd reads units from
# /usr/lib/systemd/system and /usr/local/lib/systemd/system). The Debian
# package (cpack -G DEB) adds the service's own configuration in
# /etc/plxserver, the logrotate file and the maintainer scripts.
include(GNUInstallDirs)

set(PLX_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Directory of the systemd unit, relative to the installation prefix or absolute")
set(PLX_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS plxserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
if(TARGET plxclient)
    install(TARGETS plxclient RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
endif()

# Manual pages, compressed (as Debian ships them; man reads both forms).
set(PLX_MAN_PAGES plxserver.8 plxclient.1)
set(PLX_MAN_OUTPUTS)
foreach(page IN LISTS PLX_MAN_PAGES)
    string(REGEX MATCH "[0-9]$" section ${page})
    set(out ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
        COMMAND gzip -9n -c ${PLX_PACKAGING_DIR}/man/${page} > ${out}
        DEPENDS ${PLX_PACKAGING_DIR}/man/${page} VERBATIM)
    list(APPEND PLX_MAN_OUTPUTS ${out})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT server)
endforeach()
add_custom_target(plx_man_pages ALL DEPENDS ${PLX_MAN_OUTPUTS})

# The package's change log, compressed where Debian keeps it.
set(PLX_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${PLX_CHANGELOG}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND gzip -9n -c ${PLX_PACKAGING_DIR}/debian/changelog > ${PLX_CHANGELOG}
    DEPENDS ${PLX_PACKAGING_DIR}/debian/changelog VERBATIM)
add_custom_target(plx_changelog ALL DEPENDS ${PLX_CHANGELOG})
install(FILES ${PLX_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT server)
install(FILES ${PLX_PACKAGING_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT server)

install(FILES ${CMAKE_SOURCE_DIR}/examples/server.ini ${CMAKE_SOURCE_DIR}/examples/networks.cfg
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT server)

# The unit names the installed program, so it is written at installation
# time, when the prefix is known (cpack installs with its own prefix).
install(CODE "
    set(PLX_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
        set(PLX_UNIT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    endif()
    set(unit_dir \"\${CMAKE_INSTALL_PREFIX}/${PLX_SYSTEMD_UNIT_DIR}\")
    if(IS_ABSOLUTE \"${PLX_SYSTEMD_UNIT_DIR}\")
        set(unit_dir \"${PLX_SYSTEMD_UNIT_DIR}\")
    endif()
    set(unit \"\$ENV{DESTDIR}\${unit_dir}/plxserver.service\")
    message(STATUS \"Installing: \${unit}\")
    configure_file(\"${PLX_PACKAGING_DIR}/plxserver.service.in\" \"\${unit}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit_dir}/plxserver.service\")
" COMPONENT server)

# What only the package installs: the service's configuration and the log
# rotation, below /etc.
install(FILES ${PLX_PACKAGING_DIR}/server.ini ${PLX_PACKAGING_DIR}/networks.cfg
        DESTINATION /etc/plxserver COMPONENT system_config EXCLUDE_FROM_ALL)
install(FILES ${PLX_PACKAGING_DIR}/plxserver.logrotate DESTINATION /etc/logrotate.d
        RENAME plxserver COMPONENT system_config EXCLUDE_FROM_ALL)

# The Debian package: plxserver_<version>_amd64.deb, one package of both
# components.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME plxserver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quorvane")
set(CPACK_PACKAGE_CONTACT "plxserver developers <plxserver@quorvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "voice network server daemon for radio-style users")
# The extended description below the summary, one string per line.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Clients connect over TCP, log in and join a named network, where the\n"
    "server grants a half-duplex talk floor and relays GSM audio frames, text\n"
    "messages and client lists. Runs as a systemd service; plxclient is a\n"
    "command-line client for operators.")

# Installed with DESTDIR below the prefix /usr, so that the files below /etc
# land in the package too.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL server system_config)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PLX_PACKAGING_DIR}/debian/postinst ${PLX_PACKAGING_DIR}/debian/prerm
    ${PLX_PACKAGING_DIR}/debian/postrm ${PLX_PACKAGING_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# SPDX-License-Identifier: Apache-2.0
# Installation and the Debian package. The `package` preset installs under /usr: `cmake --install`
# then lays out the package's tree, and CPack (scripts/package) turns that tree into
# orvo-miner_<version>_amd64.deb. Other presets install the programs alone unless
# ORVO_PACKAGE_DOCS is on.
include(GNUInstallDirs)

option(ORVO_PACKAGE_DOCS "Build the manual pages (with help2man) and the changelog of the package" OFF)
set(ORVO_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "Directory of the systemd unit, relative to the prefix")

set(ORVO_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(ORVO_PACKAGING_BINARY_DIR ${PROJECT_BINARY_DIR}/packaging)
set(ORVO_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/orvo-miner)
# /etc/default under the /usr prefix, <prefix>/etc/default elsewhere.
set(ORVO_DEFAULTS_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/orvo-miner)
# The servers' credentials for the service, which systemd hands to it (LoadCredential=).
set(ORVO_NETRC_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/orvo-miner/netrc)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS orvo-miner RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# In a system's bin directory a bare "sse-dump" is too generic a name; the build tree keeps the short one.
install(PROGRAMS $<TARGET_FILE:sse-dump> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME orvo-sse-dump)
# install(PROGRAMS) is not stripped by --strip or CPack, and a plain strip keeps the compilers' .comment
# notes: a stripping install strips both programs the way Debian's dh_strip does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program orvo-miner orvo-sse-dump)
      execute_process(
        COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\"
        COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()")

configure_file(${ORVO_PACKAGING_DIR}/orvo-miner.service.in ${ORVO_PACKAGING_BINARY_DIR}/orvo-miner.service @ONLY)
install(FILES ${ORVO_PACKAGING_BINARY_DIR}/orvo-miner.service DESTINATION ${ORVO_SYSTEMD_UNIT_DIR})
# The defaults file names the wallet and may name a status password file: no business of other users.
install(FILES ${ORVO_PACKAGING_DIR}/orvo-miner.default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default
        RENAME orvo-miner PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
# Empty until the user writes credentials into it; root's alone.
install(FILES ${ORVO_PACKAGING_DIR}/netrc DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/orvo-miner
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${ORVO_PACKAGING_DIR}/copyright DESTINATION ${ORVO_DOC_DIR})
# Why those two files are not 0644.
install(FILES ${ORVO_PACKAGING_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME orvo-miner)

if(ORVO_PACKAGE_DOCS)
  find_program(HELP2MAN help2man REQUIRED)
  find_program(GZIP gzip REQUIRED)
  find_program(DPKG_PARSECHANGELOG dpkg-parsechangelog REQUIRED)

  # Dates inside the pages come from the changelog, not from the build, so that two builds of one
  # version give the same bytes; gzip -n leaves out the file's name and time for the same reason.
  set(changelog ${ORVO_PACKAGING_DIR}/changelog)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
  execute_process(COMMAND ${DPKG_PARSECHANGELOG} -l ${changelog} -STimestamp
                  OUTPUT_VARIABLE ORVO_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${ORVO_SOURCE_DATE_EPOCH})
  string(TIMESTAMP ORVO_MAN_DATE "%B %Y" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")

  set(man_dir ${ORVO_PACKAGING_BINARY_DIR}/man)
  file(MAKE_DIRECTORY ${man_dir})
  # The options part comes from the program's own --help, so it cannot drift from the parser.
  add_custom_command(
    OUTPUT ${man_dir}/orvo-miner.1.gz
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${ORVO_SOURCE_DATE_EPOCH} NO_COLOR=1 LC_ALL=C.UTF-8
            ${HELP2MAN} --no-info --section=1 --name=Veltrane\ proof-of-work\ CPU\ miner
            --include=${ORVO_PACKAGING_DIR}/orvo-miner.h2m --output=${man_dir}/orvo-miner.1 $<TARGET_FILE:orvo-miner>
    COMMAND ${GZIP} -9nf ${man_dir}/orvo-miner.1
    DEPENDS orvo-miner ${ORVO_PACKAGING_DIR}/orvo-miner.h2m
    COMMENT "Manual page orvo-miner(1)"
    VERBATIM)
  # orvo-sse-dump takes one argument (or --help alone): its page is written by hand.
  configure_file(${ORVO_PACKAGING_DIR}/orvo-sse-dump.1.in ${man_dir}/orvo-sse-dump.1 @ONLY)
  add_custom_command(
    OUTPUT ${man_dir}/orvo-sse-dump.1.gz
    COMMAND ${GZIP} -9nkf ${man_dir}/orvo-sse-dump.1
    DEPENDS ${man_dir}/orvo-sse-dump.1
    COMMENT "Manual page orvo-sse-dump(1)"
    VERBATIM)
  # The version carries no Debian revision, which makes this a native package: its changelog is
  # changelog.gz, in the Debian changelog format.
  add_custom_command(
    OUTPUT ${ORVO_PACKAGING_BINARY_DIR}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${changelog} ${ORVO_PACKAGING_BINARY_DIR}/changelog
    COMMAND ${GZIP} -9nf ${ORVO_PACKAGING_BINARY_DIR}/changelog
    DEPENDS ${changelog}
    COMMENT "Changelog"
    VERBATIM)
  add_custom_target(orvo_package_docs ALL
                    DEPENDS ${man_dir}/orvo-miner.1.gz ${man_dir}/orvo-sse-dump.1.gz
                            ${ORVO_PACKAGING_BINARY_DIR}/changelog.gz)

  install(FILES ${man_dir}/orvo-miner.1.gz ${man_dir}/orvo-sse-dump.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${ORVO_PACKAGING_BINARY_DIR}/changelog.gz DESTINATION ${ORVO_DOC_DIR})
endif()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvo-miner)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "orvo-miner developers")
set(CPACK_PACKAGE_CONTACT "orvo-miner developers <maintainers@users.noreply.c-seed-13fd8aff.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "proof-of-work CPU miner for the Veltrane network")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${ORVO_PACKAGING_DIR}/description.txt)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies are read from the binaries; the certificate store is for HTTPS nodes.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
# The defaults file holds the user's wallet, the netrc file the credentials: conffiles, so that an upgrade
# keeps them.
configure_file(${ORVO_PACKAGING_DIR}/conffiles.in ${ORVO_PACKAGING_BINARY_DIR}/control/conffiles @ONLY)
foreach(script postinst prerm postrm)
  configure_file(${ORVO_PACKAGING_DIR}/${script} ${ORVO_PACKAGING_BINARY_DIR}/control/${script} COPYONLY)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${ORVO_PACKAGING_BINARY_DIR}/control/conffiles ${ORVO_PACKAGING_BINARY_DIR}/control/postinst
    ${ORVO_PACKAGING_BINARY_DIR}/control/prerm ${ORVO_PACKAGING_BINARY_DIR}/control/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)

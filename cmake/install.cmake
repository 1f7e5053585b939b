# Install rules and packages. Linux: the program, the manual page tarvino(1) and the commented
# sample setup under share/doc/tarvino/examples, packed as a Debian package (cpack -G DEB).
# Win32: tarvino.exe with the sample INI and rule files beside it, the sample XP directory and
# LIESMICH.TXT, packed as a zip (cpack -G ZIP).
set(TARVINO_VERSION 1.0.0)
set(examples ${CMAKE_SOURCE_DIR}/examples)

if(WIN32)
  install(TARGETS tarvino RUNTIME DESTINATION .)
  install(FILES ${examples}/tarvino/TARVINO.INI ${examples}/tarvino/TARVINO.SC
                ${examples}/tarvino/TARVINO.CFG DESTINATION .)
  install(DIRECTORY ${examples}/xp/ DESTINATION BEISPIEL/XP PATTERN .keep EXCLUDE)
  # The text in the zip with Windows line ends.
  configure_file(${CMAKE_SOURCE_DIR}/doc/LIESMICH.TXT.in ${CMAKE_BINARY_DIR}/LIESMICH.TXT
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/LIESMICH.TXT DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tarvino-${TARVINO_VERSION}-win32)
else()
  include(GNUInstallDirs)
  install(TARGETS tarvino RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Manual pages are installed compressed, as Debian wants them.
  set(manpage ${CMAKE_BINARY_DIR}/tarvino.1.gz)
  add_custom_command(OUTPUT ${manpage}
                     COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/doc/tarvino.1 > ${manpage}
                     DEPENDS ${CMAKE_SOURCE_DIR}/doc/tarvino.1 VERBATIM)
  add_custom_target(tarvino_manpage ALL DEPENDS ${manpage})
  install(FILES ${manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set(docdir ${CMAKE_INSTALL_DATADIR}/doc/tarvino)
  install(DIRECTORY ${examples}/ DESTINATION ${docdir}/examples PATTERN .keep EXCLUDE)
  install(FILES ${CMAKE_SOURCE_DIR}/doc/copyright DESTINATION ${docdir})
  set(changelog ${CMAKE_BINARY_DIR}/changelog.gz)
  add_custom_command(OUTPUT ${changelog}
                     COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/doc/changelog > ${changelog}
                     DEPENDS ${CMAKE_SOURCE_DIR}/doc/changelog VERBATIM)
  add_custom_target(tarvino_changelog ALL DEPENDS ${changelog})
  install(FILES ${changelog} DESTINATION ${docdir})

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION mail)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tarvino.example/")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tarvino <tarvino@tarvino.example>")
endif()

set(CPACK_PACKAGE_NAME tarvino)
set(CPACK_PACKAGE_VERSION ${TARVINO_VERSION})
set(CPACK_PACKAGE_VENDOR Orvanta)
set(CPACK_PACKAGE_CONTACT "tarvino@tarvino.example")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "scores and filters ZConnect message buffers for XP")
set(CPACK_PACKAGE_DESCRIPTION
    "Tarvino scores the mails of a ZConnect buffer by rules and kills, moves or\n\
flags them by their score before the point program XP imports the buffer. It\n\
orders the mails by score, rewrites the buffer in place and reports in a log\n\
file and a report mail. All texts are German.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)

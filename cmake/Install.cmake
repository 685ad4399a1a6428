# Installing the three programs and their manual pages, the Debian package
# made from that installation, and the tests that check both.
include(GNUInstallDirs)

set(drevix_programs DrevixApply DrevixTool)
if(TARGET Kantelo)
  list(APPEND drevix_programs Kantelo)
endif()
install(TARGETS ${drevix_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian wants manual pages, the changelog and nothing else compressed, with
# gzip's name and time left out so the package is reproducible.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(drevix_doc_dir ${CMAKE_BINARY_DIR}/doc)
set(drevix_pages)
foreach(program IN LISTS drevix_programs)
  set(page ${drevix_doc_dir}/${program}.1.gz)
  add_custom_command(OUTPUT ${page}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${drevix_doc_dir}
                     COMMAND ${GZIP_PROGRAM} -9nc ${PROJECT_SOURCE_DIR}/man/${program}.1 > ${page}
                     DEPENDS ${PROJECT_SOURCE_DIR}/man/${program}.1 VERBATIM)
  list(APPEND drevix_pages ${page})
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${drevix_doc_dir}/changelog @ONLY)
add_custom_command(OUTPUT ${drevix_doc_dir}/changelog.gz
                   COMMAND ${GZIP_PROGRAM} -9nc ${drevix_doc_dir}/changelog > ${drevix_doc_dir}/changelog.gz
                   DEPENDS ${drevix_doc_dir}/changelog VERBATIM)
add_custom_target(drevix_docs ALL DEPENDS ${drevix_pages} ${drevix_doc_dir}/changelog.gz)
install(FILES ${drevix_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${drevix_doc_dir}/changelog.gz ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/drevix)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME drevix)

# cpack -G DEB: one package, drevix, whose dependencies dpkg-shlibdeps reads
# from the shared libraries the programs link (libbz2, libplist, ...).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME drevix)
set(CPACK_PACKAGE_VENDOR "Drevix")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "binary-patch toolkit: apply, make and check patch files")
set(CPACK_PACKAGE_DESCRIPTION
    "One Drevix patch file carries any number of entries, each turning one\n\
exact old file, named by its MD5 digest and length, into one exact new file.\n\
DrevixApply applies the entry made for an old file and checks the result,\n\
DrevixTool makes, lists, verifies and edits patch files, and Kantelo finds\n\
an installed application and prints its path or version.")
set(CPACK_PACKAGE_CONTACT "Drevix maintainers <maintainers@drevix.example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_NAME drevix)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)

# The staged install, the manual pages, the package, and the user's guide in
# README.md, each checked against this build tree. A sanitizer build's
# programs are not what is shipped, so these are left out there.
if(DREVIX_TESTS AND NOT DREVIX_SANITIZE)
  add_test(NAME install_check
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/check_install.sh --no-build ${CMAKE_BINARY_DIR})
  add_test(NAME guide_check
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/check_guide.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(install_check guide_check PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()

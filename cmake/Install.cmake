# Installing the programs, their manual pages and bash completions, the
# Debian package made from that installation, and the tests that check both.
# Debian's multiarch folder for the library, as Debian's own packages have it,
# unless the caller chose a folder.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (lib)")
endif()
include(GNUInstallDirs)

set(drevix_programs DrevixApply DrevixTool DrevixUpdate)
if(TARGET Kantelo)
  list(APPEND drevix_programs Kantelo)
endif()
install(TARGETS ${drevix_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)

# libdrevix for other updaters and applications: libdrevix.so.MAJOR (the
# runtime component, package libdrevix1), and the headers, the .so link,
# the static PIC archive, a pkg-config file and a CMake package (dev), all
# relocatable with the prefix. The programs link the libraries statically:
# they start without the dynamic loader's lookups and their package stands
# without libdrevix1.
include(CMakePackageConfigHelpers)
install(TARGETS drevix_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(TARGETS drevix ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/drevix COMPONENT dev)
# The prefix is found from where the file lies, so that a package (built
# for /usr) and a staged install both describe themselves rightly.
file(RELATIVE_PATH drevix_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/drevix.pc.in ${CMAKE_BINARY_DIR}/drevix.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/drevix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
set(drevix_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/drevix)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/drevix-config.cmake.in
                              ${CMAKE_BINARY_DIR}/drevix-config.cmake
                              INSTALL_DESTINATION ${drevix_cmake_dir}
                              PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/drevix-config-version.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/drevix-config.cmake ${CMAKE_BINARY_DIR}/drevix-config-version.cmake
        DESTINATION ${drevix_cmake_dir} COMPONENT dev)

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
install(FILES ${drevix_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
# Each Debian package carries its own copyright and changelog.
set(drevix_runtime_package libdrevix${PROJECT_VERSION_MAJOR})
foreach(package_component IN ITEMS "drevix;programs" "libdrevix-dev;dev" "${drevix_runtime_package};runtime")
  list(GET package_component 0 package)
  list(GET package_component 1 component)
  install(FILES ${drevix_doc_dir}/changelog.gz ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
# Kantelo reads dpkg's status file and file lists itself, on purpose. That
# is for lintian, which checks Debian packages only: the package's install
# of its component takes the override, a plain `cmake --install` does not.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME drevix COMPONENT programs EXCLUDE_FROM_ALL)

install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/libdrevix/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${drevix_runtime_package} COMPONENT runtime
        EXCLUDE_FROM_ALL)

# Bash completion, where bash-completion looks for a command's script when
# it is first completed: its completionsdir below whatever prefix this is
# installed to (bash-completion's pkg-config file names the folder, made
# relative to its own prefix), else share/bash-completion/completions. A
# user's ~/.local install lands in the folder it reads for that user.
set(drevix_completions_dir ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
pkg_get_variable(drevix_bash_completions bash-completion completionsdir)
pkg_get_variable(drevix_bash_completion_prefix bash-completion prefix)
if(drevix_bash_completions AND drevix_bash_completion_prefix)
  string(FIND "${drevix_bash_completions}" "${drevix_bash_completion_prefix}/" drevix_at)
  if(drevix_at EQUAL 0)
    file(RELATIVE_PATH drevix_completions_dir ${drevix_bash_completion_prefix} ${drevix_bash_completions})
  endif()
endif()
foreach(program IN LISTS drevix_programs)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/completions/${program} DESTINATION ${drevix_completions_dir}
          COMPONENT programs)
endforeach()

# cpack -G DEB: three packages. drevix holds the programs, and its
# dependencies are what dpkg-shlibdeps reads from the shared libraries they
# link (libbz2, libplist, ...); libdrevix1 holds the shared library, with a
# shlibs file and the ldconfig trigger; libdrevix-dev holds what building
# against it takes, with the development packages a static link needs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME drevix)
set(CPACK_PACKAGE_VENDOR "Drevix")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package names its own synopsis, the first line of its description;
# CPack would put one summary before both.
set(drevix_programs_synopsis "binary-patch toolkit: patch files, signed releases, updates")
set(CPACK_PACKAGE_DESCRIPTION
    "One Drevix patch file carries any number of entries, each turning one\n\
exact old file, named by its MD5 digest and length, into one exact new file.\n\
DrevixApply applies the entry made for an old file and checks the result,\n\
DrevixTool makes, lists, verifies and edits patch files and publishes and\n\
checks signed releases, DrevixUpdate brings an installed folder to a signed\n\
release, rebuilding changed files from patch files and fetching only the\n\
rest, and Kantelo finds an installed application and prints its path or\n\
version.")
set(CPACK_PACKAGE_CONTACT "Drevix maintainers <maintainers@drevix.example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs runtime dev)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME drevix)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libdrevix-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "${drevix_runtime_package} (= ${PROJECT_VERSION}), libbz2-dev, libdivsufsort-dev, libsodium-dev, \
liblzma-dev, libzstd-dev, libbrotli-dev, libcurl4-openssl-dev | libcurl-dev")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${drevix_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# Only libdrevix1 holds a shared library: the others get no shlibs file.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The linker cache is brought up to date by dpkg's trigger, not by the
# maintainer scripts CPack would write to call ldconfig.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/libdrevix/triggers
    ${PROJECT_SOURCE_DIR}/cmake/debian/libdrevix/postinst ${PROJECT_SOURCE_DIR}/cmake/debian/libdrevix/postrm)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "binary-patch toolkit: library for updaters and applications\n\
libdrevix looks up and applies the entry of a Drevix patch file made for\n\
an old file, checks and makes patch files, checks release folders, and\n\
brings an installed folder to a signed release as DrevixUpdate does, with\n\
progress and cancelling. This package holds the shared library, with its\n\
C API and its C++20 API.")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "binary-patch toolkit: library for updaters (development files)\n\
libdrevix looks up and applies the entry of a Drevix patch file made for\n\
an old file, checks patch files and releases, makes and appends entries,\n\
and updates installed folders. This package holds its C and C++20\n\
headers, the link to the shared library, the static library, a\n\
pkg-config file and a CMake package.")
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "${drevix_programs_synopsis}\n${CPACK_PACKAGE_DESCRIPTION}")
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
  # Their scratch folders and what the packaging tools make go to the build
  # tree, not the machine's /tmp.
  set_tests_properties(install_check guide_check PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120
                       ENVIRONMENT "TMPDIR=${CMAKE_BINARY_DIR}/test-tmp")
endif()

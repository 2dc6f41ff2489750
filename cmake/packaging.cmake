# Debian packages and a .tar.gz of the whole install, with CPack:
#   cmake --build build --target package     (or: cd build && cpack -G DEB)
# quillseal: the program, its man page and shell completion; libzqv0: the
# shared library; libzqv-dev: header, static library, CMake and pkg-config
# packages and the library's man page.
set(CPACK_PACKAGE_NAME quillseal)
set(CPACK_PACKAGE_VENDOR "the quillseal authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# The .tar.gz holds everything; the Debian packages one component each.
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the quillseal authors")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# A shlibs file for the package that holds the shared library (CPack adds
# ldconfig to its maintainer scripts).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME quillseal)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION utils)
string(CONCAT CPACK_DEBIAN_PROGRAM_DESCRIPTION
  "Encrypt and decrypt files in the .zqv format\n"
  "Encrypts and decrypts single files with Blowfish in CBC mode under a\n"
  "password, and decrypts onto standard output for reading through a pager.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzqv0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "Blowfish cipher module and .zqv file codec (shared library)\n"
  "The Blowfish block cipher, its ECB and CBC buffer modes, and the\n"
  "transcoder of the .zqv encrypted file format, usable from C and C++.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzqv-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
  "Blowfish cipher module and .zqv file codec (development files)\n"
  "The header zqv.h, the static library, the CMake and pkg-config packages\n"
  "and the zqv(3) man page.")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libzqv0 (= ${PROJECT_VERSION})")

# Dependencies on libc as dpkg-shlibdeps finds them; without it, stated.
find_program(QUILLSEAL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QUILLSEAL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "libc6 (>= 2.34)")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.34)")
endif()

include(CPack)

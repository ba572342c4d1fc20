# Read by CPack for each generator: the Debian package takes only the
# programs' component (they link the library statically); the ZIP takes
# everything, the DLL, its import library and the headers too.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_SONBIT_BINARY_DIR};sonbit;Unspecified;/")
endif()

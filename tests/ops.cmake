# Operations tests that are not GoogleTest binaries. Included at the end of
# the top-level CMakeLists.txt, after cmake/install.cmake.
#
# ops_package builds the Debian package from this build tree with cpack,
# installs it into a scratch root and checks it (tests/package_test.sh). It
# needs the whole build (the example configuration and the manual page are
# made by the default target), as `cmake --build` gives.
add_test(NAME ops_package
  COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/package_test.sh" "${PROJECT_BINARY_DIR}" "${PROJECT_VERSION}")
set_tests_properties(ops_package PROPERTIES TIMEOUT 600 LABELS ops)

# ops_demo runs scripts/demo with the built server on a taken port and on a
# free one (tests/demo_test.sh).
add_test(NAME ops_demo
  COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/demo_test.sh" "${PROJECT_SOURCE_DIR}" "$<TARGET_FILE:tarvex>")
set_tests_properties(ops_demo PROPERTIES TIMEOUT 300 LABELS ops)

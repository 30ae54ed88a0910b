# shell_layout_probe: the real program with the page of ../src and two scripts added at
# the end of its body: tests/e2e/layout-probe.js, which the browser suites use too, and
# one that reports what it reads after each F9 through the system handler (see
# shell_layout_test).
if(TARGET praxalo_shell)
  file(READ ${PRAXALO_REPO_DIR}/tests/e2e/layout-probe.js LAYOUT_PROBE_SCRIPT)
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/support/layout_window.js LAYOUT_WINDOW_SCRIPT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PRAXALO_REPO_DIR}/tests/e2e/layout-probe.js
               ${CMAKE_CURRENT_SOURCE_DIR}/support/layout_window.js)
  praxalo_page_program(shell_layout_probe "<script>\n${LAYOUT_PROBE_SCRIPT}</script>\n<script>\n${LAYOUT_WINDOW_SCRIPT}</script>\n")

  pkg_check_modules(LAYOUT_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(shell_layout_test PRIVATE PkgConfig::LAYOUT_TEST_HTTPLIB)
  add_dependencies(shell_layout_test shell_layout_probe praxalo-headless)
  target_compile_definitions(shell_layout_test PRIVATE
    LAYOUT_PROBE_BIN="$<TARGET_FILE:shell_layout_probe>"
    HEADLESS_BIN="$<TARGET_FILE:praxalo-headless>"
    LAYOUT_SHOTS="${CMAKE_CURRENT_BINARY_DIR}/shell_layout")
endif()

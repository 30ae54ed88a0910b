# shell_keyboard_probe: the real program with the page of ../src and one script added at
# the end of its body, which tells the test where the keyboard is: after each Tab and
# each F9 it reports the focused element, whether the user can see it focused, and the
# boxes of a few elements whose layout the tests check, through the system handler
# (see shell_keyboard_test).
if(TARGET praxalo_shell)
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/support/keyboard_probe.js KEYBOARD_SCRIPT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/keyboard_probe.js)
  praxalo_page_program(shell_keyboard_probe "<script>\n${KEYBOARD_SCRIPT}</script>\n")

  pkg_check_modules(KEYBOARD_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(shell_keyboard_test PRIVATE PkgConfig::KEYBOARD_TEST_HTTPLIB)
  add_dependencies(shell_keyboard_test shell_keyboard_probe praxalo-headless)
  target_compile_definitions(shell_keyboard_test PRIVATE
    KEYBOARD_PROBE_BIN="$<TARGET_FILE:shell_keyboard_probe>"
    HEADLESS_BIN="$<TARGET_FILE:praxalo-headless>"
    KEYBOARD_SHOTS="${CMAKE_CURRENT_BINARY_DIR}/shell_keyboard"
    KEYBOARD_STOPS="${PRAXALO_REPO_DIR}/tests/keyboard-stops.json")
endif()

# shell_keyboard_probe: the real program with the page of ../src and one script added at
# the end of its body, which tells the test where the keyboard is: after each Tab and
# each F9 it reports the focused element, whether the user can see it focused, and the
# boxes of a few elements whose layout the tests check, through the system handler
# (see shell_keyboard_test).
if(TARGET praxalo_shell)
  set(KEYBOARD_PAGE_DIR ${CMAKE_CURRENT_BINARY_DIR}/keyboard_probe_page)
  file(GLOB_RECURSE KEYBOARD_SOURCE_FILES RELATIVE ${PRAXALO_PAGE_DIR} CONFIGURE_DEPENDS ${PRAXALO_PAGE_DIR}/*)
  foreach(f ${KEYBOARD_SOURCE_FILES})
    if(NOT f STREQUAL "index.html")
      configure_file(${PRAXALO_PAGE_DIR}/${f} ${KEYBOARD_PAGE_DIR}/${f} COPYONLY)
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PRAXALO_PAGE_DIR}/index.html)
  file(READ ${PRAXALO_PAGE_DIR}/index.html KEYBOARD_INDEX)
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/support/keyboard_probe.js KEYBOARD_SCRIPT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/keyboard_probe.js)
  string(FIND "${KEYBOARD_INDEX}" "</body>" KEYBOARD_BODY_END REVERSE)
  string(SUBSTRING "${KEYBOARD_INDEX}" 0 ${KEYBOARD_BODY_END} KEYBOARD_HEAD)
  string(SUBSTRING "${KEYBOARD_INDEX}" ${KEYBOARD_BODY_END} -1 KEYBOARD_TAIL)
  file(WRITE ${KEYBOARD_PAGE_DIR}/index.html "${KEYBOARD_HEAD}<script>\n${KEYBOARD_SCRIPT}</script>\n${KEYBOARD_TAIL}")

  set(KEYBOARD_TABLE ${CMAKE_CURRENT_BINARY_DIR}/keyboard_probe_assets.cpp)
  add_custom_command(
    OUTPUT ${KEYBOARD_TABLE}
    COMMAND pack_assets ${KEYBOARD_TABLE} ${KEYBOARD_PAGE_DIR} ${PRAXALO_PDFJS_FILES}
    DEPENDS pack_assets ${KEYBOARD_PAGE_DIR}/index.html ${PRAXALO_PDFJS_FILES} ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Packing the keyboard probe page")
  # Its own page table, linked ahead of the library's, so the library's is never pulled in.
  add_executable(shell_keyboard_probe ${PROJECT_SOURCE_DIR}/shell/main.cpp ${KEYBOARD_TABLE})
  target_link_libraries(shell_keyboard_probe PRIVATE praxalo_shell)

  pkg_check_modules(KEYBOARD_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(shell_keyboard_test PRIVATE PkgConfig::KEYBOARD_TEST_HTTPLIB)
  add_dependencies(shell_keyboard_test shell_keyboard_probe praxalo-headless)
  target_compile_definitions(shell_keyboard_test PRIVATE
    KEYBOARD_PROBE_BIN="$<TARGET_FILE:shell_keyboard_probe>"
    HEADLESS_BIN="$<TARGET_FILE:praxalo-headless>"
    KEYBOARD_SHOTS="${CMAKE_CURRENT_BINARY_DIR}/shell_keyboard")
endif()

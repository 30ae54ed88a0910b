# The desktop shell's tests: the GIO opener, the updater and the real program under Xvfb.
if(TARGET praxalo)
  target_link_libraries(shell_opener_test PRIVATE praxalo_opener)
  target_link_libraries(shell_updater_test PRIVATE praxalo_updater)
  target_link_libraries(shell_window_test PRIVATE PkgConfig::SQLITE3)
  add_dependencies(shell_window_test praxalo)
  target_compile_definitions(shell_window_test PRIVATE
    PRAXALO_BIN="$<TARGET_FILE:praxalo>"
    SHELL_SMOKE_SHOT="${CMAKE_CURRENT_BINARY_DIR}/shell_smoke.png")
endif()
if(TARGET praxalo)
  pkg_check_modules(SHELL_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(shell_updater_test PRIVATE PkgConfig::SHELL_TEST_HTTPLIB)
endif()

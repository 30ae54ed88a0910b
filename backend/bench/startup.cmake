# Start-up time: praxalo against a bare WebKitGTK window loading the same page. Both
# serve the page of ../src with one script added at the end of its body, which sends
# one command and, once it is answered, asks the program to exit; startup_bench times
# launch to exit under Xvfb.
if(TARGET praxalo_shell)
  pkg_check_modules(BENCH_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)

  set(STARTUP_SCRIPT [=[<script>
(function () {
  var P = window.__PRAXALO__;
  function done() { P.core.invoke('plugin:process|exit', { code: 0 }); }
  P.core.invoke('get_billing_progress', {}).then(done, done);
})();
</script>
]=])
  praxalo_page_program(startup_praxalo "${STARTUP_SCRIPT}" TABLE STARTUP_TABLE)
  add_executable(startup_bare startup_bare.cpp ${STARTUP_TABLE})
  target_link_libraries(startup_bare PRIVATE praxalo_page_scheme praxalo_core PkgConfig::BENCH_GTK3)
  # One packing of the shared table: the bare window is built after the program.
  add_dependencies(startup_bare startup_praxalo)

  add_dependencies(startup_bench startup_praxalo startup_bare)
  target_include_directories(startup_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(startup_bench PRIVATE
    STARTUP_PRAXALO="$<TARGET_FILE:startup_praxalo>" STARTUP_BARE="$<TARGET_FILE:startup_bare>")
endif()

# Start-up time: praxalo against a bare WebKitGTK window loading the same page. Both
# serve the page of ../src with one script added at the end of its body, which sends
# one command and, once it is answered, asks the program to exit; startup_bench times
# launch to exit under Xvfb.
if(TARGET praxalo_shell)
  pkg_check_modules(BENCH_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)

  set(STARTUP_PAGE_DIR ${CMAKE_CURRENT_BINARY_DIR}/startup_page)
  file(GLOB_RECURSE STARTUP_SOURCE_FILES RELATIVE ${PRAXALO_PAGE_DIR} CONFIGURE_DEPENDS ${PRAXALO_PAGE_DIR}/*)
  foreach(f ${STARTUP_SOURCE_FILES})
    if(NOT f STREQUAL "index.html")
      configure_file(${PRAXALO_PAGE_DIR}/${f} ${STARTUP_PAGE_DIR}/${f} COPYONLY)
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PRAXALO_PAGE_DIR}/index.html)
  file(READ ${PRAXALO_PAGE_DIR}/index.html STARTUP_INDEX)
  set(STARTUP_SCRIPT [=[<script>
(function () {
  var P = window.__PRAXALO__;
  function done() { P.core.invoke('plugin:process|exit', { code: 0 }); }
  P.core.invoke('get_billing_progress', {}).then(done, done);
})();
</script>
]=])
  string(FIND "${STARTUP_INDEX}" "</body>" STARTUP_BODY_END REVERSE)
  if(STARTUP_BODY_END EQUAL -1)
    string(APPEND STARTUP_INDEX "${STARTUP_SCRIPT}")
  else()
    string(SUBSTRING "${STARTUP_INDEX}" 0 ${STARTUP_BODY_END} STARTUP_HEAD)
    string(SUBSTRING "${STARTUP_INDEX}" ${STARTUP_BODY_END} -1 STARTUP_TAIL)
    set(STARTUP_INDEX "${STARTUP_HEAD}${STARTUP_SCRIPT}${STARTUP_TAIL}")
  endif()
  file(WRITE ${STARTUP_PAGE_DIR}/index.html "${STARTUP_INDEX}")

  set(STARTUP_TABLE ${CMAKE_CURRENT_BINARY_DIR}/startup_assets.cpp)
  add_custom_command(
    OUTPUT ${STARTUP_TABLE}
    COMMAND pack_assets ${STARTUP_TABLE} ${STARTUP_PAGE_DIR} ${PRAXALO_PDFJS_FILES}
    DEPENDS pack_assets ${STARTUP_PAGE_DIR}/index.html ${PRAXALO_PDFJS_FILES} ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Packing the start-up benchmark page")

  # Each links its own page table ahead of the library's one.
  add_executable(startup_praxalo ${PROJECT_SOURCE_DIR}/shell/main.cpp ${STARTUP_TABLE})
  target_link_libraries(startup_praxalo PRIVATE praxalo_shell)
  add_executable(startup_bare startup_bare.cpp ${STARTUP_TABLE})
  target_link_libraries(startup_bare PRIVATE praxalo_page_scheme praxalo_core PkgConfig::BENCH_GTK3)

  add_dependencies(startup_bench startup_praxalo startup_bare)
  target_include_directories(startup_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(startup_bench PRIVATE
    STARTUP_PRAXALO="$<TARGET_FILE:startup_praxalo>" STARTUP_BARE="$<TARGET_FILE:startup_bare>")
endif()

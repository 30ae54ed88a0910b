# The page's node:test suites and its end-to-end runs (playwright-core driving
# Debian's Chromium against praxalo-headless), run from the repository root with the
# project's pinned Node.js (scripts/node), whatever node is on PATH. A build directory
# configured before may hold a node found on PATH then: it is forgotten.
unset(PRAXALO_NODE CACHE)
set(PRAXALO_NODE ${PRAXALO_REPO_DIR}/scripts/node)

add_test(NAME page_parser_unit
         COMMAND ${PRAXALO_NODE} --test tests/page/
         WORKING_DIRECTORY ${PRAXALO_REPO_DIR})
set_tests_properties(page_parser_unit PROPERTIES TIMEOUT 120)

file(GLOB PRAXALO_E2E_SUITES CONFIGURE_DEPENDS ${PRAXALO_REPO_DIR}/tests/e2e/*.test.js)
foreach(suite ${PRAXALO_E2E_SUITES})
  get_filename_component(name ${suite} NAME_WE)
  file(RELATIVE_PATH rel ${PRAXALO_REPO_DIR} ${suite})
  add_test(NAME page_e2e_${name}
           COMMAND ${CMAKE_COMMAND} -E env PRAXALO_HEADLESS=$<TARGET_FILE:praxalo-headless>
                   ${PRAXALO_NODE} --test --test-concurrency=1 ${rel}
           WORKING_DIRECTORY ${PRAXALO_REPO_DIR})
  # One browser suite at a time: they time debounces and hand-overs, which a machine
  # crowded with parallel Chromium instances would stretch. Their chain is long, so it
  # starts before the short suites (once CTest has no timings of its own yet).
  set_tests_properties(page_e2e_${name} PROPERTIES TIMEOUT 600 RESOURCE_LOCK praxalo_browser COST 100)
endforeach()

# The weekly reminder follows the local calendar: its suites also run far from UTC,
# on both sides of the date line.
foreach(zone America/Los_Angeles Pacific/Kiritimati)
  string(REGEX REPLACE "[^A-Za-z]" "_" zone_name ${zone})
  add_test(NAME page_parser_unit_tz_${zone_name}
           COMMAND ${CMAKE_COMMAND} -E env TZ=${zone} ${PRAXALO_NODE} --test tests/page/
           WORKING_DIRECTORY ${PRAXALO_REPO_DIR})
  set_tests_properties(page_parser_unit_tz_${zone_name} PROPERTIES TIMEOUT 120)
  add_test(NAME page_e2e_settings_tz_${zone_name}
           COMMAND ${CMAKE_COMMAND} -E env TZ=${zone} PRAXALO_HEADLESS=$<TARGET_FILE:praxalo-headless>
                   ${PRAXALO_NODE} --test --test-concurrency=1 tests/e2e/settings.test.js
           WORKING_DIRECTORY ${PRAXALO_REPO_DIR})
  set_tests_properties(page_e2e_settings_tz_${zone_name} PROPERTIES TIMEOUT 600 RESOURCE_LOCK praxalo_browser
                                                                   COST 100)
endforeach()

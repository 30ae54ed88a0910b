# The C++ suites again, built with AddressSanitizer and UndefinedBehaviorSanitizer:
# one test configures this same project with clang 14 and PRAXALO_SANITIZE below this
# build directory and builds only the suites below (with the programs they start, so
# that those are sanitized too); then each suite runs as one test. A sanitizer's
# report, from the suite or from a program it started, fails its test. The window
# suites (Xvfb, WebKitGTK) and those that only drive scripts stay out.
if(PRAXALO_SANITIZE)
  return()
endif()
set(PRAXALO_SANITIZE_BUILD_DIR ${CMAKE_BINARY_DIR}/sanitize)
set(PRAXALO_UNSANITIZED_SUITES shell_window_test shell_keyboard_test shell_layout_test shell_storage_test shell_install_test
                               tooling_node_test)
set(PRAXALO_SANITIZED_SUITES)
foreach(src ${PRAXALO_TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  if(NOT name IN_LIST PRAXALO_UNSANITIZED_SUITES)
    list(APPEND PRAXALO_SANITIZED_SUITES ${name})
  endif()
endforeach()
set(PRAXALO_SANITIZE_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/sanitize.sh)
add_test(NAME sanitize_build COMMAND bash ${PRAXALO_SANITIZE_SCRIPT} build ${PROJECT_SOURCE_DIR}
                                     ${PRAXALO_SANITIZE_BUILD_DIR} "${CMAKE_CXX_COMPILER_LAUNCHER}"
                                     $<TARGET_FILE:pack_assets> ${PRAXALO_SANITIZED_SUITES})
# The longest test, which the sanitized suites wait for: CTest starts it first (until its
# own timings, kept from a run to the next, order the tests). A build from nothing on two
# busy cores takes the better part of its hour.
set_tests_properties(sanitize_build PROPERTIES FIXTURES_SETUP praxalo_sanitize TIMEOUT 3600 COST 10000)
# The long suites run in parts (GoogleTest's shards), side by side.
set(PRAXALO_SANITIZE_SHARDS review_undo_model_test:3)
foreach(name ${PRAXALO_SANITIZED_SUITES})
  set(shards 1)
  foreach(entry ${PRAXALO_SANITIZE_SHARDS})
    if(entry MATCHES "^${name}:([0-9]+)$")
      set(shards ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(shards EQUAL 1)
    add_test(NAME sanitize_${name} COMMAND bash ${PRAXALO_SANITIZE_SCRIPT} run ${PRAXALO_SANITIZE_BUILD_DIR} ${name})
    set_tests_properties(sanitize_${name} PROPERTIES FIXTURES_REQUIRED praxalo_sanitize TIMEOUT 1200)
    if(name STREQUAL "headless_server_test")
      # A 40 MB body must reach the server within its deadline for slow requests, which
      # a sanitized server on a loaded machine can miss; the normal build runs it.
      set_tests_properties(sanitize_${name} PROPERTIES ENVIRONMENT
                           "GTEST_FILTER=-HeadlessServer.BodiesAboveTheLimitGet413WithAClearText")
    endif()
  else()
    math(EXPR last "${shards} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME sanitize_${name}_${shard}
               COMMAND bash ${PRAXALO_SANITIZE_SCRIPT} run ${PRAXALO_SANITIZE_BUILD_DIR} ${name} ${shard} ${shards})
      set_tests_properties(sanitize_${name}_${shard} PROPERTIES FIXTURES_REQUIRED praxalo_sanitize TIMEOUT 1200)
    endforeach()
  endif()
endforeach()

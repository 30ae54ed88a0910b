# The libFuzzer targets (backend/fuzz): one test builds them with clang 14 in a
# project of their own below this build directory, so that the GCC build is not
# slowed; then each target replays its regression cases and fuzzes for a bounded
# time. A crash, a leak or a failed check fails its test.
set(PRAXALO_FUZZ_BUILD_DIR ${CMAKE_BINARY_DIR}/fuzz)
set(PRAXALO_FUZZ_SECONDS 30 CACHE STRING "How long each fuzzing target runs under CTest")
add_test(NAME fuzz_build COMMAND bash ${CMAKE_SOURCE_DIR}/fuzz/run.sh build ${PRAXALO_FUZZ_BUILD_DIR})
# Started early, beside the sanitized build, as the fuzzing targets wait for it.
set_tests_properties(fuzz_build PROPERTIES FIXTURES_SETUP praxalo_fuzz TIMEOUT 2400 COST 5000)
foreach(target request payload amount)
  add_test(NAME fuzz_${target}
           COMMAND bash ${CMAKE_SOURCE_DIR}/fuzz/run.sh run ${target} ${PRAXALO_FUZZ_BUILD_DIR} ${PRAXALO_FUZZ_SECONDS})
  set_tests_properties(fuzz_${target} PROPERTIES FIXTURES_REQUIRED praxalo_fuzz TIMEOUT 600)
endforeach()

# The headless server test runs the real praxalo-headless program.
pkg_check_modules(HTTPLIB_TEST REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(headless_server_test PRIVATE PkgConfig::HTTPLIB_TEST)
target_compile_definitions(headless_server_test PRIVATE PRAXALO_HEADLESS_BIN="$<TARGET_FILE:praxalo-headless>")
add_dependencies(headless_server_test praxalo-headless)
# Real programs on one data directory.
target_link_libraries(data_dir_programs_test PRIVATE PkgConfig::HTTPLIB_TEST)
target_compile_definitions(data_dir_programs_test PRIVATE PRAXALO_HEADLESS_BIN="$<TARGET_FILE:praxalo-headless>")
add_dependencies(data_dir_programs_test praxalo-headless)
# The server compiles only against the one cpp-httplib version it relies on.
add_test(NAME headless_httplib_version
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/headless_httplib_version.sh ${CMAKE_CXX_COMPILER}
                 ${CMAKE_SOURCE_DIR}/shell/headless/httplib_version.h)
# The test makes its compressed bodies with zlib.
pkg_check_modules(ZLIB_TEST REQUIRED IMPORTED_TARGET zlib)
target_link_libraries(headless_server_test PRIVATE PkgConfig::ZLIB_TEST)

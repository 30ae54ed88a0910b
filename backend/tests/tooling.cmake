# The repository's scripts, run as make runs them.
target_compile_definitions(tooling_node_test PRIVATE PRAXALO_REPO_DIR="${PRAXALO_REPO_DIR}"
                                                   PRAXALO_BUILD_DIR="${CMAKE_BINARY_DIR}")
# Every C++ source follows the repository's .clang-format.
add_test(NAME format_check COMMAND bash ${PRAXALO_REPO_DIR}/scripts/check-format.sh)

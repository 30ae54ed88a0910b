# The repository's scripts, run as make runs them.
target_compile_definitions(tooling_node_test PRIVATE PRAXALO_REPO_DIR="${PRAXALO_REPO_DIR}")

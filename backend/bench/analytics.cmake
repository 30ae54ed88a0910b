# The analytics benchmark builds its database with the test harness.
target_link_libraries(analytics_bench PRIVATE praxalo_test_support)

# shell_chooser_probe: a GTK module that the window tests load into the real program
# (GTK_MODULES) to read the filters of the file choosers it shows.
if(TARGET praxalo)
  pkg_check_modules(CHOOSER_PROBE_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  add_library(shell_chooser_probe MODULE ${CMAKE_CURRENT_SOURCE_DIR}/shell_chooser_probe.cpp)
  target_link_libraries(shell_chooser_probe PRIVATE PkgConfig::CHOOSER_PROBE_GTK nlohmann_json::nlohmann_json)
  add_dependencies(shell_window_test shell_chooser_probe)
  target_compile_definitions(shell_window_test PRIVATE CHOOSER_PROBE="$<TARGET_FILE:shell_chooser_probe>")
endif()

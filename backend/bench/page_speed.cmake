# The page against a bare page at ten years of data, in the desktop window: two
# programs serve, with tests/bench/page-speed-driver.js added at the end of the body,
# one the page of ../src and the other tests/bench/bare.html. The driver walks the
# timed paths by itself and hands its figures to the system handler;
# tests/bench/page-speed.js lays out the data, runs both under Xvfb in turn and
# prints the medians.
if(TARGET praxalo_shell)
  # The paths walked, as the driver's JSON plan ([["connexion"], ["fiche"], ...]); empty for all.
  set(PAGE_SPEED_PLAN "" CACHE STRING "Paths walked by the window speed programs (JSON), empty for all")
  set(plan "${PAGE_SPEED_PLAN}")
  if(plan STREQUAL "")
    set(plan "undefined")
  endif()
  set(PAGE_SPEED_SCRIPT "<script src=\"page-speed-driver.js\"></script>
<script>
window.addEventListener('load', function () { window.__banc.lancerBancAuto(${plan}); });
</script>
")
  set(PAGE_SPEED_DRIVER ${PRAXALO_REPO_DIR}/tests/bench/page-speed-driver.js)
  praxalo_page_program(page_speed_praxalo "${PAGE_SPEED_SCRIPT}" FILES ${PAGE_SPEED_DRIVER})
  praxalo_page_program(page_speed_bare "${PAGE_SPEED_SCRIPT}" FILES ${PAGE_SPEED_DRIVER}
    INDEX ${PRAXALO_REPO_DIR}/tests/bench/bare.html)
endif()

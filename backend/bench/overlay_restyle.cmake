# The page of ../src with tests/bench/overlay-restyle-driver.js added at the end of its
# body, run by itself once loaded: tests/bench/overlay-restyle.js starts it under Xvfb
# on the ten-year data and prints what opening and closing an overlay costs.
if(TARGET praxalo_shell)
  set(OVERLAY_RESTYLE_SCRIPT "<script src=\"overlay-restyle-driver.js\"></script>
<script>
window.addEventListener('load', function () { window.__restyle.lancerAuto(10); });
</script>
")
  praxalo_page_program(overlay_restyle_praxalo "${OVERLAY_RESTYLE_SCRIPT}"
    FILES ${PRAXALO_REPO_DIR}/tests/bench/overlay-restyle-driver.js)
endif()

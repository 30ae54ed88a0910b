# The review of held rows timed in the desktop window: praxalo serving the page of
# ../src with the timing script of tests/e2e/review-timing.js added at the end of its
# body, which logs in by itself, answers the first card a few times and hands the
# times to the system handler. tests/e2e/review-speed-window.js lays out the held
# rows, runs it under Xvfb and prints the figures.
if(TARGET praxalo_shell)
  set(REVIEW_SCRIPT [=[<script src="review-timing.js"></script>
<script>
instrumenterRevue();
window.addEventListener('load', function () { mesurerRevueSeule(5); });
</script>
]=])
  praxalo_page_program(review_window_praxalo "${REVIEW_SCRIPT}"
    FILES ${PRAXALO_REPO_DIR}/tests/e2e/review-timing.js)
endif()

# The review of held rows timed in the desktop window: praxalo serving the page of
# ../src with the timing script of tests/e2e/review-timing.js added at the end of its
# body, which logs in by itself, answers the first card a few times and hands the
# times to the system handler. tests/e2e/review-speed-window.js lays out the held
# rows, runs it under Xvfb and prints the figures.
if(TARGET praxalo_shell)
  set(REVIEW_PAGE_DIR ${CMAKE_CURRENT_BINARY_DIR}/review_window_page)
  file(GLOB_RECURSE REVIEW_SOURCE_FILES RELATIVE ${PRAXALO_PAGE_DIR} CONFIGURE_DEPENDS ${PRAXALO_PAGE_DIR}/*)
  foreach(f ${REVIEW_SOURCE_FILES})
    if(NOT f STREQUAL "index.html")
      configure_file(${PRAXALO_PAGE_DIR}/${f} ${REVIEW_PAGE_DIR}/${f} COPYONLY)
    endif()
  endforeach()
  configure_file(${PRAXALO_REPO_DIR}/tests/e2e/review-timing.js ${REVIEW_PAGE_DIR}/review-timing.js COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PRAXALO_PAGE_DIR}/index.html)
  file(READ ${PRAXALO_PAGE_DIR}/index.html REVIEW_INDEX)
  set(REVIEW_SCRIPT [=[<script src="review-timing.js"></script>
<script>
instrumenterRevue();
window.addEventListener('load', function () { mesurerRevueSeule(5); });
</script>
]=])
  string(FIND "${REVIEW_INDEX}" "</body>" REVIEW_BODY_END REVERSE)
  string(SUBSTRING "${REVIEW_INDEX}" 0 ${REVIEW_BODY_END} REVIEW_HEAD)
  string(SUBSTRING "${REVIEW_INDEX}" ${REVIEW_BODY_END} -1 REVIEW_TAIL)
  file(WRITE ${REVIEW_PAGE_DIR}/index.html "${REVIEW_HEAD}${REVIEW_SCRIPT}${REVIEW_TAIL}")

  set(REVIEW_TABLE ${CMAKE_CURRENT_BINARY_DIR}/review_window_assets.cpp)
  add_custom_command(
    OUTPUT ${REVIEW_TABLE}
    COMMAND pack_assets ${REVIEW_TABLE} ${REVIEW_PAGE_DIR} ${PRAXALO_PDFJS_FILES}
    DEPENDS pack_assets ${REVIEW_PAGE_DIR}/index.html ${REVIEW_PAGE_DIR}/main.js ${REVIEW_PAGE_DIR}/review-timing.js
            ${PRAXALO_PDFJS_FILES} ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Packing the review timing page")
  add_executable(review_window_praxalo ${PROJECT_SOURCE_DIR}/shell/main.cpp ${REVIEW_TABLE})
  target_link_libraries(review_window_praxalo PRIVATE praxalo_shell)
endif()

# praxalo_write_if_changed(FILE CONTENT)
# Writes CONTENT to FILE unless FILE holds it already: a file generated at each configure
# keeps its time when nothing changed, so nothing built from it is built again.
function(praxalo_write_if_changed file content)
  if(EXISTS ${file})
    file(READ ${file} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${file} "${content}")
endfunction()

# praxalo_page_program(NAME SCRIPT [FILES file...] [TABLE var] [INDEX file])
# The desktop program NAME serving the page of ../src with SCRIPT (HTML text) added at
# the end of its body, and FILES copied beside the page: for the tests and benchmarks
# that watch the real window from inside its page. TABLE names a variable that receives
# the packed page table, for another program that serves the same page. INDEX serves
# another document in place of the page's index.html, beside the page's other files.
function(praxalo_page_program name script)
  cmake_parse_arguments(ARG "" "TABLE;INDEX" "FILES" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_page)
  set(copies)
  file(GLOB_RECURSE sources RELATIVE ${PRAXALO_PAGE_DIR} CONFIGURE_DEPENDS ${PRAXALO_PAGE_DIR}/*)
  foreach(f ${sources})
    if(NOT f STREQUAL "index.html")
      configure_file(${PRAXALO_PAGE_DIR}/${f} ${dir}/${f} COPYONLY)
      list(APPEND copies ${dir}/${f})
    endif()
  endforeach()
  foreach(f ${ARG_FILES})
    get_filename_component(base ${f} NAME)
    configure_file(${f} ${dir}/${base} COPYONLY)
    list(APPEND copies ${dir}/${base})
  endforeach()
  set(index_file ${PRAXALO_PAGE_DIR}/index.html)
  if(ARG_INDEX)
    set(index_file ${ARG_INDEX})
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${index_file})
  file(READ ${index_file} index)
  string(FIND "${index}" "</body>" body_end REVERSE)
  if(body_end EQUAL -1)
    string(APPEND index "${script}")
  else()
    string(SUBSTRING "${index}" 0 ${body_end} head)
    string(SUBSTRING "${index}" ${body_end} -1 tail)
    set(index "${head}${script}${tail}")
  endif()
  praxalo_write_if_changed(${dir}/index.html "${index}")

  set(table ${CMAKE_CURRENT_BINARY_DIR}/${name}_assets.cpp)
  add_custom_command(
    OUTPUT ${table}
    COMMAND pack_assets ${table} ${dir} ${PRAXALO_PDFJS_FILES}
    DEPENDS pack_assets ${dir}/index.html ${copies} ${PRAXALO_PDFJS_FILES} ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Packing the page of ${name}")
  # Its own page table, linked ahead of the library's, so the library's is never pulled in.
  add_executable(${name} ${PROJECT_SOURCE_DIR}/shell/main.cpp ${table})
  target_link_libraries(${name} PRIVATE praxalo_shell)
  if(ARG_TABLE)
    set(${ARG_TABLE} ${table} PARENT_SCOPE)
  endif()
endfunction()

# The core's generated sources: the application context (context.json) and the
# default 32 × 32 RGBA window icon, compiled in. Used by the main build and by the
# fuzzing build alike.
function(praxalo_core_generated_sources backend_dir out_var)
  set(context_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/context_data.cpp)
  add_custom_command(
    OUTPUT ${context_cpp}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${backend_dir}/context.json -DOUTPUT=${context_cpp} -DSYMBOL=kContextJson
            -DNAMESPACE=praxalo -P ${backend_dir}/tools/embed_text.cmake
    DEPENDS ${backend_dir}/context.json ${backend_dir}/tools/embed_text.cmake
    COMMENT "Embedding context.json")
  set(icon_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/window_icon.cpp)
  add_custom_command(
    OUTPUT ${icon_cpp}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${backend_dir}/icons/icon-32x32.rgba -DOUTPUT=${icon_cpp}
            -DSYMBOL=kWindowIconRgba -DNAMESPACE=praxalo -P ${backend_dir}/tools/embed_binary.cmake
    DEPENDS ${backend_dir}/icons/icon-32x32.rgba ${backend_dir}/tools/embed_binary.cmake
    COMMENT "Embedding the window icon")
  set(${out_var} ${context_cpp} ${icon_cpp} PARENT_SCOPE)
endfunction()

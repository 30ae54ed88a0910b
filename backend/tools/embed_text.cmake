# Turns a text file into a C++ source defining `extern const std::string_view SYMBOL`.
if(NOT NAMESPACE)
  set(NAMESPACE praxalo::assets)
endif()
file(READ ${INPUT} TEXT)
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.\n#include <string_view>\nnamespace ${NAMESPACE} {\nextern const std::string_view ${SYMBOL};\nconst std::string_view ${SYMBOL} = R\"prx_embed(${TEXT})prx_embed\";\n}\n")

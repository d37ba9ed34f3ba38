# komri_add_reader(<name> <source>...): the reader library <name>.kmp, built
# against the plug-in interface (Komri::plugin) with hidden visibility, so it
# exports the three functions the header marks and nothing else.
function(komri_add_reader name)
  add_library(${name} MODULE ${ARGN})
  target_link_libraries(${name} PRIVATE Komri::plugin)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".kmp"
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# The standard headers that most library sources include, precompiled once per build and
# reused by every library folder (the test programs have their own, tests/pch).  Two builds of
# them: one for libraries of default visibility and one for those whose symbols are hidden
# unless exported (a header's inline functions take the visibility in force where the header is
# compiled).
agent_pch_headers(headers algorithm atomic cerrno chrono condition_variable cstdint cstdio cstdlib
                  cstring ctime deque functional map memory mutex optional set string
                  string_view thread unordered_map utility vector)
add_library(agent_lib_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch/pch.cpp ${CMAKE_CURRENT_LIST_DIR}/pch/pch.c)
target_precompile_headers(agent_lib_pch PRIVATE ${headers})
add_library(agent_lib_pch_hidden OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch/pch.cpp ${CMAKE_CURRENT_LIST_DIR}/pch/pch.c)
set_target_properties(agent_lib_pch_hidden PROPERTIES C_VISIBILITY_PRESET hidden
                      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_precompile_headers(agent_lib_pch_hidden PRIVATE ${headers})

# _agent_library_pch(NAME): run once every folder is read (a folder sets a library's visibility
# after it made it).  GCC only: clang refuses a precompiled header made under other options,
# and the fuzz targets' libraries are built with options of their own.
function(_agent_library_pch name)
  get_target_property(c ${name} C_VISIBILITY_PRESET)
  get_target_property(cxx ${name} CXX_VISIBILITY_PRESET)
  get_target_property(inlines ${name} VISIBILITY_INLINES_HIDDEN)
  if(NOT c AND NOT cxx AND NOT inlines)
    target_precompile_headers(${name} REUSE_FROM agent_lib_pch)
  elseif((cxx STREQUAL "hidden" AND inlines) OR (c STREQUAL "hidden" AND NOT cxx AND NOT inlines))
    target_precompile_headers(${name} REUSE_FROM agent_lib_pch_hidden)
  endif()
endfunction()

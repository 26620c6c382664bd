# command_plugin(KEYWORD SOURCES files... [ARCHIVES targets...] [LIBS libs...] [OUTPUT_DIRECTORY dir])
# A command plug-in of qvxctl: a shared object named and SONAMEd KEYWORD (no prefix, no
# suffix), compiled with hidden visibility and linked with a version script that exports the
# entry KEYWORD alone.  The host's services (libycx61) and the platform layers qvxctl carries
# (yss, yrp, ylcloc2, ywn) are resolved from qvxctl when it loads the plug-in; the plug-in
# carries the code of its own: deploycommon and the deployment library pxj with the crypto
# service ygb (each plug-in its own copy, hidden), and ARCHIVES (static targets) on top.  LIBS
# are shared libraries it links.  The object lands in OUTPUT_DIRECTORY (default lib/qvxctl
# of the build, where qvxctl looks).
function(command_plugin keyword)
  cmake_parse_arguments(CP "" "OUTPUT_DIRECTORY" "SOURCES;ARCHIVES;LIBS" ${ARGN})
  set(target plugin_${keyword})
  add_library(${target} SHARED ${CP_SOURCES})
  if(NOT CP_OUTPUT_DIRECTORY)
    set(CP_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib/qvxctl)
  endif()
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${keyword}.map)
  file(WRITE ${map} "{\n  global:\n    ${keyword};\n  local:\n    *;\n};\n")
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX "" OUTPUT_NAME ${keyword} LIBRARY_OUTPUT_DIRECTORY ${CP_OUTPUT_DIRECTORY}
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${map})
  target_link_options(${target} PRIVATE -Wl,--version-script=${map} -Wl,-soname,${keyword})
  set(archives ${CP_ARCHIVES} deploycommon pxj ygb)
  foreach(a IN LISTS archives)
    target_link_libraries(${target} PRIVATE $<TARGET_FILE:${a}>)
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${a},INTERFACE_INCLUDE_DIRECTORIES>)
    add_dependencies(${target} ${a})
  endforeach()
  target_link_libraries(${target} PRIVATE ${CP_LIBS} ICU::uc ICU::i18n ICU::data EXPAT::EXPAT OpenSSL::Crypto)
  add_dependencies(${target} qvxctl)
endfunction()

# Helpers shared by every folder: one library per folder, one test program per test file.

# agent_library(NAME [SHARED|STATIC] [C] DEPS ...)
# Builds every .cpp/.c beside the CMakeLists into NAME and exposes the folder as an include path.
function(agent_library name)
  cmake_parse_arguments(AL "SHARED;STATIC" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(ex IN LISTS AL_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(AL_SHARED)
    add_library(${name} SHARED ${srcs})
  else()
    add_library(${name} STATIC ${srcs})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  if(AL_DEPS)
    target_link_libraries(${name} PUBLIC ${AL_DEPS})
  endif()
endfunction()

# agent_tests(DEPS ...): every test/*_test.cpp becomes its own GoogleTest program, so a
# half-written test file of one area never stops the others from building.
function(agent_tests)
  cmake_parse_arguments(AT "" "" "DEPS" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*_helper.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(base ${t} NAME_WE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" prefix "${rel}")
    set(exe "${prefix}_${base}")
    add_executable(${exe} ${t} ${helpers})
    target_link_libraries(${exe} PRIVATE ${AT_DEPS} GTest::gtest_main GTest::gmock Threads::Threads)
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test)
    target_compile_definitions(${exe} PRIVATE
      TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/test"
      PROJECT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      PROJECT_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "AGENT_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()

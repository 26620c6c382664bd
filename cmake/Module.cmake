# Helpers shared by every folder: one library per folder, one test program per folder.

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
  # A folder's sources compile as one unit, so its headers are read once: names private to a
  # source file are unique within its folder.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${CDP_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 0)
  # Over the standard headers that every library folder shares (cmake/LibraryPch.cmake), once the folder
  # has set the library's visibility.
  if(COMMAND _agent_library_pch)
    # (A deferred call reads its arguments when it runs: the name goes in as text.)
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _agent_library_pch [[${name}]])")
  endif()
  if(AL_DEPS)
    target_link_libraries(${name} PUBLIC ${AL_DEPS})
  endif()
endfunction()

# agent_pch_headers(OUT headers...): what target_precompile_headers takes for the standard C++
# headers named (<name>), with <stddef.h> alone for C sources (no feature-test macro changes it,
# so a C file's own defines before its includes keep their effect).
function(agent_pch_headers out)
  set(listed)
  foreach(header IN LISTS ARGN)
    list(APPEND listed "$<$<COMPILE_LANGUAGE:CXX>:<${header}$<ANGLE-R>>")
  endforeach()
  list(APPEND listed "$<$<COMPILE_LANGUAGE:C>:<stddef.h$<ANGLE-R>>")
  set(${out} ${listed} PARENT_SCOPE)
endfunction()

# Test sources are compiled for speed of building: the code under test keeps the optimisation
# and debug information of its configuration, the tests themselves need neither (line tables
# are enough for their stack traces).
set(CDP_TEST_COMPILE_OPTIONS "-O0;-g1" CACHE STRING "Compile options of test sources")
set(AGENT_TEST_COMPILE_OPTIONS ${CDP_TEST_COMPILE_OPTIONS})
# Under AddressSanitizer the code under test keeps every check; the tests themselves keep
# AddressSanitizer's checks of their accesses, heap and stack (a buffer a test hands to the code
# under test has its red zones), but leave out the undefined-behaviour checks and the
# use-after-scope poisoning of their own locals, which at -O0 add a third to their compile time.
if(CDP_SANITIZE AND NOT CDP_SANITIZE STREQUAL "thread")
  list(APPEND AGENT_TEST_COMPILE_OPTIONS -fno-sanitize=undefined -fno-sanitize-address-use-after-scope)
endif()

# agent_test_program(EXE SOURCES files... DEPS libs...) builds one GoogleTest program over the
# shared precompiled headers and lists its tests with CTest, each run as a process of its own.
# TOGETHER: the program's tests also run whole in one process (<program>.AllTestsTogether); each
# is then listed on its own only where that run leaves it out (CDP_TOGETHER_SKIP).
function(agent_test_program exe)
  cmake_parse_arguments(TP "TOGETHER" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${exe} ${TP_SOURCES})
  target_link_libraries(${exe} PRIVATE ${TP_DEPS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_options(${exe} PRIVATE ${AGENT_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${exe} REUSE_FROM agent_test_pch)
  # The tests' shared helpers (scratch_dir.h: private folders removed when a test ends).
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  # A program's test files compile as one unit too (names private to a test file are unique
  # within its program).  A fixture private to its file may then serve tests outside its
  # namespace, which GCC flags in an included file.
  set_target_properties(${exe} PROPERTIES UNITY_BUILD ${CDP_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 0)
  target_compile_options(${exe} PRIVATE -Wno-subobject-linkage)
  target_compile_definitions(${exe} PRIVATE
    PROJECT_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PROJECT_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(TP_TOGETHER)
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 TEST_FILTER "${CDP_TOGETHER_SKIP_FILTER}"
                         PROPERTIES ${TP_PROPERTIES})
  else()
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES ${TP_PROPERTIES})
  endif()
endfunction()

# agent_test_needs(EXE targets...): the programs and libraries that EXE's tests run or load.
# They are built in every build, and with EXE by EXE_run, but do not hold EXE's compiles back
# as add_dependencies would: that left the largest test programs compiling alone at the end of
# a build.
function(agent_test_needs exe)
  if(NOT TARGET ${exe}_run)
    add_custom_target(${exe}_run ALL)
    add_dependencies(${exe}_run ${exe})
  endif()
  add_dependencies(${exe}_run ${ARGN})
endfunction()

# Each folder's test program also runs whole in one process (<program>.AllTestsTogether, started
# first), so that a test that passes only in a process of its own shows: in release twice, its
# tests shuffled; under a sanitizer once, in their written order, so that a report repeats.  With
# CDP_TOGETHER_ONLY a folder's tests are listed one by one only where that run leaves them out:
# every test still runs in each of the three builds, and in one run, not three.  A program whose
# tests do not all pass together is listed here until mended (release, AddressSanitizer,
# ThreadSanitizer): it keeps a process for each of its tests in that build.
set(CDP_TOGETHER_PENDING)
set(CDP_TOGETHER_PENDING_ASAN)
set(CDP_TOGETHER_PENDING_TSAN)
if(CDP_SANITIZE STREQUAL "thread")
  set(together_pending ${CDP_TOGETHER_PENDING_TSAN})
elseif(CDP_SANITIZE)
  set(together_pending ${CDP_TOGETHER_PENDING_ASAN})
else()
  set(together_pending ${CDP_TOGETHER_PENDING})
endif()
# Tests judged by their time (against a reference tool), left to their runs of their own.
set(CDP_TOGETHER_SKIP LogEngine.ALineIntoEachOfAThousandFilesCostsAboutWhatTailPays)
list(JOIN CDP_TOGETHER_SKIP ":" CDP_TOGETHER_FILTER)
set(CDP_TOGETHER_SKIP_FILTER ${CDP_TOGETHER_FILTER})
# ./test.sh sets it for a whole run; a run of chosen tests (-R) lists every test.
option(CDP_TOGETHER_ONLY "List a unit test on its own only where its program's whole run leaves it out" OFF)

# agent_tests(DEPS libs... [SEPARATE files...] [DEPENDS targets...] [EXPORTS] [LIBRARY_RPATH])
# The folder's test/*_test.cpp files (with test/*_helper.cpp) become one GoogleTest program,
# <folder>_tests: one link per folder and configuration.  A file named under SEPARATE gets a
# program of its own (it defines entry points that another file of the folder defines too).
# DEPENDS: targets the tests need built (tools, run-time loaded libraries); EXPORTS: the
# programs export their symbols (a library under test reaches the test's entry points by
# name); LIBRARY_RPATH: the build's library folder is on the programs' run path (libraries
# opened by bare file name).
function(agent_tests)
  cmake_parse_arguments(AT "EXPORTS;LIBRARY_RPATH" "" "DEPS;SEPARATE;DEPENDS" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*_helper.cpp)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  foreach(listed IN LISTS AT_SEPARATE)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test/${listed})
      message(FATAL_ERROR "${rel}: test/${listed} is listed under SEPARATE but does not exist")
    endif()
  endforeach()

  set(together "")
  set(programs "")
  foreach(t IN LISTS tests)
    get_filename_component(name ${t} NAME)
    get_filename_component(base ${t} NAME_WE)
    if(name IN_LIST AT_SEPARATE)
      list(APPEND programs "${prefix}_${base}=${t}")
    else()
      list(APPEND together ${t})
    endif()
  endforeach()
  if(together)
    list(JOIN together "," joined)
    list(APPEND programs "${prefix}_tests=${joined}")
  endif()

  foreach(program IN LISTS programs)
    string(REPLACE "=" ";" parts "${program}")
    list(GET parts 0 exe)
    list(GET parts 1 sources)
    string(REPLACE "," ";" sources "${sources}")
    set(together_run "")
    set(together_listing "")
    if(NOT exe IN_LIST together_pending)
      set(together_run TOGETHER)
      if(CDP_TOGETHER_ONLY)
        set(together_listing TOGETHER)
      endif()
    endif()
    agent_test_program(${exe} ${together_listing} SOURCES ${sources} ${helpers} DEPS ${AT_DEPS}
      PROPERTIES ENVIRONMENT "AGENT_BUILD_DIR=${PROJECT_BINARY_DIR}")
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test)
    target_compile_definitions(${exe} PRIVATE TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/test")
    if(AT_DEPENDS)
      agent_test_needs(${exe} ${AT_DEPENDS})
    endif()
    if(AT_EXPORTS)
      set_target_properties(${exe} PROPERTIES ENABLE_EXPORTS ON)
    endif()
    if(AT_LIBRARY_RPATH)
      set_property(TARGET ${exe} APPEND PROPERTY BUILD_RPATH ${PROJECT_BINARY_DIR}/lib)
      # An old-style run path also serves dlopen calls that a sanitizer's interceptor makes.
      target_link_options(${exe} PRIVATE -Wl,--disable-new-dtags)
    endif()
    if(together_run)
      if(CDP_SANITIZE)
        set(rounds "")
      else()
        set(rounds --gtest_repeat=2 --gtest_shuffle)
      endif()
      add_test(NAME ${exe}.AllTestsTogether
               COMMAND ${exe} ${rounds} --gtest_filter=-${CDP_TOGETHER_FILTER}
               WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      # Among the longest runs of a build's tests: they start first.
      set_tests_properties(${exe}.AllTestsTogether PROPERTIES ENVIRONMENT "AGENT_BUILD_DIR=${PROJECT_BINARY_DIR}"
                           COST 1000 TIMEOUT 600)
    endif()
  endforeach()
  # The longest tests of every folder start first (read after the folder's tests are listed).
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${PROJECT_SOURCE_DIR}/tests/long_tests.cmake)
endfunction()

# Warnings shared by every target of the project. They fail the build only with SCREE_WERROR,
# which CI's builds turn on so that warnings cannot pile up: a developer's build with another
# compiler version, whose new warnings (false positives among them) would otherwise stop it,
# still builds and shows them.
add_library(scree_warnings INTERFACE)
target_compile_options(scree_warnings INTERFACE -Wall -Wextra -Wshadow -Wvla -Wnon-virtual-dtor)
# clang checks the locking rules written with support/sync/thread_annotations.h: a member
# marked GUARDED_BY touched without its mutex, or a function marked REQUIRES called without it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(scree_warnings INTERFACE -Wthread-safety)
endif()
if(SCREE_WERROR)
  target_compile_options(scree_warnings INTERFACE -Werror)
  # GCC 12 at -O3 (the Release build type) reports overlapping copies inside std::string
  # concatenations of the tests that cannot happen; the warning stays, but does not fail the build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(scree_warnings INTERFACE -Wno-error=restrict)
  endif()
endif()

if(SCREE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(SCREE_SANITIZE STREQUAL "thread")
  # -Wno-tsan: GCC cannot instrument standalone fences (moodycamel::ConcurrentQueue uses them).
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT SCREE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "SCREE_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Every source file below the project root includes others by their path from the root.
set(SCREE_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

# scree_add_tests(DIR LIB): one test program per DIR/*_test.cc, linked with LIB, gtest and the
# test support library, and registered with ctest as one test. Programs named *_server_test
# start their own throwaway server once for all their cases and are labelled "server".
#
# The tests compile most of the build's code and run little of it: in an optimised build they
# are compiled at -O1 with line tables only (the code they test keeps the build type's flags),
# which cuts their compile time by about a third. Under a sanitizer, whose instrumentation makes
# every file slower to compile, their own code is not optimised at all (a third less again).
# All of them take gtest's header from one precompiled header, made once per build by
# scree_test_pch with the same flags.
if(SCREE_SANITIZE STREQUAL "")
  set(SCREE_TEST_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:-O1;-g1>")
else()
  set(SCREE_TEST_OPTIONS "-O0;-g1")
endif()
function(scree_add_tests dir lib)
  if(NOT TARGET scree_test_pch)
    file(WRITE ${CMAKE_BINARY_DIR}/scree_test_pch.cc "")
    add_library(scree_test_pch OBJECT ${CMAKE_BINARY_DIR}/scree_test_pch.cc)
    target_link_libraries(scree_test_pch PRIVATE GTest::gtest scree_warnings)
    target_compile_options(scree_test_pch PRIVATE ${SCREE_TEST_OPTIONS})
    target_precompile_headers(scree_test_pch PRIVATE <gtest/gtest.h>)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${SCREE_ROOT}/${dir}/*_test.cc)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${lib} scree_testing GTest::gtest GTest::gmock GTest::gtest_main scree_warnings)
    target_compile_options(${name} PRIVATE ${SCREE_TEST_OPTIONS})
    target_precompile_headers(${name} REUSE_FROM scree_test_pch)
    add_test(NAME ${name} COMMAND ${name})
    if(name MATCHES "_server_test$")
      set_tests_properties(${name} PROPERTIES LABELS server TIMEOUT 900)
    else()
      set_tests_properties(${name} PROPERTIES TIMEOUT 300)
    endif()
  endforeach()
endfunction()

# scree_glob_sources(OUT DIR): every .cc file below DIR, tests excluded.
function(scree_glob_sources out dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# scree_library(NAME DIR): a static library of the sources below DIR (an interface library while
# the folder holds headers only).
function(scree_library name dir)
  scree_glob_sources(srcs ${dir})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${SCREE_ROOT})
    target_link_libraries(${name} PRIVATE scree_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${SCREE_ROOT})
  endif()
endfunction()

# Links like target_link_libraries, PUBLIC or INTERFACE as the library's kind demands.
function(scree_link name)
  get_target_property(kind ${name} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${name} INTERFACE ${ARGN})
  else()
    target_link_libraries(${name} PUBLIC ${ARGN})
  endif()
endfunction()

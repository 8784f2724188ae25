# vtx_add_test(NAME SOURCES src... [LIBS lib...] [LABELS label...] [TIMEOUT s])
# Declares one GoogleTest executable and registers its tests with CTest.
function(vtx_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main
                                        Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Cannot be listed at build time; scripts/test-windows.sh runs it under Wine.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  endif()
endfunction()

# vtx_library_objects(target BUILDING_MACRO)
# Compiles an object library of a shared library: symbols hidden unless the export
# macro marks them, BUILDING_MACRO defined (dllexport on Windows).
function(vtx_library_objects target building_macro)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(${target} PRIVATE ${building_macro})
endfunction()

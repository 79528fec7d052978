# Every tests/test_*.py runs once per interpreter, each run inside throwaway machines of the
# test stand that one fixture brings up for the whole test run.
set(HX_STAND ${CMAKE_SOURCE_DIR}/tests/stand/stand)
set(HX_STAND_STATE ${CMAKE_BINARY_DIR}/stand)

add_test(NAME stand_up COMMAND ${HX_STAND} up ${HX_STAND_STATE})
set_tests_properties(stand_up PROPERTIES FIXTURES_SETUP stand)
add_test(NAME stand_down COMMAND ${HX_STAND} down ${HX_STAND_STATE})
set_tests_properties(stand_down PROPERTIES FIXTURES_CLEANUP stand)

file(GLOB HX_TEST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/test_*.py)
foreach(file ${HX_TEST_FILES})
  get_filename_component(name ${file} NAME_WE)
  foreach(tag ${HX_PY_TAGS})
    add_test(NAME ${tag}.${name}
      COMMAND ${HX_STAND} run ${HX_STAND_STATE} --python ${HX_PY_${tag}_EXECUTABLE}
              --plugin-dir ${HX_PLUGIN_DIR} -- ${HX_PY_${tag}_EXECUTABLE} -m unittest -v ${name})
    set_tests_properties(${tag}.${name} PROPERTIES FIXTURES_REQUIRED stand TIMEOUT 900)
  endforeach()
endforeach()

# C++ unit tests of the pieces that no Python surface can reach with the values they refuse.
find_package(GTest REQUIRED)
file(GLOB HX_UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*_test.cc)
foreach(file ${HX_UNIT_TESTS})
  get_filename_component(name ${file} NAME_WE)
  add_executable(${name} ${file})
  target_link_libraries(${name} PRIVATE hx_api_code GTest::gtest_main)
  add_test(NAME unit.${name} COMMAND ${name})
endforeach()

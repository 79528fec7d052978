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
    # The page tests keep their screenshots in build/test-output/<test>/.
    set(output)
    if(name MATCHES "^test_page_")
      set(output --output ${CMAKE_BINARY_DIR}/test-output/${tag}.${name})
    endif()
    add_test(NAME ${tag}.${name}
      COMMAND ${HX_STAND} run ${HX_STAND_STATE} --python ${HX_PY_${tag}_EXECUTABLE}
              --plugin-dir ${HX_PLUGIN_DIR} ${output} -- ${HX_PY_${tag}_EXECUTABLE} -m unittest -v ${name})
    set_tests_properties(${tag}.${name} PROPERTIES FIXTURES_REQUIRED stand TIMEOUT 900)
  endforeach()
endforeach()

# The database tests, and one end-to-end test of each kind of source, run a second time with
# MySQL as the target's server (stand run --database mysql), in a state of their own whose
# setup also makes the MySQL root once (scripts/mysql_root.sh).
set(HX_STAND_STATE_MYSQL ${CMAKE_BINARY_DIR}/stand-mysql)
add_test(NAME stand_up_mysql COMMAND ${HX_STAND} up ${HX_STAND_STATE_MYSQL} --database mysql)
set_tests_properties(stand_up_mysql PROPERTIES FIXTURES_SETUP stand_mysql TIMEOUT 1800)
add_test(NAME stand_down_mysql COMMAND ${HX_STAND} down ${HX_STAND_STATE_MYSQL})
set_tests_properties(stand_down_mysql PROPERTIES FIXTURES_CLEANUP stand_mysql)
# test_import_db_users, test_import_db_replay, test_import_db_safety and test_import_db_routines
# stay MariaDB's: they read back native hashes, which MySQL 9 does not take, the re-owning of
# triggers and routines by prepared statements, which MySQL does not prepare, MariaDB's reading
# of its own versioned comments and error texts, and the stored programs of a real mariadb-dump.
set(HX_MYSQL_TESTS test_import_databases test_import_db_own_users test_import_db_binlog test_import_db_defaults
  test_import_db_filter test_import_db_limits test_import_db_hostile test_import_db_watch test_import_db_sources
  test_api_check_target
  test_import_db_remote test_import_db_servers test_end_to_end_cpanel_file test_end_to_end_cpanel_ssh test_end_to_end_plesk)
foreach(name ${HX_MYSQL_TESTS})
  foreach(tag ${HX_PY_TAGS})
    add_test(NAME ${tag}.mysql.${name}
      COMMAND ${HX_STAND} run ${HX_STAND_STATE_MYSQL} --python ${HX_PY_${tag}_EXECUTABLE} --database mysql
              --plugin-dir ${HX_PLUGIN_DIR} -- ${HX_PY_${tag}_EXECUTABLE} -m unittest -v ${name})
    set_tests_properties(${tag}.mysql.${name} PROPERTIES FIXTURES_REQUIRED stand_mysql TIMEOUT 900)
  endforeach()
endforeach()

# The corpus of real applications' databases: its dumps are made once per build tree, in a stand
# with a MySQL target (it needs both servers), and kept under build/db_corpus for later runs; its
# test runs on both targets.
set(HX_DB_CORPUS ${CMAKE_BINARY_DIR}/db_corpus)
list(GET HX_PY_TAGS -1 HX_DB_CORPUS_TAG)
add_test(NAME db_corpus_dumps
  COMMAND ${CMAKE_SOURCE_DIR}/tests/fixtures/db_corpus/build_cache.py ${HX_DB_CORPUS} ${HX_STAND}
          ${HX_STAND_STATE_MYSQL} ${HX_PY_${HX_DB_CORPUS_TAG}_EXECUTABLE} ${HX_PLUGIN_DIR})
set_tests_properties(db_corpus_dumps PROPERTIES FIXTURES_SETUP db_corpus FIXTURES_REQUIRED stand_mysql TIMEOUT 3600)
foreach(tag ${HX_PY_TAGS})
  add_test(NAME ${tag}.mysql.test_import_db_corpus
    COMMAND ${HX_STAND} run ${HX_STAND_STATE_MYSQL} --python ${HX_PY_${tag}_EXECUTABLE} --database mysql
            --plugin-dir ${HX_PLUGIN_DIR} -- ${HX_PY_${tag}_EXECUTABLE} -m unittest -v test_import_db_corpus)
  set_tests_properties(${tag}.test_import_db_corpus PROPERTIES FIXTURES_REQUIRED "stand;db_corpus" TIMEOUT 1800
                       ENVIRONMENT HX_DB_CORPUS=${HX_DB_CORPUS})
  set_tests_properties(${tag}.mysql.test_import_db_corpus PROPERTIES FIXTURES_REQUIRED "stand_mysql;db_corpus"
                       TIMEOUT 1800 ENVIRONMENT HX_DB_CORPUS=${HX_DB_CORPUS})
endforeach()

# C++ unit tests of the pieces that no Python surface can reach with the values they refuse.
find_package(GTest REQUIRED)
file(GLOB HX_UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*_test.cc)
foreach(file ${HX_UNIT_TESTS})
  get_filename_component(name ${file} NAME_WE)
  add_executable(${name} ${file})
  target_link_libraries(${name} PRIVATE hx_api_code hx_import_code GTest::gtest_main)
  add_test(NAME unit.${name} COMMAND ${name})
endforeach()

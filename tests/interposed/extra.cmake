# A program that defines functions under the library's own names: the
# library's calls between its own functions must not reach them.
if(NOT MOKADU_STATIC)
  add_executable(interposed_names ${CMAKE_CURRENT_LIST_DIR}/own_names_test.cpp)
  target_link_libraries(interposed_names PRIVATE mokadu GTest::gtest GTest::gtest_main)
  target_compile_options(interposed_names PRIVATE ${MOKADU_WARNINGS})
  gtest_discover_tests(interposed_names DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endif()

# Allocation failure below the shipped shared library: a program linked to
# libmokadu.so (not the internal objects) runs with the C library's malloc
# interposed, failing each call in turn. Plain shared builds only: the
# sanitizer runtimes own malloc.
include(${CMAKE_CURRENT_LIST_DIR}/../support/extra.cmake)
if(MOKADU_SANITIZE OR MOKADU_STATIC OR NOT TARGET mokadu_failmalloc)
  return()
endif()
add_executable(interposed_sweep ${CMAKE_CURRENT_LIST_DIR}/shared_sweep_test.cpp)
target_link_libraries(interposed_sweep PRIVATE mokadu GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS})
target_compile_options(interposed_sweep PRIVATE ${MOKADU_WARNINGS})
target_compile_definitions(interposed_sweep PRIVATE
  MOKADU_CORPUS_DIR="${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/recover")
add_dependencies(interposed_sweep mokadu_failmalloc)
gtest_discover_tests(interposed_sweep DISCOVERY_TIMEOUT 120
  PROPERTIES TIMEOUT 300 ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:mokadu_failmalloc>")
# The interposer alone, as other programs use it: counting without refusing,
# and its report at exit.
add_test(NAME failmalloc_reports_the_calls_it_counted
  COMMAND sh -c "LD_PRELOAD='$<TARGET_FILE:mokadu_failmalloc>' MOKADU_FAILMALLOC_REPORT=- '$<TARGET_FILE:interposed_sweep>' --gtest_list_tests 2>&1 >/dev/null | grep -q '^calls=[1-9][0-9]* failed=0$'")
# System memory refused below the shared library: the n-th anonymous map (or
# malloc-family call from libmokadu.so's code) refused under every family,
# each run in a process of its own. Plain shared builds only, as above.
add_executable(interposed_map_sweep ${CMAKE_CURRENT_LIST_DIR}/map_sweep_test.cpp)
target_link_libraries(interposed_map_sweep PRIVATE mokadu GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS})
target_compile_options(interposed_map_sweep PRIVATE ${MOKADU_WARNINGS})
add_dependencies(interposed_map_sweep mokadu_failmap)
gtest_discover_tests(interposed_map_sweep DISCOVERY_TIMEOUT 120
  PROPERTIES TIMEOUT 600 ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:mokadu_failmap>")

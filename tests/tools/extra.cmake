# The xdata tool: its format code in process, and the program itself driven
# through its command line (on a pseudo-terminal too, hence libutil), and in
# plain builds under the C library allocation interposer.
if(NOT TARGET xdata)
  return()
endif()
file(GLOB _tool_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(test_tools ${_tool_tests})
target_link_libraries(test_tools PRIVATE xdata_format GTest::gtest GTest::gtest_main util)
target_compile_options(test_tools PRIVATE ${MOKADU_WARNINGS})
target_compile_definitions(test_tools PRIVATE
  XDATA_TOOL="$<TARGET_FILE:xdata>"
  XDATA_CORPUS_DIR="${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/recover")
add_dependencies(test_tools xdata)
if(TARGET mokadu_failmalloc)
  target_compile_definitions(test_tools PRIVATE XDATA_FAILMALLOC="$<TARGET_FILE:mokadu_failmalloc>")
  add_dependencies(test_tools mokadu_failmalloc)
endif()
gtest_discover_tests(test_tools DISCOVERY_TIMEOUT 120
  PROPERTIES TIMEOUT 300 ENVIRONMENT "TZ=UTC")

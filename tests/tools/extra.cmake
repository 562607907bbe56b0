# The xdata tool: its format code in process, and the program itself driven
# through its command line.
if(NOT TARGET xdata)
  return()
endif()
file(GLOB _tool_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(test_tools ${_tool_tests})
target_link_libraries(test_tools PRIVATE xdata_format GTest::gtest GTest::gtest_main)
target_compile_options(test_tools PRIVATE ${MOKADU_WARNINGS})
target_compile_definitions(test_tools PRIVATE
  XDATA_TOOL="$<TARGET_FILE:xdata>"
  XDATA_CORPUS_DIR="${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/recover")
add_dependencies(test_tools xdata)
gtest_discover_tests(test_tools DISCOVERY_TIMEOUT 120
  PROPERTIES TIMEOUT 300 ENVIRONMENT "TZ=UTC")

# The oracle the Python package's tests compare it with: the library's reader
# and writer and the xdata tool's JSON form, in one process that serves a
# stream of requests (see xdata_oracle.cpp).
if(NOT TARGET xdata_format)
  return()
endif()
add_executable(xdata_oracle ${CMAKE_CURRENT_LIST_DIR}/xdata_oracle.cpp)
target_link_libraries(xdata_oracle PRIVATE xdata_format mokadu)
target_compile_options(xdata_oracle PRIVATE ${MOKADU_WARNINGS})

# The allocator peers, one program each: jemalloc, mimalloc and tcmalloc
# replace malloc for the whole process they are linked into, so each runs its
# cases apart from the library and glibc (bench_memory).
find_library(MOKADU_JEMALLOC_LIB NAMES jemalloc REQUIRED)
find_library(MOKADU_MIMALLOC_LIB NAMES mimalloc REQUIRED)
find_library(MOKADU_TCMALLOC_LIB NAMES tcmalloc_minimal REQUIRED)
set(_peer_id 1)
foreach(peer jemalloc mimalloc tcmalloc)
  string(TOUPPER ${peer} _upper)
  add_executable(bench_memory_${peer} ${CMAKE_CURRENT_SOURCE_DIR}/memory.cpp)
  target_compile_definitions(bench_memory_${peer} PRIVATE MOKADU_PEER_ALLOC=${_peer_id})
  target_link_libraries(bench_memory_${peer} PRIVATE benchmark::benchmark ${MOKADU_${_upper}_LIB})
  target_compile_options(bench_memory_${peer} PRIVATE ${MOKADU_WARNINGS})
  math(EXPR _peer_id "${_peer_id} + 1")
endforeach()

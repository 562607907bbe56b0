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

# The library with an arena per thread left out (every thread carves from the
# common slabs), for the row that shows what the arenas give: the same
# program as bench_memory's threaded tree case, loading this libmokadu.so.
if(NOT MOKADU_STATIC)
  mokadu_add_objects(mokadu_one_arena_objects)
  target_compile_definitions(mokadu_one_arena_objects PRIVATE MOKADU_THREAD_ARENAS=0)
  mokadu_add_shared(mokadu_one_arena mokadu_one_arena_objects)
  target_include_directories(mokadu_one_arena PUBLIC ${PROJECT_SOURCE_DIR}/include)
  set_target_properties(mokadu_one_arena PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/one_arena)
  add_executable(bench_memory_one_arena ${CMAKE_CURRENT_SOURCE_DIR}/memory.cpp)
  target_compile_definitions(bench_memory_one_arena PRIVATE MOKADU_ONE_ARENA_ROWS=1)
  target_link_libraries(bench_memory_one_arena PRIVATE mokadu_one_arena benchmark::benchmark)
  target_compile_options(bench_memory_one_arena PRIVATE ${MOKADU_WARNINGS})
endif()

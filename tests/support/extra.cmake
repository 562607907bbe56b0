# The C library allocation interposer (failmalloc.c), preloaded by tests that
# fail the n-th malloc below a whole program. Plain builds only: the
# sanitizer runtimes own malloc. Directories whose tests need it include this
# file first (it defines the target once, whoever includes it).
if(MOKADU_SANITIZE OR TARGET mokadu_failmalloc)
  return()
endif()
add_library(mokadu_failmalloc SHARED ${CMAKE_CURRENT_LIST_DIR}/failmalloc.c)
set_target_properties(mokadu_failmalloc PROPERTIES C_VISIBILITY_PRESET hidden C_STANDARD 11)
target_compile_options(mokadu_failmalloc PRIVATE ${MOKADU_WARNINGS})
# Its twin for the memory the allocator gets from the system (failmap.c):
# anonymous maps, and the library's own malloc-family calls.
add_library(mokadu_failmap SHARED ${CMAKE_CURRENT_LIST_DIR}/failmap.c)
set_target_properties(mokadu_failmap PROPERTIES C_VISIBILITY_PRESET hidden C_STANDARD 11)
target_compile_options(mokadu_failmap PRIVATE ${MOKADU_WARNINGS})

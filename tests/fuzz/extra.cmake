# libFuzzer targets (clang with MOKADU_FUZZ=ON). The library's sources are
# compiled once more with coverage instrumentation for them, so the fuzzers
# see inside the reader while the other tests keep the plain objects.
if(NOT MOKADU_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "MOKADU_FUZZ needs clang (libFuzzer)")
endif()

set(_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(mokadu_fuzz_internal STATIC ${MOKADU_SOURCES})
target_include_directories(mokadu_fuzz_internal
  PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
target_compile_options(mokadu_fuzz_internal PRIVATE ${MOKADU_WARNINGS} -fsanitize=fuzzer-no-link)
target_link_libraries(mokadu_fuzz_internal PUBLIC Threads::Threads)

# The reader: replay the committed corpus (seeds and every past finding),
# then fuzz for a bounded time from it into a scratch directory.
add_executable(recover_fuzz ${_fuzz_dir}/recover_fuzz.cpp)
target_link_libraries(recover_fuzz PRIVATE mokadu_fuzz_internal)
target_compile_options(recover_fuzz PRIVATE ${MOKADU_WARNINGS} -fsanitize=fuzzer)
target_link_options(recover_fuzz PRIVATE -fsanitize=fuzzer)

set(_recover_corpus ${_fuzz_dir}/corpus/recover)
set(_recover_work ${CMAKE_CURRENT_BINARY_DIR}/fuzz/recover)
add_test(NAME fuzz_recover_replay_corpus
  COMMAND recover_fuzz -runs=0 -rss_limit_mb=2048 ${_recover_corpus})
add_test(NAME fuzz_recover_bounded_run
  COMMAND sh -c "mkdir -p '${_recover_work}/new' && exec '$<TARGET_FILE:recover_fuzz>' -max_total_time=30 -rss_limit_mb=2048 -timeout=10 -max_len=4096 -dict='${_fuzz_dir}/recover.dict' -artifact_prefix='${_recover_work}/' -print_final_stats=1 '${_recover_work}/new' '${_recover_corpus}'")
set_tests_properties(fuzz_recover_bounded_run PROPERTIES TIMEOUT 120)

# The committed seeds are the generator's output.
add_executable(make_recover_corpus ${_fuzz_dir}/make_recover_corpus.cpp)
target_link_libraries(make_recover_corpus PRIVATE mokadu_internal)
target_compile_options(make_recover_corpus PRIVATE ${MOKADU_WARNINGS})
target_include_directories(make_recover_corpus PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_test(NAME fuzz_recover_seeds_are_current
  COMMAND sh -c "rm -rf '${_recover_work}/seeds' && mkdir -p '${_recover_work}/seeds' && '$<TARGET_FILE:make_recover_corpus>' '${_recover_work}/seeds' && for f in '${_recover_work}'/seeds/*; do cmp \"$f\" '${_recover_corpus}'/$(basename \"$f\") || exit 1; done")

# The xdata tool's JSON reader (the tool's format code compiled in, so that
# the fuzzer sees inside it): replay its committed corpus, then fuzz for a
# bounded time.
if(TARGET xdata_format)
  find_package(nlohmann_json 3 REQUIRED)
  add_executable(json_fuzz ${_fuzz_dir}/json_fuzz.cpp ${PROJECT_SOURCE_DIR}/tools/format.cpp)
  target_include_directories(json_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/tools)
  target_link_libraries(json_fuzz PRIVATE mokadu_fuzz_internal nlohmann_json::nlohmann_json)
  target_compile_options(json_fuzz PRIVATE ${MOKADU_WARNINGS} -fsanitize=fuzzer)
  target_link_options(json_fuzz PRIVATE -fsanitize=fuzzer)

  set(_json_corpus ${_fuzz_dir}/json_corpus)
  set(_json_work ${CMAKE_CURRENT_BINARY_DIR}/fuzz/json)
  add_test(NAME fuzz_json_replay_corpus
    COMMAND json_fuzz -runs=0 -rss_limit_mb=2048 ${_json_corpus})
  add_test(NAME fuzz_json_bounded_run
    COMMAND sh -c "mkdir -p '${_json_work}/new' && exec '$<TARGET_FILE:json_fuzz>' -max_total_time=30 -rss_limit_mb=2048 -timeout=10 -max_len=4096 -dict='${_fuzz_dir}/json_fuzz.dict' -artifact_prefix='${_json_work}/' -print_final_stats=1 '${_json_work}/new' '${_json_corpus}'")
  set_tests_properties(fuzz_json_bounded_run PROPERTIES TIMEOUT 120)
endif()

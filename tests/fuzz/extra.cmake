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

# A fuzzer over the instrumented library, with two tests: replay its
# committed corpus (seeds and every past finding), then fuzz for a bounded
# time from it into a scratch directory.
#   mokadu_fuzzer(NAME SOURCES... CORPUS dir DICT file [SECONDS n] [LIBS ...] [INCLUDES ...])
# builds NAME_fuzz and the tests fuzz_NAME_replay_corpus and fuzz_NAME_bounded_run
# (SECONDS long, 30 unless given).
function(mokadu_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS;DICT;SECONDS" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 30)
  endif()
  add_executable(${name}_fuzz ${F_SOURCES})
  target_include_directories(${name}_fuzz PRIVATE ${F_INCLUDES})
  target_link_libraries(${name}_fuzz PRIVATE mokadu_fuzz_internal ${F_LIBS})
  target_compile_options(${name}_fuzz PRIVATE ${MOKADU_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/fuzz/${name})
  add_test(NAME fuzz_${name}_replay_corpus
    COMMAND ${name}_fuzz -runs=0 -rss_limit_mb=2048 ${F_CORPUS})
  add_test(NAME fuzz_${name}_bounded_run
    COMMAND sh -c "mkdir -p '${work}/new' && exec '$<TARGET_FILE:${name}_fuzz>' -max_total_time=${F_SECONDS} -rss_limit_mb=2048 -timeout=10 -max_len=4096 -dict='${F_DICT}' -artifact_prefix='${work}/' -print_final_stats=1 '${work}/new' '${F_CORPUS}'")
  set_tests_properties(fuzz_${name}_bounded_run PROPERTIES TIMEOUT 120)
endfunction()

# Recover: the check, then the build pass, to a fixed point through serialize.
set(_recover_corpus ${_fuzz_dir}/corpus/recover)
mokadu_fuzzer(recover SOURCES ${_fuzz_dir}/recover_fuzz.cpp
  CORPUS ${_recover_corpus} DICT ${_fuzz_dir}/recover.dict)

# Recover's build pass against the in-place reader, on recover's corpus.
mokadu_fuzzer(reader SOURCES ${_fuzz_dir}/reader_fuzz.cpp
  CORPUS ${_recover_corpus} DICT ${_fuzz_dir}/recover.dict SECONDS 20)

# The in-place writer's rules and bytes against the insertions and serialize,
# from lists of writes.
mokadu_fuzzer(writer SOURCES ${_fuzz_dir}/writer_fuzz.cpp INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}
  CORPUS ${_fuzz_dir}/corpus/writer DICT ${_fuzz_dir}/writer.dict SECONDS 20)

# Records back to back: the stream fed whole and in pieces, on the reader's
# corpus.
mokadu_fuzzer(stream SOURCES ${_fuzz_dir}/stream_fuzz.cpp
  CORPUS ${_recover_corpus} DICT ${_fuzz_dir}/recover.dict SECONDS 20)

# The committed seeds are the generator's output.
add_executable(make_recover_corpus ${_fuzz_dir}/make_recover_corpus.cpp)
target_link_libraries(make_recover_corpus PRIVATE mokadu_internal)
target_compile_options(make_recover_corpus PRIVATE ${MOKADU_WARNINGS})
target_include_directories(make_recover_corpus PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
set(_seeds ${CMAKE_CURRENT_BINARY_DIR}/fuzz/recover_seeds)
add_test(NAME fuzz_recover_seeds_are_current
  COMMAND sh -c "rm -rf '${_seeds}' && mkdir -p '${_seeds}' && '$<TARGET_FILE:make_recover_corpus>' '${_seeds}' && for f in '${_seeds}'/*; do cmp \"$f\" '${_recover_corpus}'/$(basename \"$f\") || exit 1; done")

# The xdata tool's JSON reader (the tool's format code compiled in, so that
# the fuzzer sees inside it): replay its committed corpus, then fuzz for a
# bounded time.
if(TARGET xdata_format)
  find_package(nlohmann_json 3 REQUIRED)
  mokadu_fuzzer(json SOURCES ${_fuzz_dir}/json_fuzz.cpp ${PROJECT_SOURCE_DIR}/tools/format.cpp
    INCLUDES ${PROJECT_SOURCE_DIR}/tools LIBS nlohmann_json::nlohmann_json
    CORPUS ${_fuzz_dir}/json_corpus DICT ${_fuzz_dir}/json_fuzz.dict)
endif()

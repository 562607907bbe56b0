# Peers of the record stream: msgpack-c's streaming unpacker and libcbor's
# streaming decoder (found as for bench_xdata); the xdata tool for the
# check --seq case, when it is built.
find_library(MOKADU_MSGPACKC_LIB NAMES msgpackc msgpack-c REQUIRED)
find_library(MOKADU_CBOR_LIB NAMES cbor REQUIRED)
find_path(MOKADU_MSGPACK_INCLUDE msgpack.h REQUIRED)
find_path(MOKADU_CBOR_INCLUDE cbor.h REQUIRED)
target_include_directories(bench_xdata_stream SYSTEM PRIVATE ${MOKADU_MSGPACK_INCLUDE} ${MOKADU_CBOR_INCLUDE})
target_link_libraries(bench_xdata_stream PRIVATE ${MOKADU_MSGPACKC_LIB} ${MOKADU_CBOR_LIB})
if(TARGET xdata)
  target_compile_definitions(bench_xdata_stream PRIVATE XDATA_TOOL="$<TARGET_FILE:xdata>")
  add_dependencies(bench_xdata_stream xdata)
endif()

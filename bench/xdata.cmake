# Peers of the record's serialized form: msgpack-c (its C API) and libcbor.
find_library(MOKADU_MSGPACKC_LIB NAMES msgpackc msgpack-c REQUIRED)
find_library(MOKADU_CBOR_LIB NAMES cbor REQUIRED)
find_path(MOKADU_MSGPACK_INCLUDE msgpack.h REQUIRED)
find_path(MOKADU_CBOR_INCLUDE cbor.h REQUIRED)
target_include_directories(bench_xdata SYSTEM PRIVATE ${MOKADU_MSGPACK_INCLUDE} ${MOKADU_CBOR_INCLUDE})
target_link_libraries(bench_xdata PRIVATE ${MOKADU_MSGPACKC_LIB} ${MOKADU_CBOR_LIB})

# Queue peers: moodycamel::ConcurrentQueue (header only) and tbb::concurrent_queue.
find_package(TBB CONFIG REQUIRED)
find_path(MOKADU_CONCURRENTQUEUE_INCLUDE concurrentqueue.h PATH_SUFFIXES concurrentqueue REQUIRED)
target_include_directories(bench_queue SYSTEM PRIVATE ${MOKADU_CONCURRENTQUEUE_INCLUDE})
target_link_libraries(bench_queue PRIVATE TBB::tbb)

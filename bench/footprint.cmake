find_package(absl CONFIG REQUIRED)
find_package(Boost REQUIRED)
target_link_libraries(bench_footprint PRIVATE absl::btree Boost::headers)

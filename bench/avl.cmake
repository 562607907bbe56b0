# Tree peers beside std::map and tsearch: boost::intrusive::avltree (header
# only) and absl::btree_map.
find_package(absl CONFIG REQUIRED)
find_package(Boost REQUIRED)
target_link_libraries(bench_avl PRIVATE absl::btree Boost::headers)

# Tree peers beside std::map and tsearch: boost::intrusive::avltree (header
# only) and absl::btree_map.
find_package(absl CONFIG REQUIRED)
find_package(Boost REQUIRED)
target_link_libraries(bench_avl PRIVATE absl::btree Boost::headers)
# The registration floor runs the balancing core itself (a header-only
# template), so this program also sees the library's private headers.
target_include_directories(bench_avl PRIVATE ${PROJECT_SOURCE_DIR}/src)

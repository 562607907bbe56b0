# Packaging checks and the C++ interface's tests.
#
# packaging_install puts the built tree into a scratch prefix; the consumer
# tests then build one C and one C++ program against it through
# find_package and through pkg-config (and against the source tree through
# add_subdirectory) and run them. They use this build's compilers and
# sanitizer flags, so that sanitized builds link the sanitizer runtime too.
set(_pkg_dir ${CMAKE_CURRENT_LIST_DIR})
set(_pkg_work ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(_pkg_prefix ${_pkg_work}/prefix)

set(_pkg_flags "")
if(MOKADU_SANITIZE)
  string(REPLACE ";" "," _pkg_san "${MOKADU_SANITIZE}")
  set(_pkg_flags "-fsanitize=${_pkg_san} -fno-sanitize-recover=all")
endif()
# A sanitized libmokadu needs the C++ half of the sanitizer runtime, which
# the C driver does not link: the C program is then linked by the C++ driver.
if(MOKADU_SANITIZE)
  set(_pkg_link_cxx 1)
else()
  set(_pkg_link_cxx 0)
endif()
if(MOKADU_STATIC)
  set(_pkg_static 1)
else()
  set(_pkg_static 0)
endif()
set(_pkg_env
  "CC=${CMAKE_C_COMPILER}" "CXX=${CMAKE_CXX_COMPILER}" "GENERATOR=${CMAKE_GENERATOR}"
  "CFLAGS=${_pkg_flags}" "CXXFLAGS=${_pkg_flags}" "LDFLAGS=${_pkg_flags}" "LINK_C_WITH_CXX=${_pkg_link_cxx}"
  "MOKADU_STATIC=${_pkg_static}" "MOKADU_VERSION=${PROJECT_VERSION}")

add_test(NAME packaging_install
  COMMAND sh -c "rm -rf '${_pkg_prefix}' && '${CMAKE_COMMAND}' --install '${PROJECT_BINARY_DIR}' --prefix '${_pkg_prefix}' >/dev/null && test -f '${_pkg_prefix}/include/mokadu.hpp' && test -f '${_pkg_prefix}/include/mokadu/xdata.hpp'")
set_tests_properties(packaging_install PROPERTIES FIXTURES_SETUP mokadu_installed)

foreach(_mode find_package pkg_config add_subdirectory)
  if(_mode STREQUAL "add_subdirectory")
    set(_where ${PROJECT_SOURCE_DIR})
  else()
    set(_where ${_pkg_prefix})
  endif()
  add_test(NAME packaging_consumer_${_mode}
    COMMAND sh ${_pkg_dir}/consume.sh ${_mode} ${_pkg_work}/${_mode} ${_where})
  set_tests_properties(packaging_consumer_${_mode} PROPERTIES
    ENVIRONMENT "${_pkg_env}" TIMEOUT 600)
  if(NOT _mode STREQUAL "add_subdirectory")
    set_tests_properties(packaging_consumer_${_mode} PROPERTIES FIXTURES_REQUIRED mokadu_installed)
  endif()
endforeach()

# The installed library is a shared one unless MOKADU_STATIC: check the
# SONAME link chain and that the functions carry the symbol version.
if(NOT MOKADU_STATIC)
  add_test(NAME packaging_shared_library_has_soname_and_symbol_version
    COMMAND sh -c "so='${_pkg_prefix}/${CMAKE_INSTALL_LIBDIR}/libmokadu.so'; test -L \"$so\" && test -L \"$so.${PROJECT_VERSION_MAJOR}\" && test -f \"$so.${PROJECT_VERSION}\" && objdump -p \"$so.${PROJECT_VERSION}\" | grep -q 'SONAME *libmokadu.so.${PROJECT_VERSION_MAJOR}$' && objdump -T \"$so\" | grep -q 'MOKADU_1 *base_xdata_serialize$'")
  set_tests_properties(packaging_shared_library_has_soname_and_symbol_version PROPERTIES FIXTURES_REQUIRED mokadu_installed)
endif()

# The installed tool runs from the prefix and finds the installed library.
if(TARGET xdata)
  add_test(NAME packaging_installed_xdata_tool_runs
    COMMAND sh -c "printf '\\020\\040\\060\\100\\000\\000\\000\\010' | env -u LD_LIBRARY_PATH '${_pkg_prefix}/${CMAKE_INSTALL_BINDIR}/xdata' check")
  set_tests_properties(packaging_installed_xdata_tool_runs PROPERTIES FIXTURES_REQUIRED mokadu_installed)
  add_test(NAME packaging_installs_xdata_manual_page
    COMMAND test -s ${_pkg_prefix}/${CMAKE_INSTALL_MANDIR}/man1/xdata.1)
  set_tests_properties(packaging_installs_xdata_manual_page PROPERTIES FIXTURES_REQUIRED mokadu_installed)
endif()

# Below C++17, every C++ header (the umbrella and each family's) stops with
# its one #error and nothing else, also for MSVC's _MSVC_LANG (simulated
# here on top of C++17).
file(GLOB _cxx_headers RELATIVE ${PROJECT_SOURCE_DIR}/include CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/include/*.hpp ${PROJECT_SOURCE_DIR}/include/mokadu/*.hpp)
foreach(h ${_cxx_headers})
  string(MAKE_C_IDENTIFIER ${h} _id)
  add_test(NAME header_${_id}_cxx14_gives_one_error
    COMMAND sh ${_pkg_dir}/one_error.sh ${CMAKE_CXX_COMPILER} "-std=c++14" ${PROJECT_SOURCE_DIR}/include ${h})
  add_test(NAME header_${_id}_msvc_cxx14_gives_one_error
    COMMAND sh ${_pkg_dir}/one_error.sh ${CMAKE_CXX_COMPILER} "-std=c++17 -D_MSVC_LANG=201402L"
      ${PROJECT_SOURCE_DIR}/include ${h})
  # Each compiles on its own, warning-free, and a family header is usable
  # without the umbrella.
  add_test(NAME header_cxx17_alone_${_id}
    COMMAND sh ${_pkg_dir}/header_alone.sh ${CMAKE_CXX_COMPILER} ${PROJECT_SOURCE_DIR}/include ${h})
endforeach()

# Configuring for the install recipe (no tests, no examples) works on a
# machine without GoogleTest and without the benchmark library, and with the
# tests asked for, says what is missing and how to do without it.
add_test(NAME packaging_configures_without_googletest
  COMMAND sh ${_pkg_dir}/without_googletest.sh ${CMAKE_COMMAND} ${PROJECT_SOURCE_DIR}
    ${_pkg_work}/without_googletest "${CMAKE_GENERATOR}" ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
set_tests_properties(packaging_configures_without_googletest PROPERTIES TIMEOUT 300)
# Without nlohmann-json the tool's configuration names the package and the
# option that builds without the tool, and that option configures.
add_test(NAME packaging_configures_without_nlohmann_json
  COMMAND sh ${_pkg_dir}/without_nlohmann_json.sh ${CMAKE_COMMAND} ${PROJECT_SOURCE_DIR}
    ${_pkg_work}/without_nlohmann_json "${CMAKE_GENERATOR}" ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
set_tests_properties(packaging_configures_without_nlohmann_json PROPERTIES TIMEOUT 300)

# The C++ interface: one program, each test in its own process.
file(GLOB _cxx_tests CONFIGURE_DEPENDS ${_pkg_dir}/*_test.cpp)
add_executable(test_cxx ${_cxx_tests})
target_link_libraries(test_cxx PRIVATE mokadu_internal GTest::gtest GTest::gtest_main)
target_include_directories(test_cxx PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(test_cxx PRIVATE ${MOKADU_WARNINGS})
gtest_discover_tests(test_cxx DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 ENVIRONMENT "TZ=UTC")

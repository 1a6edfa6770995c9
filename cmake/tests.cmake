# The test support library, the device simulator, the unit and end-to-end
# tests (TESMORA_TESTS) and the benchmarks (TESMORA_BENCH). The program itself
# builds without gtest, gmock and benchmark.

# The device simulator: the fake device as a program, for demos and benchmarks.
# It needs no test framework and is always there to be built (make run builds
# it alone, whatever the options); by default only with the tests or the
# benchmarks.
if(NOT (TESMORA_TESTS OR TESMORA_BENCH))
  set(sim_exclude EXCLUDE_FROM_ALL)
endif()
file(GLOB support_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(tesmora_testsupport STATIC ${sim_exclude} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp ${support_srcs})
target_include_directories(tesmora_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
# cpp-httplib's pkg-config flags turn on its OpenSSL support: the fake device serves https with it.
target_link_libraries(tesmora_testsupport PUBLIC PkgConfig::HTTPLIB OpenSSL::SSL nlohmann_json::nlohmann_json fmt::fmt Threads::Threads tesmora_common)

file(GLOB sim_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/device-sim/*.cpp)
if(sim_srcs)
  add_executable(tesmora-device-sim ${sim_exclude} ${sim_srcs})
  target_link_libraries(tesmora-device-sim PRIVATE tesmora_testsupport)
endif()

if(TESMORA_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)

  # tests/unit/<module>_<what>_test.cpp links the library of <module>.
  file(GLOB unit_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*_test.cpp)
  foreach(src ${unit_tests})
    get_filename_component(name ${src} NAME_WE)
    string(REGEX MATCH "^[a-z]+" module ${name})
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE tesmora_${module} tesmora_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE TESMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    add_test(NAME ${name} COMMAND ${name})
  endforeach()

  # End-to-end tests run the real program and the simulator.
  file(GLOB e2e_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*_test.cpp)
  foreach(src ${e2e_tests})
    get_filename_component(name ${src} NAME_WE)
    add_executable(e2e_${name} ${src})
    target_link_libraries(e2e_${name} PRIVATE tesmora_ops tesmora_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(e2e_${name} PRIVATE
      TESMORA_BIN="$<TARGET_FILE:tesmora>"
      TESMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      TESMORA_TEST_OUTPUT_DIR="${CMAKE_BINARY_DIR}/test-output")
    add_dependencies(e2e_${name} tesmora)
    add_test(NAME e2e_${name} COMMAND e2e_${name})
  endforeach()
  # The install rules of this build tree, into a scratch DESTDIR.
  add_test(NAME install_layout
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/install_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})

  # The shipped config.ini holds nothing of the time it was printed.
  add_test(NAME package_config_template
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/config_template_test.sh $<TARGET_FILE:tesmora-config-template>)
  set_tests_properties(package_config_template PROPERTIES SKIP_RETURN_CODE 77)

  # The package's maintainer scripts in a private mount namespace (skipped without root).
  add_test(NAME package_scripts
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/maintainer_scripts_test.sh ${CMAKE_SOURCE_DIR}/packaging)
  set_tests_properties(package_scripts PROPERTIES SKIP_RETURN_CODE 77)

  # The service under a real systemd, booted in namespaces of its own (root; it
  # skips with its reason elsewhere): ctest -L systemd.
  add_test(NAME service_systemd
    COMMAND ${CMAKE_SOURCE_DIR}/tests/service/run.sh $<TARGET_FILE:tesmora> $<TARGET_FILE:tesmora-device-sim>
            ${CMAKE_SOURCE_DIR}/examples)
  set_tests_properties(service_systemd PROPERTIES LABELS systemd SKIP_RETURN_CODE 77 TIMEOUT 420)

  # The Debian package under a real systemd: built as `make deb` builds it in
  # package-test/ of this tree (one compile, packed twice: the second a higher
  # version), then installed, left unconfigured, configured, upgraded while
  # files arrive, removed and purged in the same box (root; it skips with its
  # reason elsewhere). About 4 minutes on 2 cores from scratch, 30 s of them in
  # the box. Its compile takes every core: nothing else runs beside it.
  add_test(NAME package_systemd
    COMMAND ${CMAKE_SOURCE_DIR}/tests/service/package.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/package-test
            ${PROJECT_VERSION} $<TARGET_FILE:tesmora-device-sim> ${CMAKE_SOURCE_DIR}/examples
            ${CMAKE_CXX_COMPILER} "${CMAKE_CXX_COMPILER_LAUNCHER}")
  set_tests_properties(package_systemd PROPERTIES LABELS systemd SKIP_RETURN_CODE 77 TIMEOUT 1200 RUN_SERIAL ON)

  # The seeded crash loop is a stage of its own (make crash-loop), not part of the suite.
  set_tests_properties(e2e_crash_loop_test PROPERTIES LABELS crash-loop)
endif()

# Benchmarks: bench/*_bench.cpp, built only on request (make bench).
if(TESMORA_BENCH)
  find_package(benchmark REQUIRED)
  file(GLOB bench_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cpp)
  foreach(src ${bench_srcs})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE tesmora_ops tesmora_testsupport benchmark::benchmark)
    add_dependencies(${name} tesmora tesmora-device-sim)
    target_compile_definitions(${name} PRIVATE
      TESMORA_BIN="$<TARGET_FILE:tesmora>"
      TESMORA_SIM_BIN="$<TARGET_FILE:tesmora-device-sim>"
      TESMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      TESMORA_FLOOR_BIN="$<TARGET_FILE:filing_floor>")
    add_dependencies(${name} filing_floor)
  endforeach()
  # The filing floor in plain C: the file work of one invoice without the agent.
  enable_language(C)
  add_executable(filing_floor ${CMAKE_SOURCE_DIR}/bench/filing_floor.c)
  set_target_properties(filing_floor PROPERTIES C_STANDARD 11 C_EXTENSIONS ON)
endif()

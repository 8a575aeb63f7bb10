# The relay benchmark: plxserver against a minimal fan-out relay, one table.
add_executable(plx_relay_bench
    relay_bench.cpp relay_load.cpp relay_minimal.cpp relay_os.cpp relay_stream.cpp
    bench_server.cpp proc_probe.cpp)
target_link_libraries(plx_relay_bench PRIVATE plxcore)
target_compile_definitions(plx_relay_bench PRIVATE PLX_SERVER_BINARY="$<TARGET_FILE:plxserver>")
add_dependencies(plx_relay_bench plxserver)

add_test(NAME bench_relay_smoke
    COMMAND plx_relay_bench --server $<TARGET_FILE:plxserver> --smoke)
set_tests_properties(bench_relay_smoke PROPERTIES LABELS bench TIMEOUT 180)

# bench/engine: a model pull of 100,000 progress lines, and a 200 MiB engine download against
# curl. Both use 127.0.0.1:11434 or a local HTTPS server; run them in a network namespace of
# their own, e.g. tests/support/netns-run <build>/bench/pull_bench
if(TARGET stand_in_engine AND TARGET quimbrel_test_support)
  set(engine_bench_dir ${CMAKE_CURRENT_LIST_DIR}/engine)
  add_executable(pull_bench ${engine_bench_dir}/pull_bench.cpp ${engine_bench_dir}/bench_app.cpp)
  target_link_libraries(pull_bench PRIVATE quimbrel_launcher quimbrel_product_flormeta)
  target_compile_definitions(pull_bench PRIVATE
    QUIMBREL_BENCH_ENGINE="$<TARGET_FILE:stand_in_engine>")
  add_dependencies(pull_bench stand_in_engine)

  add_executable(download_bench ${engine_bench_dir}/download_bench.cpp
                 ${engine_bench_dir}/bench_app.cpp)
  target_link_libraries(download_bench PRIVATE quimbrel_test_support PkgConfig::HTTPLIB)
endif()

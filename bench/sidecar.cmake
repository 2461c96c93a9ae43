# bench/sidecar: the backend's output through the sidecar facility and the output task under a
# flood of short lines and under 300 MiB without a line feed: peak memory and times. Run
# tests/support/netns-run <build>/bench/flood_bench [seconds] [MiB]
if(TARGET stand_in_backend)
  add_executable(flood_bench ${CMAKE_CURRENT_LIST_DIR}/sidecar/flood_bench.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/engine/bench_app.cpp)
  target_link_libraries(flood_bench PRIVATE quimbrel_launcher quimbrel_product_flormeta)
  target_compile_definitions(flood_bench PRIVATE
    QUIMBREL_BENCH_BACKEND="$<TARGET_FILE:stand_in_backend>")
  target_include_directories(flood_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  add_dependencies(flood_bench stand_in_backend)
endif()

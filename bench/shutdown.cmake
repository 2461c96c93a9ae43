# bench/shutdown: the programs' shutdowns through the fault cycles the faults test runs (one
# library serves both); the longest per program and fault. Run in a network namespace of its own,
# e.g. tests/support/netns-run <build>/bench/shutdown_bench [cycles]
if(TARGET quimbrel_fault_cycles)
  add_executable(shutdown_bench ${CMAKE_CURRENT_LIST_DIR}/shutdown/shutdown_bench.cpp)
  target_link_libraries(shutdown_bench PRIVATE quimbrel_fault_cycles)
endif()

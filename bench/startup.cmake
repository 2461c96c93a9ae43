# bench/startup: the shell's start-up to the splash page's first command, against a minimal
# WebKitGTK program. Run: xvfb-run -a <build>/bench/startup_bench [runs]
if(TARGET quimbrel_shell_gtk AND TARGET quimbrel_context_flormeta)
  set(startup_dir ${CMAKE_CURRENT_LIST_DIR}/startup)
  add_executable(startup_shell ${startup_dir}/startup_shell.cpp)
  target_link_libraries(startup_shell PRIVATE quimbrel_shell_gtk quimbrel_context_flormeta)
  add_executable(startup_minimal ${startup_dir}/startup_minimal.cpp)
  target_link_libraries(startup_minimal PRIVATE PkgConfig::GTK_WEBKIT)
  add_executable(startup_bench ${startup_dir}/startup_bench.cpp)
  target_link_libraries(startup_bench PRIVATE quimbrel_platform)
  target_compile_definitions(startup_bench PRIVATE
    QUIMBREL_BENCH_SHELL="$<TARGET_FILE:startup_shell>"
    QUIMBREL_BENCH_MINIMAL="$<TARGET_FILE:startup_minimal>")
  add_dependencies(startup_bench startup_shell startup_minimal)
endif()

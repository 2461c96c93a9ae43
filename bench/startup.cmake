# bench/startup: the first program's start-up to the splash page's first command, against a
# minimal WebKitGTK program. Run in a network namespace with a display, e.g.
# tests/support/netns-run xvfb-run -a <build>/bench/startup_bench [runs]
if(TARGET quimbrel_shell_gtk AND TARGET quimbrel_context_flormeta)
  set(startup_dir ${CMAKE_CURRENT_LIST_DIR}/startup)
  add_executable(startup_shell ${startup_dir}/startup_shell.cpp)
  target_link_libraries(startup_shell PRIVATE quimbrel_launcher quimbrel_product_flormeta
                        quimbrel_shell_gtk quimbrel_context_flormeta)
  target_include_directories(startup_shell PRIVATE ${CMAKE_SOURCE_DIR}/src)
  # The sidecar is looked for beside the program, as in a bundle.
  if(TARGET stand_in_backend)
    add_dependencies(startup_shell stand_in_backend)
    add_custom_command(TARGET startup_shell POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:stand_in_backend>
              $<TARGET_FILE_DIR:startup_shell>/backend)
  endif()
  add_executable(startup_minimal ${startup_dir}/startup_minimal.cpp)
  target_link_libraries(startup_minimal PRIVATE PkgConfig::GTK_WEBKIT)
  add_executable(startup_bench ${startup_dir}/startup_bench.cpp)
  target_link_libraries(startup_bench PRIVATE quimbrel_platform)
  target_compile_definitions(startup_bench PRIVATE
    QUIMBREL_BENCH_SHELL="$<TARGET_FILE:startup_shell>"
    QUIMBREL_BENCH_MINIMAL="$<TARGET_FILE:startup_minimal>")
  add_dependencies(startup_bench startup_shell startup_minimal)
endif()

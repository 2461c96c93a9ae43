# Whole-process test programs, placed beside the test executables (and the stand-in backend).
add_executable(headless_flormeta programs/headless_flormeta.cpp)
target_link_libraries(headless_flormeta PRIVATE quimbrel_test_support)
target_compile_definitions(quimbrel_test_support PUBLIC
  QUIMBREL_HEADLESS_FLORMETA="$<TARGET_FILE:headless_flormeta>")
foreach(t process_exit_test)
  if(TARGET ${t})
    add_dependencies(${t} headless_flormeta)
  endif()
endforeach()

# Fault cycles: the real programs on a virtual X server in a network namespace of their own, with
# the stand-in backend beside them and the stand-in engine on the search path, through a table of
# faults. One CTest test per program and fault; a program that is not built is skipped.
if(TARGET flormeta)
  add_executable(faults_test faults/faults_test.cpp faults/run_watch.cpp e2e/x11_close.cpp)
  target_link_libraries(faults_test PRIVATE quimbrel_test_support X11 GTest::gtest_main)
  target_include_directories(faults_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  add_dependencies(faults_test stand_in_engine stand_in_backend)
  foreach(program flormeta brisvana tolvenia)
    if(TARGET ${program})
      string(TOUPPER ${program} upper)
      target_compile_definitions(faults_test PRIVATE QUIMBREL_${upper}_EXE="$<TARGET_FILE:${program}>")
      add_dependencies(faults_test ${program} ${program}_bundle)
    endif()
  endforeach()
  set_target_properties(faults_test PROPERTIES
    CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/window/xvfb-run-test)
  # Under the sanitizers every start is slower: one cycle per fault there, three otherwise. The
  # cycles run alone, so that the figures they print are not the other tests' load.
  set(fault_cycles 3)
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    set(fault_cycles 1)
  endif()
  target_compile_definitions(faults_test PRIVATE QUIMBREL_FAULT_CYCLES=${fault_cycles})
  gtest_discover_tests(faults_test DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE LABELS faults)
endif()

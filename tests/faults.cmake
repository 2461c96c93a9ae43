# Fault cycles: the real programs on a virtual X server in a network namespace of their own, with
# the stand-in backend beside them and the stand-in engine on the search path, through a table of
# faults. The cycles are a library of their own, for the shutdown bench too. One CTest test per
# program and fault; a program that is not built is skipped.
if(TARGET flormeta)
  add_library(quimbrel_fault_cycles STATIC faults/cycle.cpp faults/run_watch.cpp e2e/x11_close.cpp)
  target_link_libraries(quimbrel_fault_cycles PUBLIC quimbrel_test_support X11)
  target_include_directories(quimbrel_fault_cycles PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  add_dependencies(quimbrel_fault_cycles stand_in_engine stand_in_backend)
  foreach(program flormeta brisvana tolvenia)
    if(TARGET ${program})
      string(TOUPPER ${program} upper)
      target_compile_definitions(quimbrel_fault_cycles PRIVATE
        QUIMBREL_${upper}_EXE="$<TARGET_FILE:${program}>")
      add_dependencies(quimbrel_fault_cycles ${program} ${program}_bundle)
    endif()
  endforeach()

  add_executable(faults_test faults/faults_test.cpp)
  target_link_libraries(faults_test PRIVATE quimbrel_fault_cycles GTest::gtest_main)
  # Each cycle starts its own X server; the namespace keeps the fixed ports to this test.
  set_target_properties(faults_test PROPERTIES CROSSCOMPILING_EMULATOR ${NETNS_RUN})
  # Under the sanitizers every start is slower: one cycle per fault there, three otherwise.
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    target_compile_definitions(faults_test PRIVATE QUIMBREL_FAULT_CYCLES=1)
  endif()
  gtest_discover_tests(faults_test DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE LABELS faults)
endif()

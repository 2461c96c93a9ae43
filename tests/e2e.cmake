# The first program end to end in its real window, on a virtual X server in a network namespace.
if(TARGET flormeta)
  add_executable(e2e_test e2e/e2e_test.cpp e2e/x11_close.cpp)
  target_link_libraries(e2e_test PRIVATE quimbrel_test_support X11 GTest::gtest_main)
  target_include_directories(e2e_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(e2e_test PRIVATE QUIMBREL_FLORMETA_EXE="$<TARGET_FILE:flormeta>")
  add_dependencies(e2e_test flormeta flormeta_bundle stand_in_engine stand_in_backend)
  set_target_properties(e2e_test PROPERTIES
    CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/window/xvfb-run-test)
  gtest_discover_tests(e2e_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 240 LABELS window)
endif()

# Window tests: the real GTK window with WebKitGTK on a virtual X server, one process and one
# X server per test case, each case with its own time limit (the driver's and CTest's).
if(TARGET quimbrel_shell_gtk AND TARGET quimbrel_context_flormeta AND TARGET quimbrel_context_brisvana)
  add_executable(window_test window/window_test.cpp window/window_driver.cpp)
  if(NOT TARGET PkgConfig::HTTPLIB)
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
  endif()
  target_link_libraries(window_test PRIVATE quimbrel_shell_gtk quimbrel_context_flormeta
                        quimbrel_context_brisvana quimbrel_test_support PkgConfig::HTTPLIB OpenSSL::SSL
                        GTest::gtest GTest::gtest_main)
  target_include_directories(window_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

  # Another program that drags files and text onto the window, through the X test extension.
  pkg_check_modules(XTST REQUIRED IMPORTED_TARGET x11 xtst)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  add_executable(window_drag_source window/drag_source.cpp)
  target_link_libraries(window_drag_source PRIVATE PkgConfig::GTK3 PkgConfig::XTST)
  add_dependencies(window_test window_drag_source)
  target_compile_definitions(window_test PRIVATE
    QUIMBREL_DRAG_SOURCE="$<TARGET_FILE:window_drag_source>")
  set_target_properties(window_test PROPERTIES
    CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/window/xvfb-run-test)
  gtest_discover_tests(window_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 360 LABELS window)
endif()

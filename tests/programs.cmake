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

# Holds a file lock for the lock tests, as a second launcher process would.
add_executable(hold_lock programs/hold_lock.cpp)
target_link_libraries(hold_lock PRIVATE quimbrel_platform)
target_compile_definitions(quimbrel_test_support PUBLIC QUIMBREL_HOLD_LOCK="$<TARGET_FILE:hold_lock>")
if(TARGET file_lock_test)
  add_dependencies(file_lock_test hold_lock)
endif()

# Holds a TCP listener in a given state for the tests (support/sockets.h), in a process started
# afresh rather than forked from a test process with threads. Found beside the test executables,
# the one place every copy of the shared test support knows.
add_executable(hold_listener programs/hold_listener.cpp)
target_include_directories(hold_listener PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(quimbrel_test_support hold_listener)

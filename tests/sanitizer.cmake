# In a build with UndefinedBehaviorSanitizer's dynamic type check, no program may lend a checked
# copy of a function to a library built without RTTI (tests/support/checked-exports).
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*(undefined|vptr)"
   AND NOT CMAKE_CXX_FLAGS MATCHES "-fno-sanitize=[^ ]*vptr")
  # The window's programs load the web engine, which is built without RTTI.
  if(TARGET quimbrel_shell_gtk)
    set(least 1)
  else()
    set(least 0)
  endif()
  add_test(NAME checked_exports
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/checked-exports ${CMAKE_BINARY_DIR} ${least})
  set_tests_properties(checked_exports PROPERTIES TIMEOUT 600)
endif()

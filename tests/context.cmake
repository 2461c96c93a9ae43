# The context test reads every product's shell context, not just the first program's.
if(TARGET context_test)
  find_package(ZLIB REQUIRED)
  target_link_libraries(context_test PRIVATE quimbrel_context_flormeta quimbrel_context_brisvana
                        quimbrel_context_tolvenia ZLIB::ZLIB)
endif()

# The shell tests that read the programs' compiled-in contexts (capability, asset table).
foreach(t shell_permissions_test shell_assets_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE quimbrel_context_flormeta quimbrel_context_brisvana
                          quimbrel_context_tolvenia)
  endif()
endforeach()

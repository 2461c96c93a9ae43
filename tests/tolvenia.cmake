# The third program's tests (tests/tolvenia/): the shared fixtures built again against the third
# program's product and pieces, one executable per behaviour area, each case in its own network
# namespace, and the program on the headless shell for whole-process runs.
if(TARGET quimbrel_tolvenia)
  add_library(quimbrel_test_support_tolvenia STATIC ${SUPPORT_SOURCES})
  if(NOT TARGET PkgConfig::HTTPLIB)
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
  endif()
  target_link_libraries(quimbrel_test_support_tolvenia PUBLIC quimbrel_tolvenia
                        quimbrel_product_tolvenia PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto
                        GTest::gtest GTest::gmock)
  target_include_directories(quimbrel_test_support_tolvenia PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(quimbrel_test_support_tolvenia PUBLIC
    QUIMBREL_TEST_BIN_DIR="${CMAKE_CURRENT_BINARY_DIR}"
    QUIMBREL_TOOLS_BIN_DIR="${CMAKE_BINARY_DIR}/tools"
    QUIMBREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

  add_executable(headless_tolvenia tolvenia/headless_tolvenia.cpp)
  target_link_libraries(headless_tolvenia PRIVATE quimbrel_test_support_tolvenia)

  file(GLOB TOLVENIA_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tolvenia/*_test.cpp)
  foreach(src ${TOLVENIA_TESTS})
    get_filename_component(name ${src} NAME_WE)
    set(target tolvenia_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE quimbrel_test_support_tolvenia GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE
      QUIMBREL_HEADLESS_TOLVENIA="$<TARGET_FILE:headless_tolvenia>")
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${NETNS_RUN})
    add_dependencies(${target} headless_tolvenia stand_in_backend stand_in_engine)
    gtest_discover_tests(${target} TEST_PREFIX tolvenia. DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300)
  endforeach()
endif()

# The third program's splash page in headless Chromium.
add_test(NAME tolvenia_page_scripts COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/page/run tolvenia.test.mjs)
set_tests_properties(tolvenia_page_scripts PROPERTIES
  ENVIRONMENT "TOLVENIA_SPLASH_DIR=${CMAKE_BINARY_DIR}/src/context/ui/tolvenia"
  SKIP_RETURN_CODE 77
  TIMEOUT 900)

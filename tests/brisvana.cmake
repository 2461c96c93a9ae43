# The second program's tests: the shared fixtures built again against its product and pieces
# (the shared support library carries the first program's product definition).
add_library(brisvana_test_support STATIC ${SUPPORT_SOURCES})
target_link_libraries(brisvana_test_support PUBLIC quimbrel_brisvana GTest::gtest GTest::gmock)
target_include_directories(brisvana_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(brisvana_test_support PUBLIC
  QUIMBREL_TEST_BIN_DIR="${CMAKE_CURRENT_BINARY_DIR}"
  QUIMBREL_TOOLS_BIN_DIR="${CMAKE_BINARY_DIR}/tools"
  QUIMBREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()
target_link_libraries(brisvana_test_support PUBLIC PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)

file(GLOB BRISVANA_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/brisvana/*_test.cpp)
list(FILTER BRISVANA_TEST_SOURCES EXCLUDE REGEX "/zip_[^/]*$")
foreach(src ${BRISVANA_TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  set(name brisvana_${name})
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE brisvana_test_support GTest::gtest_main)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${NETNS_RUN})
  add_dependencies(${name} stand_in_backend stand_in_engine)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endforeach()

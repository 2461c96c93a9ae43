# The second program's in-process zip reading and engine archive extraction. These tests link the
# second program's product file and pieces, so the shared fixtures are built again against them.
if(NOT TARGET quimbrel_brisvana)
  return()
endif()
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET GLOBAL libzstd)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET GLOBAL liblzma)

# Writes zip archives with any method, ZIP64 fields and deliberate faults (tests, bench, fuzz seeds).
add_library(zip_writer STATIC ${CMAKE_CURRENT_LIST_DIR}/brisvana/zip_writer.cpp)
target_include_directories(zip_writer PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zip_writer PUBLIC ZLIB::ZLIB BZip2::BZip2 PkgConfig::ZSTD PkgConfig::LZMA)

add_library(zip_test_support STATIC ${SUPPORT_SOURCES})
target_link_libraries(zip_test_support PUBLIC quimbrel_brisvana quimbrel_product_brisvana zip_writer
                      GTest::gtest GTest::gmock PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(zip_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(zip_test_support PUBLIC
  QUIMBREL_TEST_BIN_DIR="${CMAKE_CURRENT_BINARY_DIR}"
  QUIMBREL_TOOLS_BIN_DIR="${CMAKE_BINARY_DIR}/tools"
  QUIMBREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

foreach(name zip_reader_test zip_extract_test)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/brisvana/${name}.cpp)
  target_link_libraries(${name} PRIVATE zip_test_support GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endforeach()

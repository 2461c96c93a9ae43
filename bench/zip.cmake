# bench/zip: the second program's in-process engine archive extraction against bsdtar on the same
# 300 MiB archive of deflate and zstd entries, and its peak memory at 75 and 300 MiB. Run
# <build>/bench/zip_bench (QUIMBREL_BENCH_DIR chooses the file system it writes on).
if(TARGET quimbrel_brisvana AND TARGET zip_writer)
  add_executable(zip_bench ${CMAKE_CURRENT_LIST_DIR}/zip/zip_bench.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/engine/bench_app.cpp)
  target_include_directories(zip_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(zip_bench PRIVATE quimbrel_brisvana zip_writer)
endif()

# The third program's pulls belong to its own pieces.
target_link_libraries(${FUZZ_TARGET} PRIVATE quimbrel_tolvenia)

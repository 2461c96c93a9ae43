# The extraction belongs to the second program's own pieces.
target_link_libraries(${FUZZ_TARGET} PRIVATE quimbrel_brisvana)

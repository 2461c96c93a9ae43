# A program whose compiled-in appconfig.json lacks a required field: its first use of the
# configuration must end the process. It carries its own product definition, so it cannot link
# the first program's.
add_executable(invalid_config_test invalid_config/invalid_config_test.cpp
                                   invalid_config/product_invalid.cpp)
target_link_libraries(invalid_config_test PRIVATE quimbrel_launcher GTest::gtest_main)
set_target_properties(invalid_config_test PROPERTIES CROSSCOMPILING_EMULATOR ${NETNS_RUN})
gtest_discover_tests(invalid_config_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

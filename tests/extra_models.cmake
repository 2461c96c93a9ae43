# The bootstrap against a configuration with extra models: this program carries the second
# program's product definition in place of the first's (its object is linked directly, so the
# first program's definition in the support library is never pulled in).
add_executable(extra_models_test extra_models/extra_models_test.cpp
                                 ${CMAKE_SOURCE_DIR}/src/main/product_brisvana.cpp)
target_link_libraries(extra_models_test PRIVATE quimbrel_test_support quimbrel_appconfig_documents
                      GTest::gtest_main)
set_target_properties(extra_models_test PROPERTIES CROSSCOMPILING_EMULATOR ${NETNS_RUN})
add_dependencies(extra_models_test stand_in_engine stand_in_backend)
gtest_discover_tests(extra_models_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

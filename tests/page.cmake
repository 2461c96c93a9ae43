# The splash page script tests: Node's test runner driving Debian's chromium through
# playwright-core (installed into tests/page/node_modules by `npm ci`). The page under test is the
# first program's index.html as the build configured it, else the checked-in copy.
add_test(NAME page_scripts COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/page/run splash.test.mjs)
set_tests_properties(page_scripts PROPERTIES
  ENVIRONMENT "SPLASH_DIR=${CMAKE_BINARY_DIR}/src/context/ui/flormeta"
  SKIP_RETURN_CODE 77
  TIMEOUT 900)

# The real window: GTK 3 + WebKitGTK 4.1. Its files end in _gtk.cpp, so quimbrel_shell leaves
# them out; they form quimbrel_shell_gtk together with the embedded bridge script.
pkg_check_modules(GTK_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)

set(QUIMBREL_BRIDGE_SOURCE ${CMAKE_BINARY_DIR}/generated/bridge_source.cpp)
add_custom_command(
  OUTPUT ${QUIMBREL_BRIDGE_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_LIST_DIR}/bridge.js
          -DOUTPUT=${QUIMBREL_BRIDGE_SOURCE} -DNAMESPACE=shell -DFUNCTION=bridge_script_source
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/bridge.js ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
  COMMENT "Embedding the page bridge script")

file(GLOB SHELL_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_gtk.cpp)
add_library(quimbrel_shell_gtk STATIC ${SHELL_GTK_SOURCES} ${QUIMBREL_BRIDGE_SOURCE})
target_link_libraries(quimbrel_shell_gtk PUBLIC quimbrel_shell PkgConfig::GTK_WEBKIT)

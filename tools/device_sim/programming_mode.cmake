# Programming mode of the simulated device (programming_mode.cpp); it follows the
# scrambling stream with the library's own generator and parameters.
get_target_property(_devsim_sources device_sim SOURCES)
if(NOT "${CMAKE_CURRENT_LIST_DIR}/programming_mode.cpp" IN_LIST _devsim_sources)
  target_sources(device_sim PRIVATE ${CMAKE_CURRENT_LIST_DIR}/programming_mode.cpp)
endif()
target_link_libraries(device_sim PUBLIC telvaro)

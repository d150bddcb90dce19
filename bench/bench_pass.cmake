target_link_libraries(${name} PRIVATE kvet_terminal kvet_sim kvet_testsupport Qt5::Test)
target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})

target_link_libraries(${name} PRIVATE kvet_backend kvet_sim kvet_testsupport)

target_link_libraries(${name} PRIVATE kvet_lane kvet_sim kvet_core kvet_testsupport)

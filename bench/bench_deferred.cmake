target_link_libraries(${name} PRIVATE kvet_deferred)

target_link_libraries(${name} PRIVATE kvet_core kvet_testsupport PkgConfig::MOSQUITTO)

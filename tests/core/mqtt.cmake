# Helper program of the MQTT client tests: a client that is killed with
# SIGKILL so that the broker publishes its will.
add_executable(mqttwillpeer ${CMAKE_CURRENT_SOURCE_DIR}/mqttwillpeer.cpp)
target_link_libraries(mqttwillpeer PRIVATE kvet_core)
if(TARGET tst_core_mqttclient)
    add_dependencies(tst_core_mqttclient mqttwillpeer)
    target_compile_definitions(tst_core_mqttclient PRIVATE
        MQTT_WILL_PEER="$<TARGET_FILE:mqttwillpeer>")
endif()

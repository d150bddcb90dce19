# The system-services simulator test starts the lane-sim program.
if(TARGET tst_system_systemsim AND TARGET lane-sim)
    add_dependencies(tst_system_systemsim lane-sim)
endif()

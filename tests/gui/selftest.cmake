# The self-test programs run a whole simulated lane around their terminal.
foreach(target tst_gui_diagnostics tst_gui_selftest)
    if(TARGET ${target})
        target_link_libraries(${target} PRIVATE kvet_sim)
    endif()
endforeach()

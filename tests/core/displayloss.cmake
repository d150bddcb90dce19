# The display-loss test starts the program itself.
if(TARGET tst_core_displayloss AND TARGET kvet-terminal-ui)
    add_dependencies(tst_core_displayloss kvet-terminal-ui)
endif()

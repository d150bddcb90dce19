// Linked into every test program of a sanitizer build: the leak check
// reports our leaks and only ours, the same on every machine.
//
// Qt loads some libraries at run time (the D-Bus client library, the GL
// driver and what it pulls in) and unloads them again at exit, before the
// leak check runs. Their globals then no longer count as roots and their
// frames lose their module name, so whatever they still hold is reported as
// a direct leak in "<unknown module>" that no suppression can match, and the
// outcome depends on the machine's D-Bus, display and GL driver. Unloading
// nothing keeps those libraries' memory reachable and their leaks matched by
// tests/lsan.supp.
//
// A suppression matches any frame of a leak's allocation stack, and every
// stack of a test passes through Qt (test functions, slots, timers).
// Allocation stacks of two frames (the allocator and the function that
// called it) keep the suppressions of tests/lsan.supp to what those places
// allocated themselves. A developer chasing a use-after-free sets
// malloc_context_size=30 in ASAN_OPTIONS for full allocation stacks.

extern "C" int dlclose(void*)
{
    return 0;
}

extern "C" const char* __asan_default_options()
{
    return "malloc_context_size=2";
}

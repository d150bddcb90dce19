// Linked into every test program of a sanitizer build.
//
// Qt loads some libraries at run time (the D-Bus client library, the GL
// driver and what it pulls in) and unloads them again at exit, before the
// leak check runs. Their globals then no longer count as roots and their
// frames lose their module name, so whatever they still hold is reported as
// a direct leak in "<unknown module>" that no suppression can match, and the
// outcome depends on the machine's D-Bus, display and GL driver. Unloading
// nothing keeps those libraries' memory reachable and their leaks matched by
// tests/lsan.supp. Our own code is never unloaded, so its leaks still fail.

extern "C" int dlclose(void*)
{
    return 0;
}

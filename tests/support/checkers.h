// Whether this test binary runs under AddressSanitizer or ThreadSanitizer,
// whose runtimes map memory of their own at any time and multiply what a
// process maps: tests that need the memory to themselves (a limit on the
// address space, blocks of gigabytes) run only in plain builds.
#ifndef MOKADU_TESTS_SUPPORT_CHECKERS_H
#define MOKADU_TESTS_SUPPORT_CHECKERS_H

inline bool under_a_sanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

#endif

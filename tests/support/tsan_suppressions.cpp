// SPDX-License-Identifier: MIT
// What ThreadSanitizer is told to leave alone in the test program.
//
// An accept completes with the listener's socket slot locked and then locks
// the slot of the socket the connection goes into, always in that order. The
// slots are a table reused by every socket the process opens, so over a run
// one slot is a listener's and later an accept socket's, another the other
// way round, and the detector, which knows only the mutexes' addresses, sees
// a cycle. No slot is both at once, so the two orders never meet.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
extern "C" const char* __tsan_default_suppressions() { return "deadlock:InstallAccepted\n"; }
#endif
#endif

#pragma once
// Child processes for process-level tests: the body runs in a forked child whose exit status
// is the body's result (no test assertions run there).
#include <sys/types.h>

#include <functional>

pid_t Start_Child(const std::function<int()>& body);
// The child's exit status, or -1 when it did not exit normally (e.g. killed).
int Wait_Child(pid_t pid);

#pragma once
// What every daemon of the app does to live in the background: standard descriptors that are
// always open (on /dev/null when nobody gave them), leaving the starter's session, signal
// handlers installed from a table, steering signals held back while their state is read, the
// log line's time prefix.
#include <signal.h>
#include <stddef.h>

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is not open, so that no file the
// daemon opens later becomes its standard input, output or error by accident.
void Daemon_Fill_Standard_Descriptors(void);

// Forks: the parent exits with 0 (-errno when the fork fails); the child leaves the
// starter's session (exits with -errno when that fails) and has its standard descriptors on
// /dev/null.
void Daemon_Detach(void);

// 1 when one of the arguments after the program's name is option, compared ignoring case.
int Daemon_Has_Option(int argc, char** argv, const char* option);

typedef struct _T_DAEMON_SIGNAL_ {
    int sig;
    void (*handler)(int);
} T_DAEMON_SIGNAL;

// Installs the handlers with these sigaction flags and ignores SIGPIPE. Without SA_RESTART (the
// default) a signal ends a blocking call early (the caller retries or rechecks every such call).
void Daemon_Install_Handlers(const T_DAEMON_SIGNAL* table, size_t count, int flags = 0);

// "[ yyyy/mm/dd hh:mm:ss ] " for the local time now, into out (at least 32 bytes).
void Daemon_Log_Prefix(char* out, size_t size);

#ifdef __cplusplus
// Holds the given signals back for a scope, while the state they change is read and written.
class Daemon_Signals_Held {
public:
    Daemon_Signals_Held(const int* signals, size_t count);
    ~Daemon_Signals_Held();
    Daemon_Signals_Held(const Daemon_Signals_Held&) = delete;
    Daemon_Signals_Held& operator=(const Daemon_Signals_Held&) = delete;

private:
    sigset_t old_;
};
#endif

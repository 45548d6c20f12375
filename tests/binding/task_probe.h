// A stand-in for libpelloran: a shared library that uses the variant interface without
// linking the torrent library, as libpelloran does.
#pragma once

extern "C" {

// The log level as the library sees it.
int task_probe_level(void);
// A small dictionary built and written as lean JSON inside the library; freed with cx_free.
char* task_probe_json(void);

}  // extern "C"

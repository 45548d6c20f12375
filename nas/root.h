#pragma once
// The NAS root: every absolute path the system fixes is resolved under the folder named by
// the environment variable NAS_ROOT (unset or empty: "/"), so that a whole NAS can be laid
// out in a folder for tests and for the local run.
#include <cstddef>
#include <string>
#include <string_view>

// The fixed path under the NAS root. A relative path is returned unchanged, and so is a path
// already under the root, so that resolving twice does no harm.
std::string Nas_Path(std::string_view fixed_path);

// The fixed path of a path under the NAS root ("/tmp/n/volume1/a" -> "/volume1/a"); a path
// not under the root is returned unchanged.
std::string Nas_Unroot(std::string_view path);

extern "C" {
// Writes the fixed path under the NAS root into out; 0, -22 for a null argument, -75 when it
// does not fit.
int Nas_Resolve_Path(const char* fixed_path, char* out, size_t out_len);
}

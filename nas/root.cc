/*
 * Adds the NAS root to an absolute path or strips it off again by comparing text alone: no file is
 * looked at, and links and ".." stay as they are. NAS_ROOT is read anew on each call, so a change
 * of it takes effect at once.
 */
#include "nas/root.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The NAS root without trailing slashes; empty for "/".
std::string Root() {
    const char* root = getenv("NAS_ROOT");
    std::string out(root ? root : "");
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    return out;
}

// A slash must follow the prefix: with the root "/tmp/n", "/tmp/n/a" is under it but "/tmp/nas" is
// not.
bool Is_Under(std::string_view path, const std::string& root) {
    return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace

std::string Nas_Path(std::string_view fixed_path) {
    if (fixed_path.empty() || fixed_path.front() != '/')
        return std::string(fixed_path);
    std::string root = Root();
    if (root.empty() || Is_Under(fixed_path, root))
        return std::string(fixed_path);
    root.append(fixed_path);
    return root;
}

std::string Nas_Unroot(std::string_view path) {
    const std::string root = Root();
    if (root.empty() || !Is_Under(path, root))
        return std::string(path);
    const std::string_view rest = path.substr(root.size());
    return rest.empty() ? std::string("/") : std::string(rest);
}

int Nas_Resolve_Path(const char* fixed_path, char* out, size_t out_len) {
    if (fixed_path == nullptr || out == nullptr)
        return -EINVAL;
    std::string resolved = Nas_Path(fixed_path);
    // Equal sizes fail too, since the terminating zero needs one more byte.
    if (resolved.size() >= out_len)
        return -EOVERFLOW;
    memcpy(out, resolved.c_str(), resolved.size() + 1);
    return 0;
}

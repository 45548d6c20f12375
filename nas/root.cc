#include "nas/root.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

std::string Nas_Path(std::string_view fixed_path) {
    if (fixed_path.empty() || fixed_path.front() != '/')
        return std::string(fixed_path);
    const char* root = getenv("NAS_ROOT");
    if (root == nullptr || *root == '\0')
        return std::string(fixed_path);
    std::string out(root);
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    out.append(fixed_path);
    return out;
}

int Nas_Resolve_Path(const char* fixed_path, char* out, size_t out_len) {
    if (fixed_path == nullptr || out == nullptr)
        return -EINVAL;
    std::string resolved = Nas_Path(fixed_path);
    if (resolved.size() >= out_len)
        return -EOVERFLOW;
    memcpy(out, resolved.c_str(), resolved.size() + 1);
    return 0;
}

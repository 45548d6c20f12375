/*
 * The constructor exports the new folder as NAS_ROOT and the destructor clears that before
 * deleting the tree, so only one root can be in force at a time.
 */
#include "tests/nas/temp-root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

Temp_Nas_Root::Temp_Nas_Root() {
    std::string templ = (std::filesystem::temp_directory_path() / "nasroot-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so it needs the writable buffer, and dir_ is copied
    // afterwards.
    if (mkdtemp(templ.data()) == nullptr)
        ADD_FAILURE() << "mkdtemp failed";
    dir_ = templ;
    setenv("NAS_ROOT", dir_.c_str(), 1);
}

Temp_Nas_Root::~Temp_Nas_Root() {
    unsetenv("NAS_ROOT");
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
}

void Temp_Nas_Root::Make_Dir(const std::string& fixed) const {
    std::filesystem::create_directories(Path(fixed));
}

void Temp_Nas_Root::Write(const std::string& fixed, const std::string& text) const {
    const std::filesystem::path p(Path(fixed));
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << p;
}

std::string Temp_Nas_Root::Read(const std::string& fixed) const {
    std::ifstream in(Path(fixed), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

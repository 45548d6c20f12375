#pragma once
// A NAS root laid out in a fresh temporary folder for one test; NAS_ROOT points at it while
// the fixture lives, and the folder is removed afterwards.
#include <string>

class Temp_Nas_Root {
public:
    Temp_Nas_Root();
    ~Temp_Nas_Root();
    Temp_Nas_Root(const Temp_Nas_Root&) = delete;
    Temp_Nas_Root& operator=(const Temp_Nas_Root&) = delete;

    const std::string& Dir() const { return dir_; }
    // The fixed path under this root, e.g. Path("/etc/nas/users.json").
    std::string Path(const std::string& fixed) const { return dir_ + fixed; }
    // Writes a file under the root, making its folders.
    void Write(const std::string& fixed, const std::string& text) const;
    std::string Read(const std::string& fixed) const;
    void Make_Dir(const std::string& fixed) const;

private:
    std::string dir_;
};

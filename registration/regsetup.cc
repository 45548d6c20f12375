// regsetup: registers the app's peer port and the shares of its download and watch folders
// with the NAS, so that the NAS keeps the port for the app and lets it use those shares. The
// app's installation runs it. It reads the app's conf file and the torrent daemon's settings
// file directly and links only the NAS's libraries.
#include <errno.h>
#include <json-c/json.h>
#include <stdlib.h>

#include <string>

#include "nas/nas.h"
#include "task-library/app-settings.h"
#include "task-library/corvexd-interface.h"
#include "nas/owner.h"

namespace {

constexpr char kRegisterKey[] = "app#pelloran";
constexpr char kDefaultShare[] = "Download";
// What an empty watch folder stands for.
constexpr char kDefaultWatchDir[] = "/volume1/Download";
constexpr int kPathSize = 4096;

// Registers the conf file's peer port when the NAS lets the app have it; otherwise makes
// fallback the peer port and registers that. Failures end the step silently: nothing here
// stops the registration of the shares.
void Register_Port(int fallback) {
    const std::string conf_file = Nas_Path(DEREV_CONF_FILE);
    T_SECT_NODE* read = nullptr;
    int port = 0;
    Set_Pair_Format(0);
    const int loaded = Read_Conf_File(conf_file.c_str(), &read);
    const Sect_Ptr conf(read);
    if (loaded != 0 || Get_Sect_Integer_Value(conf.get(), DEREV_CONF_SECTION, "BtPort", &port) != 0)
        return;
    const int taken = Is_Port_Registered(port, -1, kRegisterKey, nullptr, 0);
    // An answer the registry could not give (it failed, or the conf's port is no port) is not
    // "taken": the user's port stays as it is.
    if (taken < 0)
        return;
    if (taken > 0) {
        if (Set_Sect_Integer_Value(conf.get(), DEREV_CONF_SECTION, "BtPort", fallback) != 0 ||
            Update_Conf_File(conf_file.c_str(), conf.get()) != 0)
            return;
        const T_PORT_CHANGE change{fallback, fallback};
        Change_Registered_Port_Number(kRegisterKey, 1, &change);
        return;
    }
    const T_PORT_CHANGE change{fallback, port};
    Change_Registered_Port_Number(kRegisterKey, 1, &change);
}

// The share an absolute folder lies on ("/volume1/Download/a" -> "Download"): 0 or negative.
int Share_Of(const char* folder, std::string& share) {
    char virtual_path[kPathSize];
    char name[NAS_SHARE_NAME_LEN];
    int rc = Physical_To_Virtual_Path(folder, virtual_path, sizeof virtual_path);
    if (rc == 0)
        rc = Get_Share_Name_From_Path(virtual_path, name, sizeof name);
    if (rc == 0)
        share = name;
    return rc;
}

// Registers the shares of the torrent daemon's download and watch folders: 0 also when the
// settings file or one of the two keys is missing (nothing is registered then).
int Register_Shares() {
    json_object* settings = nullptr;
    if (Json_From_File(Nas_Path(CX_DAEMON_SETTINGS_FILE).c_str(), &settings) != 0) {
        Json_Free(settings);
        return 0;
    }
    const char* download_dir = nullptr;
    const char* watch_dir = nullptr;
    if (!Json_Dict_Find_Str(settings, "download-dir", &download_dir) ||
        !Json_Dict_Find_Str(settings, "watch-dir", &watch_dir)) {
        Json_Free(settings);
        return 0;
    }
    std::string download_share;
    std::string watch_share;
    int rc = Share_Of(download_dir, download_share);
    if (rc == 0)
        rc = Share_Of(watch_dir[0] != '\0' ? watch_dir : kDefaultWatchDir, watch_share);
    Json_Free(settings);
    if (rc != 0)
        return rc;
    const char* added[] = {download_share.c_str()};
    rc = Set_Share_Register(kRegisterKey, 0, nullptr, 1, added);
    if (rc != 0 || watch_share == kDefaultShare)
        return rc;
    const char* kept[] = {kDefaultShare};
    const char* watch[] = {watch_share.c_str()};
    return Set_Share_Register(kRegisterKey, 1, kept, 1, watch);
}

}  // namespace

int main() {
    Register_Port(55555);
    Register_Port(51417);
    return Register_Shares();
}

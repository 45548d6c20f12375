#include "nas/model.h"
#include "nas/nas.h"
#include "tests/nas/temp-root.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char* const kWritable = R"({ "volumes": [ { "id": 1 } ] })";
const char* const kReadonly = R"({ "volumes": [ { "id": 1, "readonly": true } ] })";
const char* const kUsers = R"({ "users": [ { "name": "admin", "uid": 0, "gid": 0 },
  { "name": "alice", "uid": 1001, "gid": 100 } ], "administrators": [ "admin" ] })";

int Add_Administrator(json_object* doc, const char* name) {
    json_object* admins = Nas_Model_Array_Made(doc, "administrators");
    return admins != nullptr && json_object_array_add(admins, json_object_new_string(name)) == 0
               ? 0
               : -22;
}

// A process that reads each model file once (the web API's) sees the files as they were at
// its first read, its own changes excepted; any other process (the daemons) sees every change
// at once.
TEST(NasModel, ChangesSeenByEachKindOfProcess) {
    for (const bool once : {false, true}) {
        SCOPED_TRACE(once ? "read once" : "read every call");
        Temp_Nas_Root root;
        root.Write("/etc/nas/volumes.json", kWritable);
        root.Write("/etc/nas/users.json", kUsers);
        Nas_Model_Read_Once(once ? 1 : 0);
        EXPECT_EQ(Is_Volume_Readonly(1), 0);
        EXPECT_EQ(Is_Nas_Administrators_Member(1001, "alice"), 0);

        // Another process changes a file, or breaks it.
        root.Write("/etc/nas/volumes.json", kReadonly);
        EXPECT_EQ(Is_Volume_Readonly(1), once ? 0 : 1);
        root.Write("/etc/nas/volumes.json", "{ broken");
        EXPECT_EQ(Is_Volume_Readonly(1), once ? 0 : -61);

        // This process's own change is read back either way.
        ASSERT_EQ(
            Nas_Model_Update("users.json",
                             [](json_object* doc) { return Add_Administrator(doc, "alice"); }),
            0);
        EXPECT_GT(Is_Nas_Administrators_Member(1001, "alice"), 0);

        // Turned off, the files are read again.
        Nas_Model_Read_Once(0);
        EXPECT_EQ(Is_Volume_Readonly(1), -61);
    }
}

// A file first found broken stays broken for a process that reads once, and a missing file
// reads as empty; a fresh root (another NAS_ROOT) is read afresh.
TEST(NasModel, ReadOnceKeepsFailuresAndKnowsItsRoot) {
    Nas_Model_Read_Once(1);
    {
        Temp_Nas_Root root;
        root.Write("/etc/nas/volumes.json", "[ 1 ]");
        EXPECT_EQ(Is_Volume_Readonly(1), -61);
        root.Write("/etc/nas/volumes.json", kWritable);
        EXPECT_EQ(Is_Volume_Readonly(1), -61);
        EXPECT_EQ(Is_Nas_Administrators_Member(1001, "alice"), 0);  // no users.json at all
    }
    {
        Temp_Nas_Root root;
        root.Write("/etc/nas/volumes.json", kReadonly);
        EXPECT_EQ(Is_Volume_Readonly(1), 1);
    }
    Nas_Model_Read_Once(0);
}

}  // namespace

// A CGI program that answers with what the CGI agent made of its request, as JSON: every
// parameter (text with its integer and boolean readings, or an upload's path, size and file
// name), the request status and the revived session's user. The process tests and the run
// script serve it through lighttpd. With ECHO_KEEP_UPLOADS set, each upload is also linked to
// "<path>.kept" so that a test can compare it after the agent has removed the original.
#include <json-c/json.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "nas/cgi-agent.h"

namespace {

struct Json_Free {
    void operator()(json_object* obj) const { json_object_put(obj); }
};
using Json_Ptr = std::unique_ptr<json_object, Json_Free>;

json_object* Text(const std::string& s) {
    return json_object_new_string_len(s.data(), static_cast<int>(s.size()));
}

void Add(json_object* obj, const char* key, json_object* value) {
    json_object_object_add(obj, key, value);
}

json_object* Upload_Entry(const Cgi_Param& p) {
    json_object* entry = json_object_new_object();
    Add(entry, "name", Text(p.name));
    Add(entry, "file", Text(p.value));
    Add(entry, "size", json_object_new_int64(static_cast<int64_t>(p.file_size)));
    Add(entry, "filename", Text(p.file_name));
    const char* keep = getenv("ECHO_KEEP_UPLOADS");
    if (keep != nullptr && *keep != '\0') {
        std::string kept = p.value + ".kept";
        Add(entry, "kept", link(p.value.c_str(), kept.c_str()) == 0 ? Text(kept) : nullptr);
    }
    return entry;
}

json_object* Text_Entry(const O_CGI_AGENT& agent, const Cgi_Param& p) {
    json_object* entry = json_object_new_object();
    Add(entry, "name", Text(p.name));
    Add(entry, "text", Text(p.value));
    int number = 0;
    int rc = agent.Get_Integer_Param(p.name.c_str(), &number);
    Add(entry, "integer_rc", json_object_new_int(rc));
    if (rc == 0)
        Add(entry, "integer", json_object_new_int(number));
    bool flag = false;
    rc = agent.Get_Boolean_Param(p.name.c_str(), &flag);
    Add(entry, "boolean_rc", json_object_new_int(rc));
    if (rc == 0)
        Add(entry, "boolean", json_object_new_boolean(flag));
    return entry;
}

}  // namespace

int main() {
    O_APP_CGI_AGENT agent(1, 0);
    Json_Ptr reply(json_object_new_object());
    const char* method = getenv("REQUEST_METHOD");
    Add(reply.get(), "method", Text(method != nullptr ? method : ""));
    Add(reply.get(), "status", json_object_new_int(agent.Get_Request_Status()));
    json_object* params = json_object_new_array();
    for (const Cgi_Param& p : agent.Get_Form().params) {
        // The getters answer for the first parameter of a name, so only the first is read.
        if (Cgi_Form_Find(agent.Get_Form(), p.name) != &p)
            continue;
        json_object_array_add(params, p.is_file ? Upload_Entry(p) : Text_Entry(agent, p));
    }
    Add(reply.get(), "params", params);
    int revive = agent.Revive_Session(0, "pelloran");
    Add(reply.get(), "revive", json_object_new_int(revive));
    Add(reply.get(), "user", revive == 0 ? Text(agent.Get_User_Name()) : nullptr);
    Add(reply.get(), "uid", revive == 0 ? json_object_new_int(agent.Get_User_Id()) : nullptr);

    agent.Print_Content_Type_Header();
    const char* text = json_object_to_json_string_ext(reply.get(), JSON_C_TO_STRING_PLAIN);
    if (text == nullptr || printf("%s\n", text) < 0 || fflush(stdout) != 0)
        return 1;
    return 0;
}

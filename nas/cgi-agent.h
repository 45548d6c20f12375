#pragma once
// The CGI agent: the request a web server hands to a CGI program (query string, POST body,
// session cookie) and the reply helpers. A program makes one agent per request; uploads live
// in temporary files under "/volume1/.@tmp" and are removed when the agent is destroyed.
#include <string>

#include "nas/cgi-form.h"

// Name of the cookie that carries the NAS web session.
#define NAS_SESSION_COOKIE "NAS_SID"

class O_CGI_AGENT {
public:
    // read_request: nonzero reads the query string and the body from standard input now.
    // max_body_mb: the cap on the request body in MiB; 0 or below keeps the default (64 MiB).
    O_CGI_AGENT(int read_request, int max_body_mb);
    virtual ~O_CGI_AGENT();
    O_CGI_AGENT(const O_CGI_AGENT&) = delete;
    O_CGI_AGENT& operator=(const O_CGI_AGENT&) = delete;

    // Reads the request from the CGI environment, the body from body_fd: 0 or the CGI_E_* /
    // -errno result, also kept for Get_Request_Status. A query string that fails adds no
    // parameter and the body is not read; a body that fails adds none (the query's stay).
    int Read_Request(int body_fd);
    int Get_Request_Status() const { return status_; }

    // The text of a parameter (the first of that name), or null when absent or when the text
    // holds a NUL byte. For an uploaded file: the temporary file's path.
    const char* Get_Param(const char* name) const;
    // 0 and *value for a text of decimal digits with an optional "-" that fits an int; -2
    // absent; -22 not such a text ("", "12a", "1.5", " 1"); -34 out of range (or of min..max).
    int Get_Integer_Param(const char* name, int* value) const;
    int Get_Integer_Param(const char* name, int* value, int min, int max) const;
    // 0 and *value for "true" or "false" (any letter case), "1" or "0"; -2 absent; -22 other.
    int Get_Boolean_Param(const char* name, bool* value) const;
    // The parameter when it is an uploaded file, else null.
    const Cgi_Param* Get_Upload(const char* name) const;
    const Cgi_Form& Get_Form() const { return form_; }

    // Revives the caller's web session from the cookie NAS_SID for app (null or "": any):
    // 0, and the user's name and id are held; -2 no cookie or no such session; -110 expired;
    // -13 require_admin is nonzero and the user is not an administrator.
    virtual int Revive_Session(int require_admin, const char* app);
    const char* Get_User_Name() const { return user_name_.c_str(); }  // "" before revival
    int Get_User_Id() const { return user_id_; }                      // -1 before revival

    // The agent's own header: the JSON content type and the blank line.
    void Print_Content_Type_Header() const;
    // Sends a regular file as the reply body, after the caller's own header lines: the content
    // type, the length, the blank line, then the bytes. 0, or -errno when the file cannot be
    // opened (nothing printed then) or the output fails.
    int X_SendFile(const char* path) const;

private:
    Cgi_Form form_;
    int status_ = 0;
    std::string user_name_;
    int user_id_ = -1;
};

// The agent of an app: sessions are revived for the app that names itself.
class O_APP_CGI_AGENT : public O_CGI_AGENT {
public:
    using O_CGI_AGENT::O_CGI_AGENT;
    // As the base, but the app name is required (-22 without one).
    int Revive_Session(int require_admin, const char* app) override;
};

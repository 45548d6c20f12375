// The streaming multipart/form-data parser: every case is fed whole and in small chunks, so a
// delimiter split across reads is covered, and no case may leave a temporary file behind.
#include "nas/cgi-multipart.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <string>
#include <vector>

#include "tests/cgi/test-files.h"

namespace {

using namespace std::string_literals;

// Builds multipart bodies, runs them through the parser and compares the resulting form with a
// list of expected parts. Parse does the shared work: it feeds the body in chunks, finishes, loads
// each upload from its temporary file into a Part, then truncates the form and counts what remains
// in the folder. The table tests call it with several chunk sizes and, for the limits, with
// changed settings. A failing file call and the boundary taken from a content type are tested
// without it.
struct Part {
    Part(std::string n, std::string v, bool f = false, std::string fn = "")
        : name(std::move(n)), value(std::move(v)), is_file(f), file_name(std::move(fn)) {}
    std::string name;
    std::string value;  // the text, or an upload's bytes
    bool is_file;
    std::string file_name;
    bool operator==(const Part&) const = default;
};

// Test failures print sizes instead of values, since an upload's bytes may be binary.
std::ostream& operator<<(std::ostream& os, const Part& p) {
    return os << (p.is_file ? "file " : "text ") << p.name << "=" << p.value.size() << " bytes";
}

// Parts may be filled even when rc is an error, because whatever the form holds after a failed
// parse is copied too.
struct Outcome {
    int rc = 0;
    std::vector<Part> parts;
};

class CgiMultipart : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running with an empty folder name.
    void SetUp() override {
        dir_ = Make_Temp_Dir("cgi-multipart");
        ASSERT_FALSE(dir_.empty());
    }
    // rmdir removes nothing but an empty folder, and its result is ignored; leftover files are
    // reported by the count in Parse.
    void TearDown() override { (void)rmdir(dir_.c_str()); }

    // Parses body fed in chunks of `chunk` bytes (0: whole), reads the uploads back, then
    // drops the form as the agent does, which must leave the folder empty.
    Outcome Parse(const std::string& body, size_t chunk, Cgi_Limits limits = {}) {
        Cgi_Form form;
        form.limits = limits;
        Outcome out;
        {
            // The inner block destroys the parser before the form's parameters are read and the
            // files counted.
            Cgi_Multipart_Ptr parser = Cgi_Multipart_New(&form, "XyZ", dir_);
            size_t step = chunk == 0 ? std::max<size_t>(body.size(), 1) : chunk;
            // The first error ends the feeding. The last chunk may be shorter: 10 bytes in steps
            // of 7 go in as 7 and 3. An empty body skips the loop, so its result comes from Finish
            // alone.
            for (size_t at = 0; at < body.size() && out.rc == 0; at += step)
                out.rc = Cgi_Multipart_Feed(parser.get(), body.data() + at,
                                            std::min(step, body.size() - at));
            if (out.rc == 0)
                out.rc = Cgi_Multipart_Finish(parser.get());
        }
        for (const Cgi_Param& p : form.params) {
            Part part{p.name, p.value, p.is_file, p.file_name};
            if (p.is_file) {
                // For an upload the parameter's value is the path of its temporary file, so the
                // bytes are swapped in for the comparison.
                part.value = Read_File(p.value);
                EXPECT_EQ(p.file_size, part.value.size());
            }
            out.parts.push_back(part);
        }
        // Truncating to zero drops the uploads' files as well, so it has to come after the loop
        // that reads them and before the count.
        Cgi_Form_Truncate(&form, 0);
        EXPECT_EQ(Count_Files(dir_), 0) << "stray temporary file";
        return out;
    }

    std::string dir_;
};

// The line end after the value belongs to the delimiter that follows and is not part of the value.
// Name and value go in unescaped.
std::string Text_Part(const std::string& name, const std::string& value) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
           "\r\n";
}

// A filename parameter makes the part an upload even when it is empty, as the "empty" case below
// expects.
std::string File_Part(const std::string& name, const std::string& file, const std::string& data) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}

const std::string kEnd = "--XyZ--\r\n";

// Bytes a naive parser mangles: NULs, bare and doubled line ends, and lines that look like
// the delimiter but are not one.
const std::string kTrickyFile =
    "\0\0\1binary\r\n\r\n\n\r--XyZ\n--XyZ\r\n--XyZx\r\n--Xy\r\n--XyZ-\r\n\r\n--XyZ\t!\r\n\xff"s;

struct Case {
    const char* what;
    std::string body;
    int rc;
    std::vector<Part> parts;  // checked when rc is 0
};

TEST_F(CgiMultipart, BodiesParseTheSameInAnyChunking) {
    const Case cases[] = {
        {"one text field", Text_Part("act", "torrent-add") + kEnd, 0, {{"act", "torrent-add"}}},
        {"text and files",
         Text_Part("a", "1") + File_Part("torrent", "x.torrent", "d8:announce") +
             File_Part("empty", "", "") + kEnd,
         0,
         {{"a", "1"}, {"torrent", "d8:announce", true, "x.torrent"}, {"empty", "", true, ""}}},
        {"binary file with delimiter look-alikes",
         File_Part("f", "t.bin", kTrickyFile) + kEnd,
         0,
         {{"f", kTrickyFile, true, "t.bin"}}},
        {"preamble and epilogue are ignored",
         "preamble\r\n--XyZ-not\r\n" + Text_Part("a", "1") + "--XyZ--epilogue\r\n--XyZ\r\n",
         0,
         {{"a", "1"}}},
        {"blanks after a delimiter",
         "--XyZ  \t\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ--",
         0,
         {{"a", "v"}}},
        {"header lines ending in LF alone",
         "--XyZ\r\ncontent-disposition: FORM-DATA; NAME=\"a\"\n\nv\r\n--XyZ--",
         0,
         {{"a", "v"}}},
        {"quoted names keep semicolons and escaped quotes",
         "--XyZ\r\nContent-Disposition: form-data; filename=\"a;\\\"b\\\".t\"; name=\"f\"\r\n\r\n"
         "x\r\n--XyZ--\r\n",
         0,
         {{"f", "x", true, "a;\"b\".t"}}},
        {"a part without a name is skipped",
         "--XyZ\r\nContent-Type: text/plain\r\n\r\nlost\r\n" + Text_Part("a", "1") + kEnd,
         0,
         {{"a", "1"}}},
        {"a part that is not form-data is skipped",
         "--XyZ\r\nContent-Disposition: attachment; name=\"x\"\r\n\r\nlost\r\n" + kEnd,
         0,
         {}},
        {"no delimiter at all", "just some text", CGI_E_TRUNCATED, {}},
        {"empty body", "", CGI_E_TRUNCATED, {}},
        {"closing delimiter missing",
         Text_Part("a", "1") + File_Part("f", "f", "data"),
         CGI_E_TRUNCATED,
         {}},
        {"body cut inside an upload",
         File_Part("f", "f", "data").substr(0, 80),
         CGI_E_TRUNCATED,
         {}},
        {"body cut inside the headers",
         "--XyZ\r\nContent-Disposition: form-data; na",
         CGI_E_TRUNCATED,
         {}},
        {"body cut right after a delimiter", Text_Part("a", "1") + "--XyZ", CGI_E_TRUNCATED, {}},
    };
    for (const Case& c : cases) {
        // 0 sends the body whole; 1 splits every delimiter and line end at each possible place,
        // and the other sizes move the cuts around.
        for (size_t chunk : {0, 1, 2, 3, 7, 64}) {
            Outcome got = Parse(c.body, chunk);
            EXPECT_EQ(got.rc, c.rc) << c.what << ", chunk " << chunk;
            // On an error the parts are not compared, since those completed before the failure may
            // still be in the form.
            if (c.rc == 0) {
                EXPECT_EQ(got.parts, c.parts) << c.what << ", chunk " << chunk;
            }
        }
    }
}

TEST_F(CgiMultipart, LimitsRefuseWhatAClientMustNotSend) {
    const std::string empty_file = File_Part("f", "a", "") + kEnd;
    // Pads the upload so the whole body is exactly 200 bytes: the framing takes 116, leaving 84
    // for the data. The subtraction is unsigned, so framing longer than 200 would wrap to a huge
    // length.
    const std::string at_cap =
        File_Part("f", "a", std::string(200 - empty_file.size(), 'x')) + kEnd;
    const std::string two_files = File_Part("f", "a", "1") + File_Part("g", "b", "2") + kEnd;
    Cgi_Limits small_body;
    small_body.max_body_bytes = 200;
    Cgi_Limits one_file;
    one_file.max_files = 1;
    Cgi_Limits one_param;
    one_param.max_params = 1;
    Cgi_Limits short_headers;
    // The padded header line never ends, so the parser has to refuse it while still collecting it,
    // not when its line end arrives.
    short_headers.max_header_bytes = 40;
    Cgi_Limits little_text;
    // The 9-byte text value exceeds this, while an upload of the same 9 bytes passes.
    little_text.max_text_bytes = 8;
    const struct {
        const char* what;
        std::string body;
        Cgi_Limits limits;
        int rc;
    } cases[] = {
        {"body above the cap", File_Part("f", "a", std::string(300, 'x')) + kEnd, small_body,
         CGI_E_TOO_LARGE},
        {"body at the cap", at_cap, small_body, 0},
        {"too many files", two_files, one_file, CGI_E_TOO_MANY},
        {"too many parameters", Text_Part("a", "1") + Text_Part("b", "2") + kEnd, one_param,
         CGI_E_TOO_MANY},
        {"endless header line", "--XyZ\r\nX-Pad: " + std::string(100, 'p'), short_headers,
         CGI_E_TOO_MANY},
        {"text value above the text limit", Text_Part("a", "123456789") + kEnd, little_text,
         CGI_E_TOO_MANY},
        {"uploads do not count as text", File_Part("a", "f", "123456789") + kEnd, little_text, 0},
    };
    for (const auto& c : cases) {
        // Chunks of 5 spread each body over many calls, so the limits must hold across the total
        // and not per call.
        for (size_t chunk : {0, 5}) {
            EXPECT_EQ(Parse(c.body, chunk, c.limits).rc, c.rc) << c.what << ", chunk " << chunk;
        }
    }
}

TEST_F(CgiMultipart, AFailedFileCallEndsTheParse) {
    Cgi_Form form;
    // The folder does not exist, so no temporary file can be created in it. The parser is declared
    // after the form it was given and is therefore destroyed first.
    Cgi_Multipart_Ptr parser = Cgi_Multipart_New(&form, "XyZ", dir_ + "/missing/parent");
    std::string body = File_Part("f", "a", "data") + kEnd;
    EXPECT_EQ(Cgi_Multipart_Feed(parser.get(), body.data(), body.size()), -ENOENT);
    // The error sticks: finishing after a failed feed returns the same code again, not a truncated
    // body.
    EXPECT_EQ(Cgi_Multipart_Finish(parser.get()), -ENOENT);
    EXPECT_TRUE(form.params.empty());
}

TEST(CgiBoundary, ComesFromTheContentType) {
    // Type and parameter names match in any case. Quotes let a boundary contain a space, but not
    // end in one.
    const struct {
        const char* type;
        int rc;
        const char* boundary;
    } cases[] = {
        {"multipart/form-data; boundary=abc", 0, "abc"},
        {"Multipart/Form-Data;Boundary=\"a b:c\"", 0, "a b:c"},
        {"multipart/form-data; charset=utf-8; boundary=----x123", 0, "----x123"},
        {"multipart/form-data", CGI_E_MALFORMED, ""},
        {"multipart/form-data; boundary=", CGI_E_MALFORMED, ""},
        {"multipart/form-data; boundary=\"trailing \"", CGI_E_MALFORMED, ""},
        {"multipart/form-data; boundary=bad\rchar", CGI_E_MALFORMED, ""},
        {"multipart/mixed; boundary=abc", CGI_E_MALFORMED, ""},
        {"application/x-www-form-urlencoded", CGI_E_MALFORMED, ""},
    };
    for (const auto& c : cases) {
        std::string b;
        EXPECT_EQ(Cgi_Boundary_From_Content_Type(c.type, &b), c.rc) << c.type;
        EXPECT_EQ(b, c.boundary) << c.type;
    }
    std::string b;
    // 70 characters is the longest boundary accepted; 71 is refused.
    EXPECT_EQ(
        Cgi_Boundary_From_Content_Type("multipart/form-data; boundary=" + std::string(70, 'b'), &b),
        0);
    EXPECT_EQ(
        Cgi_Boundary_From_Content_Type("multipart/form-data; boundary=" + std::string(71, 'b'), &b),
        CGI_E_MALFORMED);
}

}  // namespace

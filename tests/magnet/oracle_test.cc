// Compares the reading of magnet links with python3-libtorrent's parse_magnet_uri, run as a
// black-box oracle by /usr/bin/python3.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "libcorvex/magnet.h"
#include "libcorvex/utils.h"

namespace {

// Writes two lower-case digits a byte, so "A b" becomes "412062". Tabs, commas and line breaks
// inside a name or URL then cannot be mistaken for the separators of the line format.
std::string hexed(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned on purpose: a UTF-8 byte such as 0xc3 would be negative in a signed char, and the
    // shift would give an index outside the digits.
    for (const unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string joinedHex(char** list, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += (i > 0 ? "," : "") + hexed(list[i]);
    return out;
}

// Our reading of a link in the oracle's line format.
std::string ourLine(const std::string& link) {
    cx_magnet_info* info = cx_magnetParse(link.c_str());
    if (info == nullptr)
        return "none";
    char hash[41];
    cx_sha1_to_hex(hash, info->hash);
    const std::string line = std::string(hash) + "\t" +
                             hexed(info->displayName != nullptr ? info->displayName : "") + "\t" +
                             joinedHex(info->trackers, info->trackerCount) + "\t" +
                             joinedHex(info->webseeds, info->webseedCount);
    // The line already holds copies of all the fields, so the record can go before it is returned.
    cx_magnetFree(info);
    return line;
}

std::vector<std::string> linksOf(const char* path) {
    std::vector<std::string> links;
    std::ifstream in(path);
    // Blank lines and lines starting with "#" give no link. The oracle reads the same path and has
    // to skip the same lines, or the two sides no longer pair up.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            links.push_back(line);
    return links;
}

std::vector<std::string> oracleLines() {
    const std::string command =
        std::string("/usr/bin/python3 '") + MAGNET_ORACLE + "' '" + MAGNET_ORACLE_LINKS + "'";
    std::vector<std::string> lines;
    // The shell sees both paths in single quotes, so spaces in them are kept. If the pipe cannot
    // be opened the result is empty and the size check in the test fails.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return lines;
    std::string line;
    // An int, because a char could not tell the byte 0xff from EOF. A line is stored when its
    // newline arrives, so text after the last newline is not counted.
    for (int c; (c = fgetc(pipe)) != EOF;) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    // Waits for the script and takes its exit status, so a crash after some output is reported as
    // well as a missing module.
    EXPECT_EQ(pclose(pipe), 0) << "the oracle failed; is python3-libtorrent installed?";
    return lines;
}

TEST(MagnetOracle, ReadsLinksAsLibtorrentDoes) {
    const std::vector<std::string> links = linksOf(MAGNET_ORACLE_LINKS);
    const std::vector<std::string> expected = oracleLines();
    // Results are matched by position, so a differing count would compare links with the wrong
    // lines or read past the end.
    ASSERT_EQ(expected.size(), links.size());
    for (size_t i = 0; i < links.size(); ++i)
        EXPECT_EQ(ourLine(links[i]), expected[i]) << links[i];
}

}  // namespace

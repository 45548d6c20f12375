#pragma once
// Bencode written by hand in the order given, so tests can make metainfo that is not in
// canonical form, and small helpers shared by the metadata and constructor tests.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace bencode_builder {

inline std::string Str(const std::string& s) {
    return std::to_string(s.size()) + ":" + s;
}
inline std::string Int(int64_t n) {
    return "i" + std::to_string(n) + "e";
}

inline std::string List(std::initializer_list<std::string> items) {
    std::string out = "l";
    for (const std::string& item : items)
        out += item;
    return out + "e";
}

// Pairs of key and already bencoded value, written in the order given.
inline std::string Dict(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    std::string out = "d";
    for (const auto& [key, value] : pairs)
        out += Str(key) + value;
    return out + "e";
}

// A "pieces" value for n pieces.
inline std::string Pieces(size_t n) {
    return Str(std::string(n * 20, 'p'));
}

}  // namespace bencode_builder

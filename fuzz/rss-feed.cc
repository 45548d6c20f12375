// The reading of fetched RSS and Atom feeds (libmrss on hostile XML) and the magnet-value
// decoder: a body is refused or read into items whose ids count from 1 and whose URLs keep
// within their bound; the decoder never writes past its output.
//
// The feed reader and the date parser are compiled in from their sources.
#include "task-library/date-parse.cc"
#include "task-library/rss-feed.cc"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string body(reinterpret_cast<const char*>(data), size);
    json_object* items = nullptr;
    char* title = nullptr;
    const int rc = RSS_Feed_Read(body.data(), body.size(), 7, 1700000000, &items, &title);
    if (rc != 0 && rc != -1)
        abort();
    if (rc == -1 && (items != nullptr || title != nullptr))
        abort();
    const int count = rc == 0 ? Json_List_Length(items) : 0;
    for (int i = 0; i < count; ++i) {
        json_object* item = Json_List_Get(items, i);
        long long id = 0;
        const char* url = nullptr;
        if (!Json_Dict_Find_Int64(item, "id", &id) || id != i + 1 ||
            !Json_Dict_Find_Str(item, "url", &url) || strlen(url) > RSS_ITEM_URL_MAX)
            abort();
    }
    Json_Free(items);
    free(title);

    std::string text = body.substr(0, body.find('\0'));
    char out[64];
    memset(out, 0, sizeof out);
    const int n = Parse_Xml_String(text.data(), out, 17);
    if (n >= 16 || out[16] != '\0' || (n >= 0 && strlen(out) != static_cast<size_t>(n) + 1))
        abort();
    return 0;
}

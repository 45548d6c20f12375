// A search site's batch as a site sends it: the first byte picks the reader (RSS feed or
// module JSON) and the site whose rules apply; every result must come out bounded.
#include "task-library/search-batch.cc"

#include "task-library/date-parse.cc"
#include "task-library/rss-feed.cc"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

// The input's first byte is a selector and the rest is a batch body, handed to one of two readers
// that append to a shared result array. The readers are given a limit of 50 and the array is then
// walked: each entry needs a bounded torrent string and an age of zero or more, or the run aborts.
// With first byte 5, bit 0 picks the RSS reader and 5 >> 1 = 2 picks the third site.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    static char sites[][16] = {
        "Other",           SEARCH_SITE_BUILTIN_RSS_1, SEARCH_SITE_SEEDS_IN_TEXT,
        SEARCH_SITE_GENRE, SEARCH_SITE_DIRECT_LINK,   SEARCH_SITE_BUILTIN_MODULE};
    static char keys[][16] = {"category", "title",   "size", "seeds", "peers",
                              "date",     "torrent", "link", "hash",  "list"};
    // The engine only borrows its strings, so the site and key tables are static and writable.
    _T_BT_ENGINE_SETTING_ engine{};
    engine.site = sites[(data[0] >> 1) % 6];
    // Paired with keys by position: both lists must keep the same order and length.
    char** fields[] = {&engine.category_key, &engine.title_key, &engine.size_key,
                       &engine.seeds_key,    &engine.peers_key, &engine.date_key,
                       &engine.torrent_key,  &engine.link_key,  &engine.hash_key,
                       &engine.list_key};
    for (size_t i = 0; i < 10; ++i)
        *fields[i] = keys[i];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    json_object* results = json_object_new_array();
    const int added =
        (data[0] & 1) ? Search_Rss_Batch(&engine, text.data(), text.size(), 1796000000, results, 50)
                      : Search_Json_Batch(&engine, text.c_str(), 1796000000, results, 50);
    // A negative count is accepted as a refusal; otherwise it must equal the number of entries
    // appended.
    if (added > 50 || (added >= 0 && added != static_cast<int>(json_object_array_length(results))))
        abort();
    for (size_t i = 0; i < json_object_array_length(results); ++i) {
        json_object* r = json_object_array_get_idx(results, i);
        json_object* torrent = nullptr;
        long long age = -1;
        if (!json_object_object_get_ex(r, "torrent", &torrent) ||
            strlen(json_object_get_string(torrent)) > SEARCH_TEXT_MAX ||
            !Json_Dict_Find_Int64(r, "age", &age) || age < 0)
            abort();
    }
    json_object_put(results);
    Get_Size_From_Str(text.c_str());
    return 0;
}

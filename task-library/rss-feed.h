#pragma once
// Reading one fetched RSS or Atom feed (libmrss) into the RSS store's item records, and the
// decoding of magnet values carried in a "torrent" tag. Hostile bodies are refused before the
// XML parser sees them: larger than RSS_FEED_MAX_BYTES, more than RSS_FEED_MAX_ITEMS items or
// RSS_FEED_MAX_TAGS tags, nested deeper than RSS_FEED_MAX_DEPTH, with an element of more than
// RSS_FEED_MAX_CHILDREN children or RSS_FEED_MAX_ATTRIBUTES attributes and namespace
// declarations (the parser's time grows with their square), with a name that is not
// namespace-well-formed (an empty local part, an unbound prefix), or with a document type that
// declares anything of its own (entities), on which the parser chokes. Other document type
// declarations are blanked out.
#include <json-c/json.h>
#include <stddef.h>
#include <time.h>

#define RSS_FEED_MAX_BYTES (4 << 20)
#define RSS_FEED_MAX_ITEMS 5000
#define RSS_FEED_MAX_TAGS 100000
#define RSS_FEED_MAX_DEPTH 64
#define RSS_FEED_MAX_CHILDREN 10000
#define RSS_FEED_MAX_ATTRIBUTES 64
// Longest "url" an item keeps.
#define RSS_ITEM_URL_MAX 1023

#ifdef __cplusplus
extern "C" {
#endif

struct mrss_t;
struct mrss_item_t;

// Reads a feed body of len bytes: 0 with *items (a new list of item records: "id" from 1,
// "feed-id", "title", "link", "url", "size", "pubdate" when dated, "age" against now) and
// *title (the channel title, malloc'd, or NULL); -1 when it is no feed this reader accepts.
// data is changed (document type declarations blanked out); it is not kept.
int RSS_Feed_Read(char* data, size_t len, int feed_id, time_t now, json_object** items,
                  char** title);

// Checks a feed body as above and parses it: 0 and *feed (free with mrss_free), or -1. data is
// changed (document type declarations blanked out).
int RSS_Feed_Parse_Body(char* data, size_t len, struct mrss_t** feed);
// The value of an item's first "torrent" tag with a "magnetURI" child, decoded into out (at
// most out_size - 1 bytes; empty when it decodes to nothing): 1, or 0 when there is none.
int RSS_Item_Magnet(const struct mrss_item_t* item, char* out, int out_size);

// Decodes a text value into out (cleared to out_size bytes first): the five XML entities, "%"
// escapes of two characters (a character that is no hexadecimal digit counts as 15), other
// bytes as they are; at most out_size - 1 bytes. The decoded length minus one, or -1 for a null
// or empty input, a null output, a size below 1 or an empty result.
int Parse_Xml_String(char* in, char* out, int out_size);
// The value of a hexadecimal digit, or -1.
int Url_V(char c);

#ifdef __cplusplus
}

#include <memory>

// The owner of a parsed feed (freed with mrss_free).
struct Feed_Deleter {
    void operator()(struct mrss_t* feed) const;
};
using Feed_Ptr = std::unique_ptr<struct mrss_t, Feed_Deleter>;
#endif

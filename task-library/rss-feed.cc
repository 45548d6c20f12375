#include "task-library/rss-feed.h"

#include <expat.h>
#include <mrss.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>

#include "nas/nas.h"
#include "task-library/date-parse.h"

void Feed_Deleter::operator()(mrss_t* feed) const {
    mrss_free(feed);
}

namespace {

bool Has(const char* data, size_t len, const char* needle) {
    return memmem(data, len, needle, strlen(needle)) != nullptr;
}

// Blanks out every document type declaration, so that the XML parser never sees one: false
// (refused) for one with an internal subset ("[" before its end), which declares entities or
// elements of its own, and for one without an end. An external one alone is harmless.
bool Blank_Document_Types(char* data, size_t len) {
    if (Has(data, len, "<!ENTITY") || Has(data, len, "<!entity"))
        return false;
    for (char* at = data;
         (at = static_cast<char*>(memmem(at, len - static_cast<size_t>(at - data), "<!", 2)));) {
        const size_t left = len - static_cast<size_t>(at - data);
        if (left < 9 || strncasecmp(at + 2, "DOCTYPE", 7) != 0) {
            at += 2;
            continue;
        }
        char* end = static_cast<char*>(memchr(at, '>', left));
        if (end == nullptr || memchr(at, '[', static_cast<size_t>(end - at)) != nullptr)
            return false;
        memset(at, ' ', static_cast<size_t>(end - at) + 1);
        at = end + 1;
    }
    return true;
}

struct Parser_Deleter {
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

// The separator expat puts between a name's namespace and its local part: no name holds it.
constexpr char kNamespaceEnd = ' ';

// What the well-formedness check counts.
struct Census {
    XML_Parser parser;
    size_t tags = 0;
    size_t items = 0;
    size_t depth = 0;
    size_t declarations = 0;  // namespace declarations of the element about to start
    size_t children[RSS_FEED_MAX_DEPTH + 1] = {};  // elements in each open one (0: the document)
    bool refused = false;
};

void Refuse(Census* census) {
    census->refused = true;
    XML_StopParser(census->parser, XML_FALSE);
}

// The local part of a name as the namespace-aware parser hands it over; nullptr when it is
// empty or still holds a colon (a prefix left unbound or a name ending in one), which the feed
// reader's own namespace handling reads past its end.
const char* Local_Part(const XML_Char* name) {
    const char* end = strrchr(name, kNamespaceEnd);
    const char* local = end != nullptr ? end + 1 : name;
    return *local == '\0' || strchr(local, ':') != nullptr ? nullptr : local;
}

void Count_Declaration(void* data, const XML_Char*, const XML_Char*) {
    ++static_cast<Census*>(data)->declarations;
}

void Count_Element(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* census = static_cast<Census*>(data);
    if (census->refused)
        return;
    const char* local = Local_Part(name);
    bool named = local != nullptr;
    size_t attributes_and_declarations = census->declarations;
    census->declarations = 0;
    for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
        named = named && Local_Part(*a) != nullptr;
        ++attributes_and_declarations;
    }
    ++census->tags;
    if (named && (strcmp(local, "item") == 0 || strcmp(local, "entry") == 0))
        ++census->items;
    if (!named || census->depth >= RSS_FEED_MAX_DEPTH ||
        ++census->children[census->depth] > RSS_FEED_MAX_CHILDREN ||
        attributes_and_declarations > RSS_FEED_MAX_ATTRIBUTES || census->tags > RSS_FEED_MAX_TAGS ||
        census->items > RSS_FEED_MAX_ITEMS) {
        Refuse(census);
        return;
    }
    census->children[++census->depth] = 0;
}

void Close_Element(void* data, const XML_Char*) {
    auto* census = static_cast<Census*>(data);
    if (!census->refused && census->depth > 0)
        --census->depth;
}

void Refuse_Entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                   const XML_Char*, const XML_Char*, const XML_Char*) {
    Refuse(static_cast<Census*>(data));
}

// The feed reader's parser gives up badly on documents that are not well-formed (it leaks and
// can crash), it recurses once per level of nesting, and it takes time that grows with the
// square of an element's children and attributes, so a strict parser checks each body first,
// with namespaces as the reader resolves them, and counts its elements, depth, children and
// attributes. Every
// byte is read as Latin-1 there: any declared encoding passes, only the structure is checked.
bool Well_Formed_Within_Bounds(const char* data, size_t len) {
    std::unique_ptr<XML_ParserStruct, Parser_Deleter> parser(
        XML_ParserCreateNS("ISO-8859-1", kNamespaceEnd));
    if (!parser)
        return false;
    Census census;
    census.parser = parser.get();
    XML_SetUserData(parser.get(), &census);
    XML_SetElementHandler(parser.get(), Count_Element, Close_Element);
    XML_SetStartNamespaceDeclHandler(parser.get(), Count_Declaration);
    XML_SetEntityDeclHandler(parser.get(), Refuse_Entity);
    const XML_Status status = XML_Parse(parser.get(), data, static_cast<int>(len), XML_TRUE);
    return status == XML_STATUS_OK && !census.refused;
}

bool Acceptable(char* data, size_t len) {
    if (data == nullptr || len == 0 || len > RSS_FEED_MAX_BYTES)
        return false;
    return Blank_Document_Types(data, len) && Well_Formed_Within_Bounds(data, len);
}

bool Magnet_Of(const mrss_item_t* item, std::string* out) {
    char decoded[RSS_ITEM_URL_MAX + 1];
    if (RSS_Item_Magnet(item, decoded, sizeof decoded) == 0)
        return false;
    *out = decoded;
    return true;
}

std::string Item_Url(const mrss_item_t* item) {
    std::string url;
    if (item->enclosure_url != nullptr && *item->enclosure_url != '\0')
        url = item->enclosure_url;
    else if (!Magnet_Of(item, &url) && item->link != nullptr)
        url = item->link;
    if (url.size() > RSS_ITEM_URL_MAX)
        url.resize(RSS_ITEM_URL_MAX);
    return url;
}

json_object* Item_Record(const mrss_item_t* item, int position, int feed_id, time_t now) {
    json_object* record = Json_Dict_Init();
    if (record == nullptr)
        return nullptr;
    Json_Dict_Add_Int(record, "id", position);
    Json_Dict_Add_Int(record, "feed-id", feed_id);
    if (item->title != nullptr)
        Json_Dict_Add_Str(record, "title", item->title);
    if (item->link != nullptr)
        Json_Dict_Add_Str(record, "link", item->link);
    Json_Dict_Add_Str(record, "url", Item_Url(item).c_str());
    Json_Dict_Add_Str(record, "size", std::to_string(item->enclosure_length).c_str());
    long long age = 0;
    if (item->pubDate != nullptr) {
        std::string date = item->pubDate;
        long long published = date_parse(date.data());
        if (published < 0)
            published = 0;
        Json_Dict_Add_Int(record, "pubdate", published);
        age = static_cast<long long>(now) - published;
    }
    Json_Dict_Add_Str(record, "age", std::to_string(age).c_str());
    return record;
}

}  // namespace

int RSS_Item_Magnet(const mrss_item_t* item, char* out, int out_size) {
    if (item == nullptr || out == nullptr || out_size < 1)
        return 0;
    for (const mrss_tag_t* tag = item->other_tags; tag != nullptr; tag = tag->next) {
        if (tag->name == nullptr || strcasecmp(tag->name, "torrent") != 0)
            continue;
        for (const mrss_tag_t* child = tag->children; child != nullptr; child = child->next) {
            if (child->name == nullptr || strcasecmp(child->name, "magnetURI") != 0)
                continue;
            if (child->value == nullptr || Parse_Xml_String(child->value, out, out_size) < 0)
                *out = '\0';
            return 1;
        }
    }
    return 0;
}

int RSS_Feed_Parse_Body(char* data, size_t len, mrss_t** feed) {
    if (feed == nullptr)
        return -1;
    *feed = nullptr;
    if (!Acceptable(data, len))
        return -1;
    if (mrss_parse_buffer(data, len, feed) != MRSS_OK || *feed == nullptr) {
        mrss_free(*feed);
        *feed = nullptr;
        return -1;
    }
    return 0;
}

int Url_V(char c) {
    return Nas_Hex_Value(c);
}

int Parse_Xml_String(char* in, char* out, int out_size) {
    if (in == nullptr || *in == '\0' || out == nullptr || out_size < 1)
        return -1;
    static const struct {
        const char* entity;
        char byte;
    } kEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}};
    memset(out, 0, static_cast<size_t>(out_size));
    const size_t room = static_cast<size_t>(out_size) - 1;
    const size_t len = strlen(in);
    size_t used = 0;
    for (size_t i = 0; i < len && used < room;) {
        if (in[i] == '&') {
            bool replaced = false;
            for (const auto& e : kEntities) {
                const size_t n = strlen(e.entity);
                if (strncmp(in + i, e.entity, n) == 0) {
                    out[used++] = e.byte;
                    i += n;
                    replaced = true;
                    break;
                }
            }
            if (!replaced)
                out[used++] = in[i++];
        } else if (in[i] == '%') {
            if (i + 2 < len) {
                const int high = Url_V(in[i + 1]);
                const int low = Url_V(in[i + 2]);
                out[used++] =
                    static_cast<char>(((high < 0 ? 15 : high) << 4) | (low < 0 ? 15 : low));
                i += 3;
            } else {
                ++i;  // a "%" too near the end is dropped
            }
        } else {
            out[used++] = in[i++];
        }
    }
    const size_t decoded = strlen(out);
    return decoded == 0 ? -1 : static_cast<int>(decoded) - 1;
}

int RSS_Feed_Read(char* data, size_t len, int feed_id, time_t now, json_object** items,
                  char** title) {
    if (items == nullptr || title == nullptr)
        return -1;
    *items = nullptr;
    *title = nullptr;
    mrss_t* parsed = nullptr;
    if (RSS_Feed_Parse_Body(data, len, &parsed) != 0)
        return -1;
    Feed_Ptr feed(parsed);
    json_object* list = Json_List_Init();
    if (list == nullptr)
        return -1;
    int position = 0;
    for (const mrss_item_t* item = feed->item; item != nullptr; item = item->next) {
        json_object* record = Item_Record(item, ++position, feed_id, now);
        if (record == nullptr || Json_List_Add(list, record) != 0) {
            Json_Free(list);
            return -1;
        }
    }
    if (feed->title != nullptr)
        *title = strdup(feed->title);
    *items = list;
    return 0;
}

/*
 * Parses the text of a conf file into a linked list of sections, each with a chain of pairs, lets
 * callers read and change that list in memory, and formats it back into text for an atomic save.
 * Nodes read from a file keep their raw line beside the parsed fields, and the writer reuses that
 * line while it still parses to the same fields. The setters check names, keys and values before
 * they store them. Whoever receives a list must release it, and the only state shared between
 * calls is the per-thread pair format.
 */
#include "nas/conf-file.h"

#include "nas/atomic-save.h"
#include "nas/file-io.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr size_t kMaxConfFile = 4 << 20;
thread_local int t_pair_format = 0;

// The result is a view into the argument and lives no longer than that text. Counting \r as a
// blank lets lines that end in \r\n parse like the others.
std::string_view Trim(std::string_view text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Copies a view, which need not be terminated, into a malloc'd C string that the release functions
// can free. An empty text gives "", so null means out of memory.
char* Dup(std::string_view text) {
    char* copy = static_cast<char*>(malloc(text.size() + 1));
    if (copy == nullptr)
        return nullptr;
    if (!text.empty())
        memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// A section header "[name]": true and the name.
bool Parse_Header(std::string_view line, std::string_view& name) {
    // Trimming takes off the line ending first, so "[ net ]\r\n" becomes "[ net ]" and gives the
    // name "net".
    const std::string_view text = Trim(line);
    if (text.size() < 2 || text.front() != '[' || text.back() != ']')
        return false;
    name = Trim(text.substr(1, text.size() - 2));
    return true;
}

// A "key = value" line: true with the trimmed key and value. Comments start with '#' or ';'.
bool Parse_Pair(std::string_view line, std::string_view& key, std::string_view& value) {
    const std::string_view text = Trim(line);
    // A line that starts with '[' but is no complete header, such as "[net = 1", is refused here,
    // and Parse_Conf then keeps it as a raw line.
    if (text.empty() || text.front() == '#' || text.front() == ';' || text.front() == '[')
        return false;
    // The first '=' splits the line, so a value may contain more of them: "opt = a=b" gives "opt"
    // and "a=b".
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0)
        return false;
    key = Trim(text.substr(0, eq));
    value = Trim(text.substr(eq + 1));
    return !key.empty();
}

bool Has_Line_Break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Refuses keys that Parse_Pair would not give back: a '=' would cut the key short, and a leading
// '[', '#' or ';' would stop the line from being a pair.
bool Valid_Key(const char* key) {
    if (key == nullptr)
        return false;
    const std::string_view text(key);
    return !text.empty() && Trim(text) == text && !Has_Line_Break(text) &&
           text.find('=') == std::string_view::npos && text.front() != '[' && text.front() != '#' &&
           text.front() != ';';
}

// Values are stored trimmed; blanks at the ends would not survive a read.
bool Valid_Value(const char* value) {
    return value != nullptr && !Has_Line_Break(value) && Trim(value) == std::string_view(value);
}

bool Valid_Section_Name(const char* name) {
    if (name == nullptr)
        return false;
    const std::string_view text(name);
    return Trim(text) == text && !Has_Line_Break(text) && text.find(']') == std::string_view::npos;
}

// Frees one node and not its successors, so the caller must take next out first. free() ignores
// null, so half-built nodes can be passed too.
void Free_Pair(T_PAIR_NODE* pair) {
    free(pair->key);
    free(pair->value);
    free(pair->line);
    free(pair);
}

T_PAIR_NODE* New_Pair(std::string_view key, std::string_view value, const std::string_view* line) {
    T_PAIR_NODE* pair = static_cast<T_PAIR_NODE*>(calloc(1, sizeof(T_PAIR_NODE)));
    if (pair == nullptr)
        return nullptr;
    pair->key = Dup(key);
    pair->value = Dup(value);
    pair->line = line ? Dup(*line) : nullptr;
    // A null line marks a pair made in memory, so a line that was given but could not be copied
    // has to count as a failure.
    if (!pair->key || !pair->value || (line && !pair->line)) {
        Free_Pair(pair);
        return nullptr;
    }
    return pair;
}

// The key stays null from calloc; lookups skip the node for that reason, while Emit_Pair still
// writes its line.
T_PAIR_NODE* New_Comment(std::string_view line) {
    T_PAIR_NODE* pair = static_cast<T_PAIR_NODE*>(calloc(1, sizeof(T_PAIR_NODE)));
    if (pair == nullptr)
        return nullptr;
    pair->line = Dup(line);
    if (pair->line == nullptr) {
        free(pair);
        return nullptr;
    }
    return pair;
}

T_SECT_NODE* New_Section(const std::string_view* name, const std::string_view* line) {
    T_SECT_NODE* sect = static_cast<T_SECT_NODE*>(calloc(1, sizeof(T_SECT_NODE)));
    if (sect == nullptr)
        return nullptr;
    sect->name = name ? Dup(*name) : nullptr;
    sect->line = line ? Dup(*line) : nullptr;
    // A section with a null name is written without a header, so a failed copy of the name must
    // not slip through as a valid node.
    if ((name && !sect->name) || (line && !sect->line)) {
        free(sect->name);
        free(sect->line);
        free(sect);
        return nullptr;
    }
    return sect;
}

// Builds the section list of a text; the first node holds the lines before any header.
T_SECT_NODE* Parse_Conf(std::string_view text) {
    T_SECT_NODE* head = New_Section(nullptr, nullptr);
    if (head == nullptr)
        return nullptr;
    T_SECT_NODE* sect = head;
    T_PAIR_NODE** tail = &head->pairs;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // Each line keeps its '\n'; a last line without one runs to the end of the text.
        // "a=1\nb=2" splits into 0 to 4 and 4 to 7.
        end = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view line = text.substr(pos, end - pos);
        pos = end;
        std::string_view name, key, value;
        if (Parse_Header(line, name)) {
            T_SECT_NODE* next = New_Section(&name, &line);
            // Finished nodes are linked in at once, so releasing head frees everything built so
            // far.
            if (next == nullptr) {
                Release_Sect_List(head);
                return nullptr;
            }
            sect->next = next;
            sect = next;
            tail = &sect->pairs;
            continue;
        }
        T_PAIR_NODE* pair =
            Parse_Pair(line, key, value) ? New_Pair(key, value, &line) : New_Comment(line);
        if (pair == nullptr) {
            Release_Sect_List(head);
            return nullptr;
        }
        *tail = pair;
        tail = &pair->next;
    }
    return head;
}

// The last line of a file may lack its '\n'. Adding "b = 2\n" after "a=1" puts the break in first,
// but a last line with nothing after it stays without one.
void Append_Line(std::string& out, std::string_view line) {
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    out += line;
}

// A pair whose line still says what the pair holds is written as it was read.
void Emit_Pair(std::string& out, const T_PAIR_NODE* pair, int format) {
    if (pair->key == nullptr) {
        if (pair->line != nullptr)
            Append_Line(out, pair->line);
        return;
    }
    const char* value = pair->value ? pair->value : "";
    std::string_view key, old_value;
    // Parsing the raw line again, instead of keeping a changed flag, also catches a value that was
    // replaced directly in the node. With the line "port=80" and the value now "81", the texts
    // differ and the pair is written as "port = 81", or "port=81" in format 1.
    if (pair->line != nullptr && Parse_Pair(pair->line, key, old_value) && key == pair->key &&
        old_value == value) {
        Append_Line(out, pair->line);
        return;
    }
    Append_Line(out, std::string(pair->key) + (format == 1 ? "=" : " = ") + value + "\n");
}

std::string Format_Conf(const T_SECT_NODE* list) {
    const int format = t_pair_format;
    std::string out;
    for (const T_SECT_NODE* sect = list; sect != nullptr; sect = sect->next) {
        if (sect->name != nullptr) {
            std::string_view name;
            if (sect->line != nullptr && Parse_Header(sect->line, name) && name == sect->name)
                Append_Line(out, sect->line);
            else
                Append_Line(out, std::string("[") + sect->name + "]\n");
        }
        for (const T_PAIR_NODE* pair = sect->pairs; pair != nullptr; pair = pair->next)
            Emit_Pair(out, pair, format);
    }
    return out;
}

// Names are compared with case, and the first match wins. A second section of the same name is not
// reached by lookups, but Format_Conf still writes it.
const T_SECT_NODE* Find_Section(const T_SECT_NODE* list, const char* name) {
    if (name == nullptr)
        return nullptr;
    for (; list != nullptr; list = list->next)
        if (list->name != nullptr && strcmp(list->name, name) == 0)
            return list;
    return nullptr;
}

const T_PAIR_NODE* Find_Pair(const T_PAIR_NODE* pairs, const char* key) {
    if (key == nullptr)
        return nullptr;
    for (; pairs != nullptr; pairs = pairs->next)
        if (pairs->key != nullptr && strcmp(pairs->key, key) == 0)
            return pairs;
    return nullptr;
}

int Parse_Integer(const char* text, int* value) {
    if (text == nullptr || *text == '\0')
        return -EINVAL;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would look like a failure.
    errno = 0;
    const long parsed = strtol(text, &end, 10);
    // Text after the digits, as in "12ab", leaves *end non-zero. The INT limits matter where long
    // is wider than int: 3000000000 fits only the long.
    if (errno != 0 || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX)
        return -EINVAL;
    *value = static_cast<int>(parsed);
    return 0;
}

// text must not be null, because strcasecmp reads it; Pair_Boolean checks that before the call.
int Parse_Boolean(const char* text, int* value) {
    static const char* const kTrue[] = {"1", "yes", "true", "on"};
    static const char* const kFalse[] = {"0", "no", "false", "off"};
    for (const char* word : kTrue)
        if (strcasecmp(text, word) == 0) {
            *value = 1;
            return 0;
        }
    for (const char* word : kFalse)
        if (strcasecmp(text, word) == 0) {
            *value = 0;
            return 0;
        }
    return -EINVAL;
}

int Copy_Value(const char* text, char* out, int size) {
    if (out == nullptr || size <= 0)
        return -EINVAL;
    const size_t len = strlen(text);
    // An equal length is already too long, as the terminator needs a byte: size 4 takes "abc" but
    // not "abcd". The caller then gets an empty string, not a cut one.
    if (len >= static_cast<size_t>(size)) {
        out[0] = '\0';
        return -EOVERFLOW;
    }
    memcpy(out, text, len + 1);
    return 0;
}

// The pair of a section for reading: 0 and the pair, or -2 / -42.
int Sect_Pair(const T_SECT_NODE* list, const char* section, const char* key,
              const T_PAIR_NODE** pair) {
    const T_SECT_NODE* sect = Find_Section(list, section);
    if (sect == nullptr)
        return -ENOENT;
    *pair = Find_Pair(sect->pairs, key);
    return *pair ? 0 : NAS_CONF_NO_KEY;
}

int Pair_Integer(const T_PAIR_NODE* pair, int* value) {
    return value ? Parse_Integer(pair->value, value) : -EINVAL;
}
int Pair_Boolean(const T_PAIR_NODE* pair, int* value) {
    return value && pair->value ? Parse_Boolean(pair->value, value) : -EINVAL;
}
// A pair without a value reads as an empty string, whereas the integer and boolean readers answer
// -EINVAL for it.
int Pair_String(const T_PAIR_NODE* pair, char* out, int size) {
    return Copy_Value(pair->value ? pair->value : "", out, size);
}

std::string Integer_Text(int value) {
    return std::to_string(value);
}
const char* Boolean_Text(int value) {
    return value ? "TRUE" : "FALSE";
}

}  // namespace

// This affects pairs that are new or changed; lines that Emit_Pair reuses keep their own spacing.
int Set_Pair_Format(int format) {
    if (format != 0 && format != 1)
        return -EINVAL;
    t_pair_format = format;
    return 0;
}

int Read_Conf_File(const char* path, T_SECT_NODE** list) {
    if (path == nullptr || list == nullptr)
        return -EINVAL;
    std::string text;
    const int rc = Nas_Read_File(path, kMaxConfFile, text);
    if (rc != 0)
        return rc;
    T_SECT_NODE* parsed = Parse_Conf(text);
    if (parsed == nullptr)
        return -ENOMEM;
    *list = parsed;
    return 0;
}

int Get_Conf_File_Section(const char* path, const char* section, T_PAIR_NODE** pairs) {
    if (section == nullptr || pairs == nullptr)
        return -EINVAL;
    T_SECT_NODE* list = nullptr;
    int rc = Read_Conf_File(path, &list);
    if (rc != 0)
        return rc;
    const T_SECT_NODE* sect = Find_Section(list, section);
    if (sect == nullptr) {
        rc = -ENOENT;
    } else {
        *pairs = Clone_Pair_List(sect->pairs);
        // Clone_Pair_List returns null both for an empty chain and for lack of memory; the source
        // chain tells the two apart.
        if (*pairs == nullptr && sect->pairs != nullptr)
            rc = -ENOMEM;
    }
    Release_Sect_List(list);
    return rc;
}

int Write_Conf_File(const char* path, const T_SECT_NODE* list) {
    if (path == nullptr)
        return -EINVAL;
    const std::string text = Format_Conf(list);
    return Nas_Save_File_Atomic(path, text.data(), text.size());
}

int Update_Conf_File(const char* path, const T_SECT_NODE* list) {
    return Write_Conf_File(path, list);
}

void Release_Pair_List(T_PAIR_NODE* pairs) {
    while (pairs != nullptr) {
        T_PAIR_NODE* next = pairs->next;
        Free_Pair(pairs);
        pairs = next;
    }
}

// Frees the given node and everything after it, so a single section must be unlinked and its next
// cleared first.
void Release_Sect_List(T_SECT_NODE* list) {
    while (list != nullptr) {
        T_SECT_NODE* next = list->next;
        Release_Pair_List(list->pairs);
        free(list->name);
        free(list->line);
        free(list);
        list = next;
    }
}

int Get_Sect_Integer_Value(const T_SECT_NODE* list, const char* section, const char* key,
                           int* value) {
    const T_PAIR_NODE* pair = nullptr;
    const int rc = Sect_Pair(list, section, key, &pair);
    return rc != 0 ? rc : Pair_Integer(pair, value);
}

int Get_Sect_Boolean_Value(const T_SECT_NODE* list, const char* section, const char* key,
                           int* value) {
    const T_PAIR_NODE* pair = nullptr;
    const int rc = Sect_Pair(list, section, key, &pair);
    return rc != 0 ? rc : Pair_Boolean(pair, value);
}

int Get_Sect_String_Value(const T_SECT_NODE* list, const char* section, const char* key,
                          char* value, int size) {
    const T_PAIR_NODE* pair = nullptr;
    const int rc = Sect_Pair(list, section, key, &pair);
    return rc != 0 ? rc : Pair_String(pair, value, size);
}

int Set_Sect_String_Value(T_SECT_NODE* list, const char* section, const char* key,
                          const char* value) {
    // Everything is checked before the list is touched, so a bad key or value leaves no new, empty
    // section behind. A null list is refused because a new section is hung on an existing node,
    // and the caller's pointer cannot be changed from here.
    if (list == nullptr || !Valid_Section_Name(section) || !Valid_Key(key) || !Valid_Value(value))
        return -EINVAL;
    T_SECT_NODE* sect = Search_Sect_Node(list, section);
    if (sect == nullptr) {
        sect = Create_Sect_Node(section);
        if (sect == nullptr)
            return -ENOMEM;
        T_SECT_NODE* last = list;
        while (last->next != nullptr)
            last = last->next;
        last->next = sect;
    }
    return Set_Pair_String_Value(&sect->pairs, key, value);
}

int Set_Sect_Integer_Value(T_SECT_NODE* list, const char* section, const char* key, int value) {
    // The temporary string lives until the call returns, and by then the node holds its own copy.
    return Set_Sect_String_Value(list, section, key, Integer_Text(value).c_str());
}

int Set_Sect_Boolean_Value(T_SECT_NODE* list, const char* section, const char* key, int value) {
    return Set_Sect_String_Value(list, section, key, Boolean_Text(value));
}

int Get_Pair_Integer_Value(const T_PAIR_NODE* pairs, const char* key, int* value) {
    const T_PAIR_NODE* pair = Find_Pair(pairs, key);
    return pair ? Pair_Integer(pair, value) : NAS_CONF_NO_KEY;
}

int Get_Pair_Boolean_Value(const T_PAIR_NODE* pairs, const char* key, int* value) {
    const T_PAIR_NODE* pair = Find_Pair(pairs, key);
    return pair ? Pair_Boolean(pair, value) : NAS_CONF_NO_KEY;
}

int Get_Pair_String_Value(const T_PAIR_NODE* pairs, const char* key, char* value, int size) {
    const T_PAIR_NODE* pair = Find_Pair(pairs, key);
    return pair ? Pair_String(pair, value, size) : NAS_CONF_NO_KEY;
}

int Set_Pair_String_Value(T_PAIR_NODE** pairs, const char* key, const char* value) {
    if (pairs == nullptr || !Valid_Key(key) || !Valid_Value(value))
        return -EINVAL;
    T_PAIR_NODE** link = pairs;
    // A new key goes after the last pair, before trailing blank or comment lines.
    T_PAIR_NODE** after_last_pair = pairs;
    for (; *link != nullptr; link = &(*link)->next) {
        T_PAIR_NODE* pair = *link;
        if (pair->key != nullptr && strcmp(pair->key, key) == 0) {
            // Copying before the old value is freed leaves the pair intact on failure and lets
            // value point at the old text itself. The raw line is not updated; Emit_Pair notices
            // that it no longer matches.
            char* copy = Dup(value);
            if (copy == nullptr)
                return -ENOMEM;
            free(pair->value);
            pair->value = copy;
            return 0;
        }
        if (pair->key != nullptr)
            after_last_pair = &pair->next;
    }
    T_PAIR_NODE* pair = Create_Pair_Node(key, value);
    if (pair == nullptr)
        return -ENOMEM;
    // In the chain a, #x, b, blank, the new pair goes between b and the blank line. Without any
    // pair the link is still the list's head, so it lands ahead of the comments.
    pair->next = *after_last_pair;
    *after_last_pair = pair;
    return 0;
}

int Set_Pair_Integer_Value(T_PAIR_NODE** pairs, const char* key, int value) {
    return Set_Pair_String_Value(pairs, key, Integer_Text(value).c_str());
}

int Set_Pair_Boolean_Value(T_PAIR_NODE** pairs, const char* key, int value) {
    return Set_Pair_String_Value(pairs, key, Boolean_Text(value));
}

int Remove_Pair_Node(T_PAIR_NODE** pairs, const char* key) {
    if (pairs == nullptr || key == nullptr)
        return -EINVAL;
    // Walking by the address of each link lets the first pair be removed like a later one,
    // updating the caller's head. Only the first match goes, so a duplicate further on becomes the
    // one lookups find.
    for (T_PAIR_NODE** link = pairs; *link != nullptr; link = &(*link)->next) {
        T_PAIR_NODE* pair = *link;
        if (pair->key != nullptr && strcmp(pair->key, key) == 0) {
            *link = pair->next;
            Free_Pair(pair);
            return 0;
        }
    }
    return NAS_CONF_NO_KEY;
}

T_SECT_NODE* Create_Sect_Node(const char* name) {
    if (!Valid_Section_Name(name))
        return nullptr;
    const std::string_view text(name);
    return New_Section(&text, nullptr);
}

T_PAIR_NODE* Create_Pair_Node(const char* key, const char* value) {
    if (!Valid_Key(key) || !Valid_Value(value))
        return nullptr;
    return New_Pair(key, value, nullptr);
}

T_SECT_NODE* Search_Sect_Node(T_SECT_NODE* list, const char* name) {
    return const_cast<T_SECT_NODE*>(Find_Section(list, name));
}

T_PAIR_NODE* Search_Pair_Node(T_PAIR_NODE* pairs, const char* key) {
    return const_cast<T_PAIR_NODE*>(Find_Pair(pairs, key));
}

int Remove_Sect_Node(T_SECT_NODE** list, const char* name) {
    if (list == nullptr || name == nullptr)
        return -EINVAL;
    for (T_SECT_NODE** link = list; *link != nullptr; link = &(*link)->next) {
        T_SECT_NODE* sect = *link;
        if (sect->name != nullptr && strcmp(sect->name, name) == 0) {
            *link = sect->next;
            // Release_Sect_List follows next, so without this line the sections that stay in the
            // caller's list would be freed too.
            sect->next = nullptr;
            Release_Sect_List(sect);
            return 0;
        }
    }
    return -ENOENT;
}

T_PAIR_NODE* Clone_Pair_List(const T_PAIR_NODE* pairs) {
    T_PAIR_NODE* head = nullptr;
    T_PAIR_NODE** tail = &head;
    for (; pairs != nullptr; pairs = pairs->next) {
        T_PAIR_NODE* copy = static_cast<T_PAIR_NODE*>(calloc(1, sizeof(T_PAIR_NODE)));
        if (copy == nullptr) {
            Release_Pair_List(head);
            return nullptr;
        }
        *tail = copy;
        // The copy is linked before its strings are filled, so releasing head also frees a node
        // that got only some of them; calloc left the others null.
        tail = &copy->next;
        copy->key = pairs->key ? Dup(pairs->key) : nullptr;
        copy->value = pairs->value ? Dup(pairs->value) : nullptr;
        copy->line = pairs->line ? Dup(pairs->line) : nullptr;
        if ((pairs->key && !copy->key) || (pairs->value && !copy->value) ||
            (pairs->line && !copy->line)) {
            Release_Pair_List(head);
            return nullptr;
        }
    }
    return head;
}

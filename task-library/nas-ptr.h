#pragma once
// Owners for what libnas hands out: a JSON document (freed with Json_Free) and a list of conf
// file sections (freed with Release_Sect_List). For the task library's own modules.
#include <memory>

#include "nas/nas.h"

struct Json_Deleter {
    void operator()(json_object* obj) const { Json_Free(obj); }
};
using Json_Ptr = std::unique_ptr<json_object, Json_Deleter>;

struct Sect_Deleter {
    void operator()(T_SECT_NODE* list) const { Release_Sect_List(list); }
};
using Sect_Ptr = std::unique_ptr<T_SECT_NODE, Sect_Deleter>;

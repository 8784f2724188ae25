// The page's files, compiled into the program (generated from serve/page by embed.cmake).
#pragma once

#include <cstddef>

namespace serve {

struct PageFile {
    const char* path;  // "/index.html"
    const char* type;  // its Content-Type
    const unsigned char* data;
    size_t size;
};

extern const PageFile kPageFiles[];
extern const size_t kPageFileCount;

}  // namespace serve

// The page's files, built into ln-poll (embed_page.cmake writes them).
#ifndef LN_POLL_PAGE_FILES_H
#define LN_POLL_PAGE_FILES_H

#include <cstddef>

namespace lnpoll {

struct PageFile
{
    const char *name;  // "index.html"
    const char *type;  // its Content-Type
    const unsigned char *data;
    size_t size;
};

extern const PageFile kPageFiles[];
extern const size_t kPageFileCount;

}  // namespace lnpoll

#endif

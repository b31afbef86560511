// String lists: ordered lists of owned strings, and argument vectors made from them.
//
// Each item is one allocation that holds the link and, right behind it, the text, so a list of n
// words costs n + 1 blocks. An argument vector is likewise one block: the pointer array, then the
// words it points at.
#include <cstring>

#include <ulkcsock/slab.h>
#include <ulkcsock/util.h>

#include "export.h"

namespace {

stringlist_item *item_new(const char *text, size_t len) {
    auto *item = static_cast<stringlist_item *>(slab_dmalloc(sizeof(stringlist_item) + len + 1, __FILE__, __LINE__));
    if (!item) return nullptr;
    item->next = nullptr;
    item->str = reinterpret_cast<char *>(item + 1);
    memcpy(item->str, text, len);
    item->str[len] = '\0';
    return item;
}

void list_push(stringlist *list, stringlist_item *item) {
    if (list->last)
        list->last->next = item;
    else
        list->first = item;
    list->last = item;
    list->count++;
}

int list_append(stringlist *list, const char *text, size_t len) {
    stringlist_item *item = item_new(text, len);
    if (!item) return -1;
    list_push(list, item);
    return 0;
}

}  // namespace

extern "C" {

ULK_EXPORT stringlist *stringlist_new(void) {
    return static_cast<stringlist *>(slab_dcalloc(1, sizeof(stringlist), __FILE__, __LINE__));
}

ULK_EXPORT void stringlist_free(stringlist *list) {
    if (!list) return;
    stringlist_item *item = list->first;
    while (item) {
        stringlist_item *next = item->next;
        slab_cbcontext_free(item, __FILE__, __LINE__);
        item = next;
    }
    slab_cbcontext_free(list, __FILE__, __LINE__);
}

// A null text has no words; null separators leave the whole text as one word.
ULK_EXPORT stringlist *stringlist_split(const char *text, const char *separators) {
    stringlist *list = stringlist_new();
    if (!list || !text) return list;
    const char *sep = separators ? separators : "";
    const char *p = text;
    for (;;) {
        p += strspn(p, sep);
        if (*p == '\0') return list;
        const size_t len = strcspn(p, sep);
        if (list_append(list, p, len) != 0) {
            stringlist_free(list);
            return nullptr;
        }
        p += len;
    }
}

ULK_EXPORT int stringlist_append(stringlist *list, const char *text) {
    if (!list || !text) return -1;
    return list_append(list, text, strlen(text));
}

ULK_EXPORT int stringlist_in(const stringlist *list, const char *text) {
    if (!list || !text) return 0;
    for (const stringlist_item *item = list->first; item; item = item->next)
        if (strcmp(item->str, text) == 0) return 1;
    return 0;
}

ULK_EXPORT int stringlist_shin(const stringlist *list, const char *name) {
    if (!list || !name) return 0;
    for (const stringlist_item *item = list->first; item; item = item->next)
        if (shmatch(name, item->str)) return 1;
    return 0;
}

ULK_EXPORT int stringlist_remove_string(stringlist *list, const char *text) {
    if (!list || !text) return -1;
    stringlist_item *prev = nullptr;
    for (stringlist_item *item = list->first; item; prev = item, item = item->next) {
        if (strcmp(item->str, text) != 0) continue;
        if (prev)
            prev->next = item->next;
        else
            list->first = item->next;
        if (list->last == item) list->last = prev;
        list->count--;
        slab_cbcontext_free(item, __FILE__, __LINE__);
        return 0;
    }
    return -1;
}

// A list of more than limit words is refused rather than cut: a command line that lost its tail
// would run with arguments its sender never meant.
ULK_EXPORT char **stringlist_to_argv(const stringlist *list, unsigned limit) {
    const unsigned count = list ? list->count : 0;
    if (count > limit) return nullptr;
    size_t bytes = (count + size_t{1}) * sizeof(char *);
    if (list)
        for (const stringlist_item *item = list->first; item; item = item->next) bytes += strlen(item->str) + 1;
    auto **argv = static_cast<char **>(slab_dmalloc(bytes, __FILE__, __LINE__));
    if (!argv) return nullptr;
    char *text = reinterpret_cast<char *>(argv + count + 1);
    unsigned i = 0;
    if (list)
        for (const stringlist_item *item = list->first; item; item = item->next) {
            const size_t len = strlen(item->str) + 1;
            memcpy(text, item->str, len);
            argv[i++] = text;
            text += len;
        }
    argv[i] = nullptr;
    return argv;
}

ULK_EXPORT void stringlist_free_argv(char **argv) { slab_cbcontext_free(argv, __FILE__, __LINE__); }

}  // extern "C"

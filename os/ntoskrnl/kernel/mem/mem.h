// The allocator, the bounded formatter and system information.
//
// Every record of the library comes from mem_alloc / mem_calloc: blocks are at least 4-byte
// aligned, since tree nodes keep their colour in the two low bits of their links.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vumo {

void* mem_alloc(size_t size);
void* mem_calloc(size_t n, size_t size);  // null when n * size overflows
void mem_free(void* p);
char* mem_strdup(const char* s);

// snprintf's contract: output cut to size - 1 characters and a NUL; returns the length the
// whole output would have had, or -1 when formatting fails.
int format_bounded(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The page-size step of the library constructor.
void sysinfo_init();
uint32_t sysinfo_page_size();

}  // namespace vumo

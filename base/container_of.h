// The record that embeds a link: lists, trees and queues hand back the address of the link
// field, and the record starts `offsetof(type, member)` bytes before it.
#pragma once

#include <stddef.h>

#define container_of(ptr, type, member) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member)))

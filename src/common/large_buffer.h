// Room for a large text before it is filled: reserves the capacity and, for
// buffers of megabytes (a whole user file being edited), asks the kernel to
// back it with huge pages where it allows, so filling it costs a few page
// faults instead of one per 4 KiB. Safe on any thread (it touches only `s`).
#pragma once

#include <cstddef>
#include <string>

namespace kelvane {

void reserve_large(std::string& s, std::size_t capacity);

}  // namespace kelvane

#pragma once
#include <cstddef>

namespace strovane::common {

// A large array is first touched page by page as it is written; with 4 KiB
// pages that is one fault per 4 KiB, which on a virtual machine costs more
// than the writing. For blocks of 8 MiB and more this asks for transparent
// huge pages on the block's aligned interior: one fault per 2 MiB. A hint
// only (contents are unchanged, and it is ignored where the kernel offers no
// huge pages); it pays only for memory not yet touched.
void advise_huge_pages(void* data, size_t bytes);

}  // namespace strovane::common

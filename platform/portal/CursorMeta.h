#pragma once

#include "platform/portal/PipeWireScreenStream.h"

#include <cstddef>

// Reads the pointer from one buffer's cursor metadata block (`data`, `size` bytes as the
// buffer's metadata entry gives them). The block comes from the compositor: every offset,
// size and row is checked against `size` before it is read, and nothing is assumed about
// its alignment. Updates `pointer` (visibility, position, and the shape when the block
// carries a whole one); false when the block is too small to hold the cursor's header.
bool ReadCursorMeta(const void* data, size_t size, ScreenPointer& pointer);

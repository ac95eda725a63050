#pragma once
// A quick read of one chat completions chunk. A streamed answer is thousands
// of small chunks, and building the whole document of each costs more than
// everything else the stream does with it.
#include <optional>
#include <string_view>

#include "kalvex-providers/parsers.hpp"
#include "kalvex-providers/stream_diagnostics.hpp"

namespace kalvex_providers {

// Fills in `view` (default-made) of the chunk, read without building its
// document. False (the chunk must be parsed in full, `view` is of no use)
// when it is no valid JSON object, repeats a key the view reads, or carries
// "usage", "message" or "tool_calls", whose values are read whole.
bool scan_chat_chunk(std::string_view data, ChatChunkView& view);

// scan_chat_chunk through the shape: a chunk of the known shape is read from
// it; any other is scanned into `scratch`, and becomes the shape when its
// content text lies in it unescaped. Returns the view to read (`scratch`, or
// the shape's own with this chunk's content text, which the caller may move
// out), none when the chunk must be parsed in full.
ChatChunkView* scan_chat_chunk(std::string_view data, ChatChunkView& scratch, ChatChunkShape& shape);

// The shape's own view with this chunk's content text, when the chunk has
// the known shape; none otherwise. A caller that tries it first makes no
// scratch view for the chunks it reads (a view is large enough that clearing
// one costs more than the rest of such a read).
ChatChunkView* read_by_shape(std::string_view data, ChatChunkShape& shape);

// The content text of a chunk of the known shape, read where it lies; none
// when the chunk has another shape.
std::optional<std::string_view> text_by_shape(std::string_view data, const ChatChunkShape& shape);

// Bytes that stand for themselves inside a JSON string, as the scanner reads
// them (no quote, backslash or control character, valid UTF-8).
bool plain_string_bytes(std::string_view s);

}  // namespace kalvex_providers

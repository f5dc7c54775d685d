// UTF-8 from the fixed-width code units a text may be held in: one byte per
// character (Latin-1), two (UCS-2, the Basic Multilingual Plane) or four
// (UTF-32), as a CPython str keeps its characters.
#pragma once

#include <cstddef>
#include <string>

namespace veltar::unicode {

// Appends the UTF-8 form of the `count` code units of `width` bytes each
// (1, 2 or 4) at `units` to `out`, and returns true. Returns false when a
// unit is a surrogate or beyond U+10FFFF, which have no UTF-8 form; `out` then
// holds its old content followed by unspecified bytes.
bool append_utf8_from_units(std::string& out, const void* units, std::size_t count, unsigned width);

// Whether every one of the `count` code units of `width` bytes each at
// `units` has a UTF-8 form: none is a surrogate or beyond U+10FFFF.
bool units_have_utf8_form(const void* units, std::size_t count, unsigned width);

}  // namespace veltar::unicode

/*
 * Builds a Fault, keeping its message and the source location it reports.
 */
#include "common/fault.h"

#include <utility>

namespace veltar {

// The message is moved in; the location, two pointers and a line, is copied.
Fault::Fault(std::string message, SourceLocation where)
    : message_(std::move(message)), where_(where) {}

}  // namespace veltar

#pragma once

#include <cstddef>
#include <string_view>

namespace station {

// Whether a JSON text opens more than `limit` objects or arrays inside one another. Read
// straight from the text, without recursion and without building a document: JSON values
// are copied and written out recursively, so a reply nested a hundred thousand levels deep
// would overflow the stack long before anyone looked at it. Brackets inside strings (and
// escaped quotes in them) do not count; the text need not be valid JSON.
bool jsonNestedDeeperThan(std::string_view text, std::size_t limit);

} // namespace station

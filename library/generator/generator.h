// Random identifiers: initialisation vectors, trace ids and record ids.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace library::generator {

// A new random version 4 UUID in its 36-character lower-case text form,
// e.g. "3f2b8c1e-9d4a-4b7e-8a21-0c5d6e7f8091". Never fails.
std::string CreateID();

// The text form of 16 bytes taken as a version 4 UUID: the version and variant bits are set.
std::string UUIDText(std::array<std::uint8_t, 16> bytes);

}  // namespace library::generator

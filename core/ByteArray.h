// Text form of a byte array, as values print it: the size and at most the
// first 16 bytes in hex, e.g. "size(2) [ 41 f ]".
#pragma once

#include <string>
#include <vector>

namespace tesslet {

std::string to_string(const std::vector<char>& bytes);

}  // namespace tesslet

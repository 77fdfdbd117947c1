// DecoderChecks: byte helpers for tests of the packed formats, and the damage
// check every decoder goes through: each strict prefix of a valid encoding and
// each variant with one byte changed must either decode or raise a decoding
// failure (DecodingException or one of the library's exceptions) — never
// anything else, and never crash (run under the sanitizers to see the rest).
#pragma once

#include <gtest/gtest.h>
#include <tesslet/TessletException.h>

#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/Unpacker.h"

namespace tesslet_test {

// Bytes from small integers: bytes({0xc4, 0x10}).
std::vector<char> bytes(std::initializer_list<int> values);
std::vector<char> concat(std::vector<char> a, const std::vector<char>& b);
// "c4 10 ff", two lowercase digits per byte.
std::string hex(const std::vector<char>& data);

// Every strict prefix, the empty one included.
std::vector<std::vector<char>> prefixesOf(const std::vector<char>& valid);
// For each position: the byte XORed with 0x01, 0x80 and 0xff, and replaced by
// a few MessagePack headers that claim much (0xdb, 0xcf, 0xd3, 0xc1, 0x7f).
std::vector<std::vector<char>> singleByteChangesOf(const std::vector<char>& valid);

// Runs decode on every damaged form of `valid`; fails the test for any
// exception outside the decoding family. Returns how many forms were refused.
int expectDamageRefusedCleanly(const std::vector<char>& valid,
                               const std::function<void(const std::vector<char>&)>& decode);

}  // namespace tesslet_test

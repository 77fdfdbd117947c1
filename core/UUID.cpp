// Random identifiers and the byte and text forms of UUID.
//
// Every random identifier reads its own 16 bytes from /dev/urandom, four
// 32-bit draws of which the low 31 bits are kept (so bytes 3, 7, 11 and 15
// stay at or below 0x7F), then sets the version 4 and variant bits. Every
// draw comes straight from the device, never from a seeded generator, so each
// identifier carries 118 independent random bits.
#include "core/UUID.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tesslet {

namespace {

constexpr const char* kRandomDevice = "/dev/urandom";

// Fills `out` with `size` bytes from the random device.
void readRandomDevice(unsigned char* out, std::size_t size) {
  int fd;
  do {
    fd = ::open(kRandomDevice, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), kRandomDevice);

  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      int error = n < 0 ? errno : EIO;  // end of file counts as a read error
      ::close(fd);
      throw std::system_error(error, std::generic_category(), kRandomDevice);
    }
  }
  ::close(fd);
}

long long loadLittleEndian(const unsigned char* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return static_cast<long long>(value);
}

void storeLittleEndian(long long half, char* out) {
  std::uint64_t value = static_cast<std::uint64_t>(half);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

UUID::UUID() {
  unsigned char raw[16];
  readRandomDevice(raw, sizeof raw);

  unsigned char bytes[16];
  for (int k = 0; k < 4; ++k) {
    std::uint32_t draw = 0;
    for (int i = 0; i < 4; ++i) draw |= static_cast<std::uint32_t>(raw[4 * k + i]) << (8 * i);
    draw &= 0x7FFFFFFFu;
    for (int i = 0; i < 4; ++i) bytes[4 * k + i] = static_cast<unsigned char>(draw >> (8 * i));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant 10

  msb_ = loadLittleEndian(bytes);
  lsb_ = loadLittleEndian(bytes + 8);
}

UUID::UUID(const char* bytes)
    : msb_(loadLittleEndian(reinterpret_cast<const unsigned char*>(bytes))),
      lsb_(loadLittleEndian(reinterpret_cast<const unsigned char*>(bytes) + 8)) {}

std::string UUID::getBytes() const {
  std::string bytes(16, '\0');
  storeLittleEndian(msb_, &bytes[0]);
  storeLittleEndian(lsb_, &bytes[8]);
  return bytes;
}

std::string UUID::toString() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::string bytes = getBytes();
  std::string text;
  text.reserve(32);
  for (char c : bytes) {
    const unsigned char b = static_cast<unsigned char>(c);
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

const UUID& UUID::getEmptyUuid() {
  static const UUID empty(0, 0);
  return empty;
}

}  // namespace tesslet

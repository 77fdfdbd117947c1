// Fuzz target: the packed-stream reader and the byte unpacker, driven by a
// sequence of reads the input chooses. The first bytes pick the reads, the
// rest is the stream. Every read either returns or throws DecodingException;
// the read position never moves past the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "core/BytePacker.h"
#include "core/Unpacker.h"
#include "engine/ACE.h"

TESSLET_FUZZ_QUIET_INIT;

namespace {

void readOne(tesslet::Unpacker& unpacker, std::uint8_t choice, std::size_t inputSize) {
  switch (choice % 13) {
    case 0:
      unpacker.readBool();
      break;
    case 1:
      unpacker.readByte();
      break;
    case 2:
      unpacker.readShort();
      break;
    case 3:
      unpacker.readInt();
      break;
    case 4:
      unpacker.readLong();
      break;
    case 5:
      unpacker.readFloat();
      break;
    case 6:
      unpacker.readDouble();
      break;
    case 7:
      tesslet_fuzz::check(unpacker.readData().size() <= inputSize);
      break;
    case 8:
      tesslet_fuzz::check(unpacker.readString().size() <= inputSize);
      break;
    case 9:
      unpacker.readUuid();
      break;
    case 10:
      unpacker.readTimestamp();
      break;
    case 11:
      tesslet::ACE::create(unpacker);
      break;
    default:
      unpacker.hasMore();
      break;
  }
}

void readOne(tesslet::ByteUnpacker& unpacker, std::uint8_t choice, std::size_t inputSize) {
  switch (choice % 7) {
    case 0:
      unpacker.readByte();
      break;
    case 1:
      unpacker.readShort();
      break;
    case 2:
      unpacker.readInt();
      break;
    case 3:
      unpacker.readLong();
      break;
    case 4:
      tesslet_fuzz::check(unpacker.readData().size() <= inputSize);
      break;
    case 5:
      unpacker.readTimestamp();
      break;
    default:
      tesslet::ACE::create(unpacker);
      break;
  }
}

template <typename Reader>
void run(const std::vector<std::uint8_t>& choices, const std::vector<char>& stream) {
  Reader reader(stream);
  // A few passes over the choices, so short programs still read long streams.
  // Refusals are costly under the sanitizers; a handful per input is plenty.
  int refusals = 0;
  for (int pass = 0; pass < 4; ++pass) {
    for (std::uint8_t choice : choices) {
      try {
        readOne(reader, choice, stream.size());
      } catch (const tesslet::DecodingException&) {
        // The position stays at the refused object; the next read tries again.
        if (++refusals == 4) return;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::size_t count = provider.ConsumeIntegralInRange<std::size_t>(1, 32);
  const std::vector<std::uint8_t> choices = provider.ConsumeBytes<std::uint8_t>(count);
  const std::vector<char> stream = provider.ConsumeRemainingBytes<char>();
  if (choices.empty()) return 0;
  run<tesslet::Unpacker>(choices, stream);
  run<tesslet::ByteUnpacker>(choices, stream);
  return 0;
}

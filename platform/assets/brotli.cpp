/*
 * Decodes one Brotli stream with the library's streaming decoder. The whole input is handed over
 * at once, and output is drained through a fixed stack buffer until the decoder reports an end
 * state.
 */
#include <brotli/decode.h>

#include <memory>

#include "platform/assets/assets.h"

namespace korvi::platform::assets {

namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

Result<std::string> brotli_decompress(std::span<const std::uint8_t> stream) {
  // DecoderDeleter destroys the decoder on every return path.
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return fail("cannot create a Brotli decoder");

  std::string out;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::uint8_t chunk[16384];
  for (;;) {
    std::size_t available_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder lowers available_out by what it wrote, so 16384 minus what is left is this
    // round's output; it is appended before the result is looked at.
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return fail("bytes after the end of the Brotli stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // All input was given in the first call, so asking for more means the stream ended early.
        return fail("truncated Brotli stream");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return fail(std::string("malformed Brotli stream: ") +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    }
  }
}

}  // namespace korvi::platform::assets

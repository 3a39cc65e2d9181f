// Image keystream (table form against the bit-by-bit reference), a whole image deciphered
// through ImageStream, the catalogue check and the defaults-path page.
//   build/bin/firmware_bench
#include <benchmark/benchmark.h>

#include <vector>

#include "kestrel/firmware/ConfigPage.h"
#include "kestrel/firmware/ImageKeystream.h"

namespace {

using namespace kestrel;

// One keystream step yields one byte, so bytes processed = steps.
template <typename Step>
void StepKeystream(benchmark::State &state, Step step) {
    // The state is carried from one iteration into the next, so each step depends on the one
    // before and steps cannot overlap freely; the figure is the cost of a chain.
    KeystreamState s = KeystreamStateFromSeed(ImageTable()[7].seed);
    for (auto _ : state) {
        step(s);
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(state.iterations());
}

void KeystreamStepFast(benchmark::State &state) {
    StepKeystream(state, [](KeystreamState &s) { keystreamStep(s); });
}
BENCHMARK(KeystreamStepFast);

void KeystreamStepReference(benchmark::State &state) {
    // The qualifier is needed: this benchmark has the same name and hides the library's function
    // from ordinary lookup here.
    StepKeystream(state, [](KeystreamState &s) { kestrel::KeystreamStepReference(s); });
}
BENCHMARK(KeystreamStepReference);

// The wired firmware write's share: 58368 bytes in 58-byte chunks.
void ImageStreamWiredFirmware(benchmark::State &state) {
    const ImageRecord &image = ImageTable()[7];
    std::uint8_t chunk[58];
    for (auto _ : state) {
        // A fresh stream for each iteration, because reading moves its offset; one already at the
        // firmware's end would leave the inner loop nothing to do.
        ImageStream stream(image, LinkMode::Wired);
        while (stream.offset() < stream.firmwareEnd()) {
            // 58368 is not a multiple of 58: after 1006 full chunks (58348 bytes) the last one is
            // cut to 20, so the stream stops exactly at the firmware's end.
            const std::size_t count = std::min<std::size_t>(sizeof chunk, stream.firmwareEnd() - stream.offset());
            stream.nextBytes(chunk, count);
            benchmark::DoNotOptimize(chunk);
        }
    }
    state.SetBytesProcessed(state.iterations() * 0xE400);
}
BENCHMARK(ImageStreamWiredFirmware)->Unit(benchmark::kMicrosecond);

void VerifyImageTableAllRows(benchmark::State &state) {
    std::int64_t bytes = 0;
    for (const ImageRecord &image : ImageTable())
        bytes += image.length;
    for (auto _ : state)
        benchmark::DoNotOptimize(verifyImageTable());
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(VerifyImageTableAllRows)->Unit(benchmark::kMicrosecond);

void BuildConfigPageDefaultsShipped(benchmark::State &state) {
    ConfigPageRequest request;
    request.imageIndex = ModelAt(0)->imageIndex;
    ConfigPage page;
    for (auto _ : state) {
        buildConfigPage(request, page);
        benchmark::DoNotOptimize(page);
    }
    // The rate is per byte of the image the request names, not per byte of the page built.
    state.SetBytesProcessed(state.iterations() * ImageTable()[request.imageIndex].length);
}
BENCHMARK(BuildConfigPageDefaultsShipped)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

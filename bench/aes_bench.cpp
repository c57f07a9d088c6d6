// Decryption throughput of 4080-byte page bodies: AES-128/256-CBC on each
// engine, with the decryptor built once and built per page (as the page
// cipher does), and the whole page cipher per page (key derivation included).
//
//   aes_bench [seconds per measurement, default 1]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sdf/infrastructure/aes_cbc.hpp"
#include "sdf/parsing/sdf_page_cipher.hpp"

namespace {

using sdf::domain::ByteSpan;
using sdf::domain::ByteVector;
using sdf::infrastructure::AesCbcDecryptor;
using sdf::infrastructure::AesEngine;
using Clock = std::chrono::steady_clock;

// Each measured step decrypts bytes 16..4095 of the 4096-byte page buffer, so every step counts as
// 4080 bytes.
constexpr std::size_t kBody = 4080;
// Storing one decrypted byte here after each step keeps the compiler from discarding the
// decryption as unused work.
volatile std::uint8_t g_sink;

// Runs `step` (one page) until `seconds` have passed; returns MB/s (10^6 bytes).
template <typename Step>
double Measure(double seconds, Step&& step) {
    std::size_t pages = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        // Steps run in groups of 256, so the clock is read once per group and a measurement can
        // run past `seconds` by up to one group.
        for (int i = 0; i < 256; ++i) step();
        pages += 256;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    // Example: 512 pages in 0.5 s gives 512 * 4080 / 0.5 / 1e6 ≈ 4.18 MB/s.
    return static_cast<double>(pages * kBody) / elapsed / 1e6;
}

const char* EngineName(AesEngine e) { return e == AesEngine::kAesNi ? "aes-ni" : "portable"; }

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument makes atof return 0, and Measure then still runs one group of 256
    // steps.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    std::vector<std::uint8_t> page(4096);
    for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i * 131 + 7);
    // The IV is all zero bytes.
    const AesCbcDecryptor::Block iv{};

    std::printf("AES-NI available: %s\n\n", AesCbcDecryptor::AesNiAvailable() ? "yes" : "no");
    std::printf("%-9s %-8s %18s %18s\n", "engine", "key", "MB/s (key once)", "MB/s (key per page)");
    for (AesEngine engine : {AesEngine::kPortable, AesEngine::kAesNi}) {
        // The AES-NI engine is measured only when the processor supports it.
        if (engine == AesEngine::kAesNi && !AesCbcDecryptor::AesNiAvailable()) continue;
        for (std::size_t keySize : {16u, 32u}) {
            // A 16-byte key gives AES-128 and a 32-byte key gives AES-256.
            ByteVector key(keySize, 0x5a);
            AesCbcDecryptor aes(ByteSpan(key), iv, engine);
            double once = Measure(seconds, [&] {
                // Decryption works in place, so each step decrypts the previous step's output;
                // only the amount of work matters here, not the bytes.
                aes.DecryptInto(ByteSpan(page.data() + 16, kBody), page.data() + 16);
                g_sink = page[100];
            });
            double perPage = Measure(seconds, [&] {
                // Each step here also builds the decryptor, so key setup is timed together with
                // the decryption.
                AesCbcDecryptor fresh(ByteSpan(key), iv, engine);
                fresh.DecryptInto(ByteSpan(page.data() + 16, kBody), page.data() + 16);
                g_sink = page[100];
            });
            std::printf("%-9s AES-%-4zu %18.0f %18.0f\n", EngineName(engine), keySize * 8, once, perPage);
        }
    }

    std::printf("\npage cipher, DecryptPageInPlace (default engine, 6-character password):\n");
    for (std::uint32_t mode : {2u, 3u, 4u}) {
        std::vector<std::uint8_t> page0(4096, 0);
        // The mode is written into page 0 at bytes 184..187 in native byte order.
        std::memcpy(page0.data() + 184, &mode, 4);
        // The cipher is built once per mode, outside the measured step.
        sdf::parsing::SdfPageCipher cipher(ByteSpan(page0.data(), page0.size()), "boj007");
        page[6] = 0x40;  // an enciphered page type
        double rate = Measure(seconds, [&] {
            cipher.DecryptPageInPlace(7, page.data());
            // The type byte is set again after each call, so every call starts from the same page
            // type.
            page[6] = 0x40;
            g_sink = page[100];
        });
        std::printf("  mode %u: %8.0f MB/s\n", mode, rate);
    }
    return 0;
}

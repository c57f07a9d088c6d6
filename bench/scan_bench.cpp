// Columnar scan throughput: a table read into Arrow batches, best of N runs,
// with a checksum of the batches' lengths so the work cannot be skipped.
//
//   scan_bench FILE TABLE [COLUMN ...] [-n RUNS]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sdf/application/sqlce_database.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: scan_bench FILE TABLE [COLUMN ...] [-n RUNS]\n");
        return 2;
    }
    int runs = 5;
    std::vector<std::string> names;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else {
            names.emplace_back(argv[i]);
        }
    }
    sdf::application::SqlceDatabase db(argv[1]);
    const std::optional<std::vector<std::string>> columns =
        names.empty() ? std::nullopt : std::optional<std::vector<std::string>>(names);
    double best = 1e9;
    std::int64_t rows = 0;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        auto scan = db.ScanColumns(argv[2], columns, 65536);
        rows = 0;
        ArrowArray batch{};
        while (scan->NextBatch(&batch)) {
            rows += batch.length;
            batch.release(&batch);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds < best) best = seconds;
    }
    std::printf("%lld rows, best %.4f s, %.2f M rows/s\n", static_cast<long long>(rows), best, rows / best / 1e6);
    return 0;
}

#include "sdf/domain/interruption.hpp"

#include <cstdint>

namespace sdf::domain {
namespace {

// Calls between two checks: a check takes the interpreter lock, and some
// damaged files make a read per row hop. 256 runs of 64 pages are 64 MiB,
// a fraction of a second of reading.
constexpr std::uint32_t kCallsPerCheck = 256;

thread_local InterruptionCheck t_check = nullptr;
thread_local std::uint32_t t_calls = 0;

}  // namespace

bool CheckForInterruption() {
    if (t_check == nullptr) return false;
    if (++t_calls % kCallsPerCheck == 0) t_check();
    return true;
}

void CheckForInterruptionNow() {
    if (t_check != nullptr) t_check();
}

ScopedInterruptionCheck::ScopedInterruptionCheck(InterruptionCheck check) : previous_(t_check) { t_check = check; }

ScopedInterruptionCheck::~ScopedInterruptionCheck() { t_check = previous_; }

}  // namespace sdf::domain

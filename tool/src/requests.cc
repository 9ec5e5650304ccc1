/*
 * Keeps the stop and reload requests in two process-wide atomics, set when signals arrive and read
 * by the main thread.
 */
#include "tool/src/requests.h"

#include <atomic>

namespace scree::requests {
namespace {

std::atomic<int> g_stop_signal{0};
std::atomic<bool> g_reload{false};

}  // namespace

void ask_stop(int signal) {
  int none = 0;
  // Stores the signal only while the value is still 0, so the first stop keeps its signal.
  g_stop_signal.compare_exchange_strong(none, signal);
}

void ask_reload() { g_reload.store(true); }

bool stop_asked() { return g_stop_signal.load() != 0; }
int stop_signal() { return g_stop_signal.load(); }
// Reads and clears in one step, so a reload asked between a read and a clear is not lost.
bool take_reload() { return g_reload.exchange(false); }
bool pending() { return stop_asked() || g_reload.load(); }

void reset_for_testing() {
  g_stop_signal.store(0);
  g_reload.store(false);
}

}  // namespace scree::requests

#include "sim/interrupts.hpp"

#include <unistd.h>

#include <cstring>

namespace kelvadon::sim {

void Interrupts::on_signal() {
    requested_.store(true);
    if (armed_.exchange(false)) {
        ::unlink(name_);
        removed_.store(true);
    }
}

void Interrupts::remove_at_once(const std::string& name) {
    armed_.store(false);
    if (name.size() >= kNameSize) return;
    std::memcpy(name_, name.c_str(), name.size() + 1);
    armed_.store(true);
}

bool Interrupts::stop_removing() {
    // In this order: a signal that comes before the flag is cleared has set
    // the request first, so that it is seen below; one that comes after
    // removes nothing, and the run's files are complete.
    armed_.store(false);
    return !requested_.load();
}

}  // namespace kelvadon::sim

/*
 * Finds how many OpenMP threads can exist at once while a given amount of memory stays free, and
 * lowers the OpenMP thread count to that. secure_threads drives it: usable_threads holds a mapping
 * of the headroom while it starts plain pthreads that wait at a shared Gate, then lets them go and
 * counts them. A parallel region afterwards starts the real team.
 */
#include "io/resources.hpp"

#include <omp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kelvadon {

// Maps the size and drops it again without touching the pages, so it tests what the system will
// grant, not memory in use. mmap refuses a length of 0.
bool headroom_available(std::size_t headroom) {
    void* p = ::mmap(nullptr, headroom, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    ::munmap(p, headroom);
    return true;
}

namespace {

// The stack size libgomp gives its threads when OMP_STACKSIZE or
// GOMP_STACKSIZE sets one, read as libgomp reads it (a number, then an
// optional unit B, K, M or G; K when there is none); false otherwise (the
// default thread stack size then holds).
bool openmp_stack_size(const char* var, std::size_t& size) {
    const char* s = std::getenv(var);
    if (s == nullptr) return false;
    while (std::isspace(static_cast<unsigned char>(*s))) ++s;
    if (*s == '\0') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(s, &end, 10);
    if (errno != 0 || end == s) return false;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    // "512" gives 512 << 10 = 524288 bytes, "4M" gives 4 << 20 = 4194304.
    unsigned shift = 10;
    if (*end != '\0') {
        switch (std::tolower(static_cast<unsigned char>(*end))) {
            case 'b': shift = 0; break;
            case 'k': shift = 10; break;
            case 'm': shift = 20; break;
            case 'g': shift = 30; break;
            default: return false;
        }
        ++end;
        while (std::isspace(static_cast<unsigned char>(*end))) ++end;
        if (*end != '\0') return false;
    }
    // Shifting back shows whether high bits were lost; size is set only on success.
    if (((value << shift) >> shift) != value) return false;
    size = value << shift;
    return true;
}

// The probe threads wait here until all have been started.
struct Gate {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    bool open = false;
};

void* wait_at_gate(void* arg) {
    Gate* gate = static_cast<Gate*>(arg);
    pthread_mutex_lock(&gate->mutex);
    while (!gate->open) pthread_cond_wait(&gate->cond, &gate->mutex);
    pthread_mutex_unlock(&gate->mutex);
    return nullptr;
}

}  // namespace

int usable_threads(std::size_t headroom) {
    const int wanted = omp_get_max_threads();
    std::vector<pthread_t> threads;
    // Room is made beforehand so that push_back does not allocate while threads wait.
    threads.reserve(static_cast<std::size_t>(wanted > 1 ? wanted - 1 : 0));
    void* reserve = ::mmap(nullptr, headroom, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserve == MAP_FAILED) return 0;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    std::size_t stack = 0;
    if (openmp_stack_size("OMP_STACKSIZE", stack) || openmp_stack_size("GOMP_STACKSIZE", stack)) {
        pthread_attr_setstacksize(&attr, stack);
    }
    Gate gate;
    // Starts at 1 because the caller is itself one of the team. If the fifth create fails, four
    // were started and the result is 5.
    for (int i = 1; i < wanted; ++i) {
        pthread_t t;
        if (pthread_create(&t, &attr, wait_at_gate, &gate) != 0) break;
        threads.push_back(t);
    }
    pthread_attr_destroy(&attr);
    pthread_mutex_lock(&gate.mutex);
    gate.open = true;
    pthread_cond_broadcast(&gate.cond);
    pthread_mutex_unlock(&gate.mutex);
    // The gate is on this stack, so every thread must end before the return.
    for (pthread_t t : threads) pthread_join(t, nullptr);
    ::munmap(reserve, headroom);
    return 1 + static_cast<int>(threads.size());
}

bool secure_threads(std::size_t headroom) {
    const int wanted = omp_get_max_threads();
    const int threads = usable_threads(headroom);
    if (threads == 0) return false;
    if (threads < wanted) omp_set_num_threads(threads);
    // Entering the region makes the runtime start its threads now, with the count just set.
    std::atomic<int> started{0};
#pragma omp parallel
    started.fetch_add(1, std::memory_order_relaxed);
    return true;
}

}  // namespace kelvadon

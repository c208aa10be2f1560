// Init called from several threads at the same moment, as a process of its own that uses
// the analytics library as the updater does (the shared library, its exported functions).
//
//   report_init_helper THREADS PACK
//
// Every thread waits until all are ready, then calls Init (with the pack file PACK, or
// none when PACK is "-"). Prints the number of calls that answered true; the library's
// warning lines go to standard error. Exit status 0 once it has printed; the process then
// ends at once, leaving the library's threads as they are, as a game that quits does.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "datareport/qxdata_report_telvo.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    const int threads = std::atoi(argv[1]);
    const std::string pack = argv[2];
    const std::u16string packFile = pack == "-" ? std::u16string() : std::u16string(pack.begin(), pack.end());
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> answeredTrue{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < threads; ++i) {
        callers.emplace_back([&] {
            ready.fetch_add(1);
            while (!go.load()) {
                // All at once: none starts before every thread is ready.
            }
            if (qxdata_report_telvo::Init(u"https://report.invalid/d.gif", "pas", "vellmark", 30000, nullptr, packFile,
                                          0, false)) {
                answeredTrue.fetch_add(1);
            }
        });
    }
    while (ready.load() < threads) {
        std::this_thread::yield();
    }
    go.store(true);
    for (std::thread& caller : callers) {
        caller.join();
    }
    std::printf("%d\n", answeredTrue.load());
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}

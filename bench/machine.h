// The machine a benchmark ran on, for the first line of its output: processors available (as
// `nproc` counts them), the CPU model (/proc/cpuinfo) and the load average. Reads only.
#pragma once

#include <sched.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace bench {

inline void printMachine() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    std::string model = "?", load = "?";
    std::ifstream info("/proc/cpuinfo");
    for (std::string l; std::getline(info, l);) {
        if (l.rfind("model name", 0) == 0 && l.find(':') != std::string::npos) {
            model = l.substr(l.find(':') + 2);
            break;
        }
    }
    std::ifstream avg("/proc/loadavg");
    std::getline(avg, load);
    std::printf("machine: %d processors (nproc), %s; load average %s\n", cpus, model.c_str(),
                load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1)).c_str());
}

}  // namespace bench

// Stands in for the optional memory-diagnosis library in tests. The result
// code comes from MEMTOOLS_RESULT so each case can pick it.
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int mem_diag() {
    const char* rc = std::getenv("MEMTOOLS_RESULT");
    return rc ? std::atoi(rc) : 0;
}

extern "C" __attribute__((visibility("default"))) const char* mem_diag_info() { return "memtools: all clear"; }

// A small host that loads the library the way a worker does and shows the
// configuration store: it applies -D key=value options, then prints the store.
#include <cstdio>

#include "veltrine/veltrine.h"

int main(int argc, char** argv) {
    auto& store = oru::veltrine::default_properties();
    store.merge(argc, argv);
    std::printf("%s", store.dump().c_str());
    return 0;
}

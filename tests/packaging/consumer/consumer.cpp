// Consumer check: a C++17 program built against the installed library,
// through the header-only C++ interface.
#include <mokadu.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Sends a record through serialize and recover, checks a tree's order, a queue's waiting take and
// the version strings, and returns 0 only if every comparison held.
int main() {
    mokadu::record r;
    r.set_int32(1, -7);
    r.set_str(2, "installed");
    mokadu::buffer bytes = r.serialize();
    mokadu::record back = mokadu::record::recover(bytes.view());
    bool ok = back.get_int32(1) == -7 && back.get_str(2) == std::string("installed");

    mokadu::tree<std::string> names;
    names.insert("b");
    names.insert("a");
    ok = ok && names.size() == 2 && *names.begin() == "a";

    ok = ok && back.keys() == std::vector<std::uint8_t>{1, 2} && back.serialized_size() == bytes.size();
    mokadu::queue<int> q;
    q.push(3);
    // The first wait finds the 3 already queued. The second meets an empty queue and must give an
    // empty optional once its 1 ms has passed.
    ok = ok && q.pop_wait(std::chrono::milliseconds(10)) == 3 && !q.pop_wait(std::chrono::milliseconds(1));
    ok = ok && std::string(MOKADU_VERSION_STRING) == MOKADU_EXPECTED_VERSION &&
         std::string(base_version()) == MOKADU_VERSION_STRING;

    std::printf("C++ consumer: %s (%zu serialized bytes, C++ %ld)\n", ok ? "ok" : "FAILED", bytes.size(),
                static_cast<long>(__cplusplus));
    return ok ? 0 : 1;
}

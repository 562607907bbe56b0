// Consumer check: a C++17 program built against the installed library,
// through the header-only C++ interface.
#include <mokadu.hpp>
#include <cstdio>
#include <string>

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

    std::printf("C++ consumer: %s (%zu serialized bytes)\n", ok ? "ok" : "FAILED", bytes.size());
    return ok ? 0 : 1;
}

// The C++ interface: owners that release themselves, std::optional results,
// and errors as codes or as exceptions, whichever the caller prefers.
#include <mokadu.hpp>

#include <cstdio>
#include <string>

int main() {
    mokadu::record order;              // released by its destructor
    order.set_int32(1, 4711);
    order.set_str(2, std::string("espresso"));
    order.set_int8(3, 2);

    mokadu::buffer wire = order.serialize();
    std::printf("order is %zu bytes on the wire\n", wire.size());
    mokadu::record copy = mokadu::record::recover(wire);

    if (std::optional<std::string> drink = copy.get_str(2))
        std::printf("drink: %s x%u\n", drink->c_str(), unsigned(copy.at_int8(3)));
    std::printf("key 9 present: %s\n", copy.get_int32(9) ? "yes" : "no");
    std::printf("%zu items, %u bytes serialized:", copy.size(), unsigned(copy.serialized_size()));
    for (const mokadu::record_item &item : copy.items()) // ascending keys
        std::printf(" key %d (type %d)", item.key, item.type);
    std::printf("\n");

    std::error_code ec;                // errors as codes...
    copy.set_int8(1, 5, ec);           // key 1 holds an int32, not an int8
    std::printf("set_int8 over an int32: %d (%s)\n", ec.value(), ec.message().c_str());
    try {                              // ...or as exceptions
        copy.erase(42);
    } catch (const mokadu::error &e) {
        std::printf("erase(42) threw: %s\n", e.what()); // function: base_strerror text
    }

    // An ordered tree of typed items with a comparator object.
    auto by_length = [](const std::string &a, const std::string &b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    };
    mokadu::tree<std::string, decltype(by_length)> words(by_length);
    for (const char *w : {"latte", "tea", "cappuccino", "mocha", "tea"}) words.insert(w);
    std::printf("%zu distinct words, shortest first:", words.size());
    for (const std::string &w : words) std::printf(" %s", w.c_str());
    std::printf("\n");

    mokadu::queue<std::string> pending; // values are moved in and out
    pending.push("first");
    pending.push("second");
    std::printf("next up: %s\n", pending.pop().value_or("nothing").c_str());
    return 0;
}

#!/bin/sh
# Compiles a program that includes one C++ header of the library and nothing
# else, and uses that header's names, warning-free: each family header is
# usable alone.
#   header_alone.sh CXX INCLUDE_DIR HEADER
cxx=$1; inc=$2; header=$3
case $header in
mokadu/base.hpp) use='
    std::error_code ec = mokadu::errc::not_found;
    const mokadu::error e(ec, "base");
    mokadu::detail::set_code(ec, BASE_OK);
    return !ec && e.code().value() == BASE_ENOTFOUND ? 0 : 1;' ;;
mokadu/memory.hpp) use='
    int code = BASE_EINVAL;
    int *box = mokadu::detail::make_box<int>(code, 7);
    const bool ok = code == BASE_OK && box != nullptr && *box == 7 && base_test_mem(box) == BASE_OK;
    mokadu::detail::drop_box<int>(box);
    return ok ? 0 : 1;' ;;
mokadu/avl.hpp) use='
    mokadu::tree<int> t;
    t.insert(2);
    int sum = 0;
    for (int v : t) sum += v;
    t.for_each([&](const int &v) { sum += v; });
    return t.contains(2) && t.erase(2) && sum == 4 ? 0 : 1;' ;;
mokadu/queue.hpp) use='
    mokadu::queue<int> q;
    q.push(1);
    return q.pop_wait(std::chrono::milliseconds(1)).value_or(0) == 1 && !q.pop() ? 0 : 1;' ;;
mokadu/stack.hpp) use='
    mokadu::stack<int> s;
    s.push(1);
    return s.pop_wait(std::chrono::milliseconds(1)).value_or(0) == 1 && !s.pop() ? 0 : 1;' ;;
mokadu/xdata.hpp) use='
    mokadu::record r;
    r.set_int32(1, 2);
    const mokadu::buffer bytes = r.serialize();
    std::vector<std::uint8_t> out;
    mokadu::writer w(out);
    w.write_int32(1, 2);
    w.finish();
    const mokadu::reader read(out);
    return mokadu::record::recover(bytes.view()).get_int32(1) == 2 && read.at(1).as_int32() == 2 ? 0 : 1;' ;;
*) use='
    return 0;' ;;
esac
printf '#include <%s>\nint main() {%s\n}\n' "$header" "$use" |
  "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror -I"$inc" -x c++ -fsyntax-only -

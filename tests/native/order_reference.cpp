// Runs a script of trie operations on the reference trie and prints what
// its walks give, for the tests to compare with the module's.
//
// Input, a command after another:  "i <length>\n" and that many bytes of a
// path to insert; "c\n" to clear; "l\n" for the listing, "w\n" for the
// walk. Output, for each "l" or "w": "<count>\n", then "<length>\n" and the
// bytes of every path, so that any byte may be in a name.
#include <cstddef>
#include <iostream>
#include <string>
#include <vector>

#include "reference_trie.hpp"

namespace {

void print(const std::vector<std::string>& paths) {
    std::cout << paths.size() << '\n';
    for (const std::string& path : paths) std::cout << path.size() << '\n' << path;
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    reference::Trie trie;
    char command = 0;
    while (std::cin >> command) {
        if (command == 'i') {
            std::size_t length = 0;
            std::cin >> length;
            std::cin.get();
            std::string path(length, '\0');
            if (!std::cin.read(path.data(), static_cast<std::streamsize>(length))) {
                std::cerr << "order_reference: a path ends early\n";
                return 2;
            }
            trie.insert(path);
        } else if (command == 'c') {
            trie.clear();
        } else if (command == 'l') {
            print(trie.listing());
        } else if (command == 'w') {
            print(trie.walk());
        } else {
            std::cerr << "order_reference: unknown command '" << command << "'\n";
            return 2;
        }
    }
    std::cout.flush();
    return std::cout ? 0 : 1;
}

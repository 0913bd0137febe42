// encipher_notice [key] < text
// Reads UTF-8 text on standard input (taken exactly, a final newline included), turns it into GBK
// and prints its enciphered hex form under the key (UTF-8 too; none means the empty key).
// A newline is added after the output only when it goes to a terminal.
#include <unistd.h>

#include <iostream>
#include <iterator>
#include <string>

#include "platform/text/text.h"
#include "tools/notice_cipher.h"

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: encipher_notice [key] < text\n";
    return 2;
  }
  std::cin >> std::noskipws;
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const omb::Text key = argc == 2 ? omb::FromUtf8(argv[1]) : omb::Text();
  std::cout << omb::tools::EncipherToHex(omb::FromUtf8(input), key);
  if (::isatty(STDOUT_FILENO)) std::cout << '\n';
  return std::cout.good() ? 0 : 1;
}

#pragma once
// Password input: never from the command line.
#include <string>

namespace cli {

// One line from standard input, without its line end; echo off while a terminal types it.
std::string ReadSecretLine();

}  // namespace cli

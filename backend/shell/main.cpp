// praxalo: the desktop program.
#include "shell.h"

int main(int argc, char** argv) { return praxalo::shell::run(argc, argv); }

/*
 * Copies the arguments into strings and returns launcherMain's exit status.
 */
#include "launcher.h"

int main(int argc, char** argv) {
    return kes::launcherMain(std::vector<std::string>(argv, argv + argc));
}

/*
 * Passes the command line to qMain, whose result becomes the exit status.
 */
#include "startup.h"

int main(int argc, char *argv[]) {
    return qMain(argc, argv);
}
